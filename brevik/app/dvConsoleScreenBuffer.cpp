/*
 * Wraps one console screen buffer: it creates or adopts the handle, writes text and colours to it,
 * and can make it the target of the process's standard output and error. m_buffer owns the handle,
 * and Create and Attach both begin with Close, so one object holds at most one buffer at a time.
 * Redirection works on two levels, the Win32 standard handles and the C streams, and the originals
 * of both are saved in members until RedirectStdHandles(false) puts them back. Close and Detach do
 * that too. The title is only stored here and reaches the console window when Activate is given a
 * console.
 */
#include "dvConsoleScreenBuffer.h"
#include "dvLockGuard.h"
#include "dvConsole.h"
#include "dvCatch.h"
#include "dvConsoleStreams.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <errno.h>
#include <fcntl.h>
#include <string.h>

// {4b449624-f010-46fc-9c08-4542b7a14e26}
DV_TRACE_UNIT(0x4b449624, 0xf010, 0x46fc, 0x9c, 0x08, 0x45, 0x42, 0xb7, 0xa1, 0x4e, 0x26);
DV_SOURCE_UNIT("dvConsoleScreenBuffer.cpp");

namespace dvLib {

namespace {

// Some numbers serve several callers: MsgSizeFailed comes from Create and SetSize,
// MsgAttributeFailed from Create and SetColour, MsgCursorFailed from Clear and SetCursorPosition.
enum : USHORT {
    MsgAdoptFailed = 10,
    MsgCreateFailed = 11,
    MsgModeFailed = 12,
    MsgSizeFailed = 13,
    MsgAttributeFailed = 14,
    MsgWindowFailed = 15,
    MsgNoBuffer = 16,
    MsgSetStdOutputFailed = 17,
    MsgSetStdErrorFailed = 18,
    MsgStreamFailed = 19,
    MsgRestoreStdOutputFailed = 20,
    MsgRestoreStdErrorFailed = 21,
    MsgStreamCloseFailed = 22,
    MsgActivateFailed = 23,
    MsgInfoFailed = 24,
    MsgFillFailed = 25,
    MsgCursorFailed = 26,
    MsgNoText = 27,
    MsgWriteAtFailed = 28,
    MsgNoArgument = 29,
    MsgCursorInfoFailed = 30,
    MsgFormatFailed = 31,
    MsgWriteFailed = 32,
    MsgCloseFailed = 33,
};

BOOL ReadInfo(HANDLE buffer, CONSOLE_SCREEN_BUFFER_INFO& info) {
    if (::GetConsoleScreenBufferInfo(buffer, &info)) return TRUE;
    DV_TRACE_ERROR(MsgInfoFailed, ::GetLastError());
    return FALSE;
}

// One coordinate of the buffer's information as {x, y}.
BOOL ReadPair(HANDLE buffer, COORD CONSOLE_SCREEN_BUFFER_INFO::*field, int xy[2]) {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!xy) {
        DV_TRACE_ERROR(MsgNoArgument);
        return FALSE;
    }
    // On failure xy keeps what the caller had in it.
    if (!ReadInfo(buffer, info)) return FALSE;
    xy[0] = (info.*field).X;
    xy[1] = (info.*field).Y;
    return TRUE;
}

// {x, y} given to a console setter of one coordinate, of which only the low
// 16 bits of each count.
BOOL WritePair(HANDLE buffer, BOOL(WINAPI* set)(HANDLE, COORD), const int xy[2], USHORT failure) {
    if (!xy) {
        DV_TRACE_ERROR(MsgNoArgument);
        return FALSE;
    }
    COORD c;
    // The mask makes 65537 arrive as 1, while -1 stays -1. The trace below shows the values after
    // this cut, not those the caller gave.
    c.X = (SHORT)(xy[0] & 0xFFFF);
    c.Y = (SHORT)(xy[1] & 0xFFFF);
    if (!set(buffer, c)) {
        DV_TRACE_ERROR(failure, (int)c.X, (int)c.Y, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

DWORD CellCount(const CONSOLE_SCREEN_BUFFER_INFO& info) {
    // By way of USHORT a count above 32767 does not turn into a huge number through sign
    // extension, and the product is taken in DWORD, where even 65535 * 65535 = 4294836225 still
    // fits.
    return (DWORD)(USHORT)info.dwSize.X * (DWORD)(USHORT)info.dwSize.Y;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CConsoleScreenBuffer)

CConsoleScreenBuffer::CConsoleScreenBuffer()
    : m_hSavedStdOutput(INVALID_HANDLE_VALUE), m_hSavedStdError(INVALID_HANDLE_VALUE), m_pStream(nullptr) {
    ::memset(m_abSavedStdOutput, 0, sizeof m_abSavedStdOutput);
    ::memset(m_abSavedStdError, 0, sizeof m_abSavedStdError);
}

// The delegated constructor has to run first: Attach begins with Close, which reads the saved
// handles and the stream. A failure is only traced, so the caller has to ask IsValid.
CConsoleScreenBuffer::CConsoleScreenBuffer(HANDLE buffer) : CConsoleScreenBuffer() {
    if (!Attach(buffer)) DV_TRACE_ERROR(MsgAdoptFailed, (const void*)buffer);
}

CConsoleScreenBuffer::~CConsoleScreenBuffer() { Close(); }

// Makes a new buffer, in place of the one held before, and gives it the optional mode, size,
// colours and window. If a step fails the new buffer is closed again, so the object never keeps a
// half-prepared one. Without a title the stored one stays as it was, since Close does not empty
// it.
BOOL CConsoleScreenBuffer::Create(DWORD inputMode, const CONSOLE_SCREEN_BUFFER_INFO* info, const wchar_t* title) {
    Close();
    HANDLE buffer = ::CreateConsoleScreenBuffer(GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                                nullptr, CONSOLE_TEXTMODE_BUFFER, nullptr);
    if (buffer == INVALID_HANDLE_VALUE) {
        DV_TRACE_ERROR(MsgCreateFailed, ::GetLastError());
        return FALSE;
    }
    m_buffer.Attach(buffer);
    if (title && !SetTitle(title)) {
        Close();
        return FALSE;
    }
    BOOL ok = TRUE;
    if (inputMode) {
        DWORD mode = 0;
        // The bits are added to the mode the new buffer starts with; none are taken away.
        ok = ::GetConsoleMode(buffer, &mode) && ::SetConsoleMode(buffer, mode | inputMode);
        if (!ok) DV_TRACE_ERROR(MsgModeFailed, inputMode, ::GetLastError());
    }
    if (ok && info) {
        // The size comes before the window, because the window rectangle has to lie inside the
        // buffer. Each step runs only if the one before it succeeded, and its error is traced
        // before Close can change the last error.
        if (!(ok = ::SetConsoleScreenBufferSize(buffer, info->dwSize)))
            DV_TRACE_ERROR(MsgSizeFailed, (int)info->dwSize.X, (int)info->dwSize.Y, ::GetLastError());
        else if (!(ok = ::SetConsoleTextAttribute(buffer, info->wAttributes)))
            DV_TRACE_ERROR(MsgAttributeFailed, (ULONG)info->wAttributes, ::GetLastError());
        else if (!(ok = ::SetConsoleWindowInfo(buffer, TRUE, &info->srWindow)))
            DV_TRACE_ERROR(MsgWindowFailed, ::GetLastError());
    }
    if (!ok) Close();
    return ok;
}

// Takes ownership: the handle is closed by Close or the destructor unless Detach gives it up
// first.
BOOL CConsoleScreenBuffer::Attach(HANDLE buffer) {
    Close();
    m_buffer.Attach(buffer);
    return m_buffer.IsValid();
}

// The caller owns the returned handle from here on. The standard handles are restored as well,
// since this object no longer answers for the buffer they point at; restoring needs only the saved
// members, not m_buffer.
HANDLE CConsoleScreenBuffer::Detach() {
    HANDLE buffer = m_buffer.Detach();
    RedirectStdHandles(false);
    return buffer;
}

BOOL CConsoleScreenBuffer::TakeOver(CConsoleScreenBuffer& other) {
    // Without this test the object would detach its own buffer and attach it again, losing its
    // redirection on the way.
    if (&other == this) return IsValid();
    // Only the handle moves. The redirection of the other object ends in its Detach, and each
    // object keeps its own title.
    return Attach(other.Detach());
}

BOOL CConsoleScreenBuffer::Close() {
    // Before the handle is closed, or the standard handles would go on naming a closed one. A
    // failed restoration does not stop the closing, but it shows in the result.
    BOOL restored = RedirectStdHandles(false);
    if (!m_buffer.Close()) {
        DV_TRACE_ERROR(MsgCloseFailed, ::GetLastError());
        return FALSE;
    }
    return restored;
}

BOOL CConsoleScreenBuffer::IsValid() const { return m_buffer.IsValid(); }

HANDLE CConsoleScreenBuffer::GetHandle() const { return m_buffer; }

BOOL CConsoleScreenBuffer::IsStdOutput() const {
    return m_buffer.IsValid() && ::GetStdHandle(STD_OUTPUT_HANDLE) == (HANDLE)m_buffer;
}

// Passing false undoes whatever part of a redirection is in force and may be repeated, which Close
// relies on. Passing true saves the originals and then points both standard handles and both C
// streams at the buffer. If that fails part way, the steps already taken stay until the next call
// with false, or Close.
BOOL CConsoleScreenBuffer::RedirectStdHandles(bool redirect) {
    if (!redirect) {
        BOOL ok = TRUE;
        console::SwapOut(stdout, m_abSavedStdOutput, m_pStream, true);
        console::SyncStandardStreams();
        console::SwapOut(stderr, m_abSavedStdError, nullptr, true);
        console::SyncStandardStreams();
        // INVALID_HANDLE_VALUE marks that nothing is saved. A process without a standard output
        // has a null handle, which is not the mark and is therefore put back like any other.
        if (m_hSavedStdOutput != INVALID_HANDLE_VALUE) {
            if (!::SetStdHandle(STD_OUTPUT_HANDLE, m_hSavedStdOutput)) {
                DV_TRACE_ERROR(MsgRestoreStdOutputFailed, ::GetLastError());
                ok = FALSE;
            }
            // Cleared even when the restoration failed, so a later call does not try the same
            // handle again.
            m_hSavedStdOutput = INVALID_HANDLE_VALUE;
        }
        if (m_hSavedStdError != INVALID_HANDLE_VALUE) {
            if (!::SetStdHandle(STD_ERROR_HANDLE, m_hSavedStdError)) {
                DV_TRACE_ERROR(MsgRestoreStdErrorFailed, ::GetLastError());
                ok = FALSE;
            }
            m_hSavedStdError = INVALID_HANDLE_VALUE;
        }
        // Only now that no standard stream carries its record any more.
        if (m_pStream) {
            // stdout and stderr share this one stream, so it is closed once. It sits on a
            // duplicate handle, and the buffer's own handle stays open.
            if (::fclose(m_pStream) != 0) {
                DV_TRACE_ERROR(MsgStreamCloseFailed, (ULONG)errno);
                ok = FALSE;
            }
            m_pStream = nullptr;
        }
        return ok;
    }

    if (!m_buffer.IsValid()) {
        DV_TRACE_ERROR(MsgNoBuffer);
        return FALSE;
    }
    // A second redirection would save the buffer's own handles and records
    // as the originals, and the real ones could never come back.
    RedirectStdHandles(false);

    m_hSavedStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (!::SetStdHandle(STD_OUTPUT_HANDLE, m_buffer)) {
        DV_TRACE_ERROR(MsgSetStdOutputFailed, ::GetLastError());
        return FALSE;
    }
    m_hSavedStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    if (!::SetStdHandle(STD_ERROR_HANDLE, m_buffer)) {
        DV_TRACE_ERROR(MsgSetStdErrorFailed, ::GetLastError());
        return FALSE;
    }
    DWORD error = 0;
    // Changing the Win32 handles does not move the C streams, which keep the descriptors they were
    // opened with; printf and its like need a stream of their own on the buffer.
    m_pStream = console::OpenStreamOnDuplicate(m_buffer, _O_TEXT | _O_WRONLY, "w", &error);
    if (!m_pStream) {
        DV_TRACE_ERROR(MsgStreamFailed, error);
        return FALSE;
    }
    console::SwapIn(stdout, m_pStream, m_abSavedStdOutput, true);
    console::SwapIn(stderr, m_pStream, m_abSavedStdError, true);
    console::SyncStandardStreams();
    console::SyncStandardStreams();
    return TRUE;
}

// Shows this buffer in the console window. CMultiConsole calls it on the input thread with its map
// lock held, when the buffer's key is pressed with the left Ctrl.
BOOL CConsoleScreenBuffer::Activate(CConsole* console) {
    if (!::SetConsoleActiveScreenBuffer(m_buffer)) {
        DV_TRACE_ERROR(MsgActivateFailed, ::GetLastError());
        return FALSE;
    }
    // The buffer is already on show here, so FALSE may mean only that the title could not be set.
    return console ? console->SetTitle(m_strTitle) : TRUE;
}

// Stores the title and leaves the console alone; a buffer already on show needs another Activate
// for the new title to appear.
BOOL CConsoleScreenBuffer::SetTitle(const wchar_t* title) {
    CExceptionInfo info;
    try {
        m_strTitle = title;
    }
    DV_CATCH_ALLOC_ATL(info)
    return !info.HasException();
}

const CStringW& CConsoleScreenBuffer::GetTitle() const { return m_strTitle; }

// Blanks every cell of the buffer, not just the visible window, in the current text attribute, and
// puts the cursor at the top left. A buffer of 80 by 300 takes 24000 cells in one call, as the
// fill runs on from row to row.
BOOL CConsoleScreenBuffer::Clear() {
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!ReadInfo(m_buffer, info)) return FALSE;
    const COORD origin = {0, 0};
    DWORD done = 0;
    if (!::FillConsoleOutputCharacterW(m_buffer, L' ', CellCount(info), origin, &done) ||
        !::FillConsoleOutputAttribute(m_buffer, info.wAttributes, CellCount(info), origin, &done)) {
        DV_TRACE_ERROR(MsgFillFailed, ::GetLastError());
        return FALSE;
    }
    if (!::SetConsoleCursorPosition(m_buffer, origin)) {
        DV_TRACE_ERROR(MsgCursorFailed, 0, 0, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

// Puts the text at the cursor and colours just those cells. The cursor does not move, so a second
// call overwrites the first, and the attribute for later writes stays as it was.
BOOL CConsoleScreenBuffer::WriteAt(const wchar_t* text, WORD attribute) {
    if (!text || !*text) {
        DV_TRACE_ERROR(MsgNoText);
        return FALSE;
    }
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!ReadInfo(m_buffer, info)) return FALSE;
    const DWORD length = (DWORD)::wcslen(text);
    DWORD written = 0, filled = 0;
    if (!::WriteConsoleOutputCharacterW(m_buffer, text, length, info.dwCursorPosition, &written) ||
        !::FillConsoleOutputAttribute(m_buffer, attribute, length, info.dwCursorPosition, &filled)) {
        DV_TRACE_ERROR(MsgWriteAtFailed, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CConsoleScreenBuffer::GetCursorPosition(int position[2]) const {
    return ReadPair(m_buffer, &CONSOLE_SCREEN_BUFFER_INFO::dwCursorPosition, position);
}

BOOL CConsoleScreenBuffer::SetCursorPosition(const int position[2]) {
    return WritePair(m_buffer, ::SetConsoleCursorPosition, position, MsgCursorFailed);
}

BOOL CConsoleScreenBuffer::GetSize(int size[2]) const {
    return ReadPair(m_buffer, &CONSOLE_SCREEN_BUFFER_INFO::dwSize, size);
}

BOOL CConsoleScreenBuffer::SetSize(const int size[2]) {
    return WritePair(m_buffer, ::SetConsoleScreenBufferSize, size, MsgSizeFailed);
}

BOOL CConsoleScreenBuffer::SetColour(WORD attribute, bool wholeBuffer) {
    // This sets the colour of text written later; the fill below recolours the cells already there
    // and leaves their characters. If the fill fails, the new colour for later text remains.
    if (!::SetConsoleTextAttribute(m_buffer, attribute)) {
        DV_TRACE_ERROR(MsgAttributeFailed, (ULONG)attribute, ::GetLastError());
        return FALSE;
    }
    if (!wholeBuffer) return TRUE;
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (!ReadInfo(m_buffer, info)) return FALSE;
    const COORD origin = {0, 0};
    DWORD done = 0;
    if (!::FillConsoleOutputAttribute(m_buffer, attribute, CellCount(info), origin, &done)) {
        DV_TRACE_ERROR(MsgFillFailed, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CConsoleScreenBuffer::SetCursorVisible(bool visible) {
    CONSOLE_CURSOR_INFO cursor;
    // The setter takes size and visibility together, so the present size has to be read first and
    // handed back unchanged.
    if (!::GetConsoleCursorInfo(m_buffer, &cursor)) {
        DV_TRACE_ERROR(MsgCursorInfoFailed, ::GetLastError());
        return FALSE;
    }
    cursor.bVisible = visible ? TRUE : FALSE;
    if (!::SetConsoleCursorInfo(m_buffer, &cursor)) {
        DV_TRACE_ERROR(MsgCursorInfoFailed, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

BOOL CConsoleScreenBuffer::IsCursorVisible() const {
    CONSOLE_CURSOR_INFO cursor;
    if (!::GetConsoleCursorInfo(m_buffer, &cursor)) {
        DV_TRACE_ERROR(MsgCursorInfoFailed, ::GetLastError());
        // The same answer as for a hidden cursor; only the trace tells a failure apart.
        return FALSE;
    }
    return cursor.bVisible;
}

BOOL CConsoleScreenBuffer::WriteV(const wchar_t* format, va_list args) {
    if (!m_buffer.IsValid()) {
        DV_TRACE_ERROR(MsgNoBuffer);
        return FALSE;
    }
    // Held over both formatting and writing, so that texts written by several threads through this
    // object come out one after the other.
    CLockGuard lock(m_outputLock);
    CStringW text;
    if (!FormatStringV(text, format, args)) {
        DV_TRACE_ERROR(MsgFormatFailed);
        return FALSE;
    }
    // Nothing to write also counts as FALSE, but without a trace, as it is no error of the
    // console.
    if (text.IsEmpty()) return FALSE;
    DWORD written = 0;
    if (!::WriteConsoleW(m_buffer, text.GetString(), (DWORD)text.GetLength(), &written, nullptr)) {
        DV_TRACE_ERROR(MsgWriteFailed, ::GetLastError());
        return FALSE;
    }
    return written > 0;
}

// A percent sign in format starts a conversion, so text that may contain one goes through
// operator<< or as an argument to L"%s".
BOOL CConsoleScreenBuffer::Write(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL ok = WriteV(format, args);
    va_end(args);
    return ok;
}

BOOL CConsoleScreenBuffer::WriteFormat(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    BOOL ok = WriteV(format, args);
    va_end(args);
    return ok;
}

// This and the other operators drop the result of Write, so a chain carries on after a part that
// failed. Where the outcome matters, call Write itself.
CConsoleScreenBuffer& CConsoleScreenBuffer::operator<<(long value) {
    Write(L"%ld", value);
    return *this;
}

CConsoleScreenBuffer& CConsoleScreenBuffer::operator<<(double value) {
    // %f gives six decimals: 0.5 appears as 0.500000.
    Write(L"%f", value);
    return *this;
}

CConsoleScreenBuffer& CConsoleScreenBuffer::operator<<(unsigned long value) {
    Write(L"%lu", value);
    return *this;
}

CConsoleScreenBuffer& CConsoleScreenBuffer::operator<<(wchar_t value) {
    Write(L"%c", value);
    return *this;
}

CConsoleScreenBuffer& CConsoleScreenBuffer::operator<<(const wchar_t* text) {
    Write(L"%s", text);
    return *this;
}

} // namespace dvLib
