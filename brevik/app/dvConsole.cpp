#include "dvConsole.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvConsoleStreams.h"
#include "dvLocks.h"
#include "dvTraceProvider.h"
#include <atomic>
#include <fcntl.h>
#include <io.h>
#include <string.h>
#include <wchar.h>

// {6d0c8a3e-5b21-4f7c-a4e9-2c18d0b7f351}
DV_TRACE_UNIT(0x6d0c8a3e, 0x5b21, 0x4f7c, 0xa4, 0xe9, 0x2c, 0x18, 0xd0, 0xb7, 0xf3, 0x51);
DV_SOURCE_UNIT("dvConsole.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgStopFailed = 10,
    MsgRemoveHandlerFailed = 11,
    MsgRestoreModeFailed = 12,
    MsgStreamCloseFailed = 13,
    MsgFreeConsoleFailed = 14,
    MsgConsoleRemains = 15,
    MsgAllocConsoleFailed = 16,
    MsgKernel32Failed = 17,
    MsgNoAttachConsole = 18,
    MsgAttachConsoleFailed = 19,
    MsgNoStdInput = 20,
    MsgInputNotConsole = 21,
    MsgOutputNotConsole = 22,
    MsgScreenInfoFailed = 23,
    MsgInputModeFailed = 24,
    MsgStreamFailed = 25,
    MsgThreadFailed = 26,
    MsgAddHandlerFailed = 27,
    MsgPendingFailed = 28,
    MsgReadFailed = 29,
    MsgNoConsoleObject = 30,
    MsgUnknownControl = 31,
    MsgSetTitleFailed = 32,
    MsgNoConsoleWindow = 33,
    MsgKeyPresent = 35,
    MsgKeyMissing = 36,
    MsgInsertFailed = 37,
    MsgNoBuffer = 38,
};

// The records one ReadConsoleInputW takes.
const DWORD kReadRecords = 32;
// The first capacity GetTitle tries, and the most it grows to: a console
// that keeps answering "longer" must not make it allocate without end.
const int kTitleFirstCapacity = 128;
const int kTitleMostCapacity = 1 << 20;
// How long Close gives the input thread before it is terminated.
const DWORD kStopTimeout = 10000;

// The process's console object (see the constructor).
std::atomic<CConsole*> g_console{nullptr};

// A console with or without a window. A program started without one (or
// with one that has no window) still holds something that AllocConsole and
// AttachConsole refuse to replace until FreeConsole has run.
bool HasAnyConsole() { return ::GetConsoleWindow() != nullptr || ::GetConsoleCP() != 0; }

} // namespace

// ------------------------------------------------------------------ CConsole

DV_IMPLEMENT_ALLOCATORS(CConsole)

CConsole::CConsole()
    : m_hInput(INVALID_HANDLE_VALUE), m_screenInfo(), m_bConsoleOwned(FALSE), m_bHandlerInstalled(FALSE),
      m_bModeChanged(FALSE), m_dwSavedInputMode(0), m_pInputStream(nullptr), m_nInputDescriptor(-1) {
    ::memset(m_abSavedStdInput, 0, sizeof m_abSavedStdInput);
    // The system's control handler carries no context: it reaches the newest
    // object.
    g_console.store(this);
}

CConsole::~CConsole() {
    Close();
    // Only while it still names this object: an older console going away
    // must not cut a newer one off from its control events.
    CConsole* self = this;
    g_console.compare_exchange_strong(self, nullptr);
}

BOOL CConsole::Create(DWORD inputMode) {
    Close();
    // Whatever the process holds goes first, window or not; FreeConsole's own
    // answer does not matter as long as nothing is left.
    ::FreeConsole();
    if (HasAnyConsole()) {
        DV_TRACE_ERROR(MsgConsoleRemains, ::GetLastError());
        return FALSE;
    }
    m_bConsoleOwned = ::AllocConsole();
    if (!m_bConsoleOwned) {
        DV_TRACE_ERROR(MsgAllocConsoleFailed, ::GetLastError());
        return FALSE;
    }
    return Open(inputMode);
}

BOOL CConsole::Attach(DWORD processId, DWORD inputMode) {
    Close();
    // The process's own console, window or not, is used as it is and stays
    // when this object closes.
    if (HasAnyConsole()) return Open(inputMode);

    if (!m_kernel32.IsLoaded() && !m_kernel32.Load()) {
        DV_TRACE_ERROR(MsgKernel32Failed, ::GetLastError());
        return FALSE;
    }
    if (!m_kernel32.AttachConsole) {
        DV_TRACE_ERROR(MsgNoAttachConsole);
        return FALSE;
    }
    // A process without any console may still hold what AttachConsole
    // refuses to replace.
    ::FreeConsole();
    m_bConsoleOwned = m_kernel32.AttachConsole(processId);
    if (!m_bConsoleOwned) {
        DV_TRACE_ERROR(MsgAttachConsoleFailed, processId, ::GetLastError());
        return FALSE;
    }
    return Open(inputMode);
}

BOOL CConsole::Open(DWORD inputMode) {
    DWORD error = 0;
    USHORT failure = 0;
    do {
        m_hInput = ::GetStdHandle(STD_INPUT_HANDLE);
        if (m_hInput == INVALID_HANDLE_VALUE || !m_hInput) {
            m_hInput = INVALID_HANDLE_VALUE;
            error = ::GetLastError();
            failure = MsgNoStdInput;
            break;
        }
        // An input that is not a console (a pipe, a file, NUL) is always
        // signalled and never has console records: the input thread would
        // spin on it.
        DWORD mode = 0;
        if (!::GetConsoleMode(m_hInput, &mode)) {
            error = ::GetLastError();
            failure = MsgInputNotConsole;
            break;
        }
        // An output sent elsewhere (a file, a pipe) has no screen to
        // describe; the console is still usable.
        const HANDLE output = ::GetStdHandle(STD_OUTPUT_HANDLE);
        DWORD outputMode = 0;
        if (!::GetConsoleMode(output, &outputMode)) {
            DV_TRACE_INFO(MsgOutputNotConsole, ::GetFileType(output));
        } else if (!::GetConsoleScreenBufferInfo(output, &m_screenInfo)) {
            error = ::GetLastError();
            failure = MsgScreenInfoFailed;
            break;
        }
        if (inputMode) {
            m_dwSavedInputMode = mode;
            m_bModeChanged = ::SetConsoleMode(m_hInput, mode | inputMode);
            if (!m_bModeChanged) {
                error = ::GetLastError();
                failure = MsgInputModeFailed;
                break;
            }
        }
        m_pInputStream = console::OpenStreamOnDuplicate(m_hInput, _O_TEXT, "r", &error);
        if (!m_pInputStream) {
            failure = MsgStreamFailed;
            break;
        }
        m_nInputDescriptor = ::_fileno(m_pInputStream);
        console::SwapIn(stdin, m_pInputStream, m_abSavedStdInput, false);
        console::SyncStandardStreams();
        if (!CThread::Create()) {
            error = ::GetLastError();
            failure = MsgThreadFailed;
            break;
        }
        m_bHandlerInstalled = ::SetConsoleCtrlHandler(&CConsole::ControlHandler, TRUE);
        if (!m_bHandlerInstalled) DV_TRACE_ERROR(MsgAddHandlerFailed, ::GetLastError());
        return TRUE;
    } while (false);
    DV_TRACE_ERROR(failure, error);
    Close();
    return FALSE;
}

BOOL CConsole::Close() {
    BOOL ok = TRUE;
    if (!Stop(kStopTimeout)) {
        DV_TRACE_ERROR(MsgStopFailed, GetThreadId());
        ok = FALSE;
    }
    if (m_bHandlerInstalled) {
        if (!::SetConsoleCtrlHandler(&CConsole::ControlHandler, FALSE)) {
            DV_TRACE_ERROR(MsgRemoveHandlerFailed, ::GetLastError());
            ok = FALSE;
        }
        m_bHandlerInstalled = FALSE;
    }
    if (m_bModeChanged && m_hInput != INVALID_HANDLE_VALUE) {
        if (!::SetConsoleMode(m_hInput, m_dwSavedInputMode)) {
            DV_TRACE_ERROR(MsgRestoreModeFailed, ::GetLastError());
            ok = FALSE;
        }
    }
    m_bModeChanged = FALSE;
    m_dwSavedInputMode = 0;
    if (console::IsSaved(m_abSavedStdInput)) {
        console::SwapOut(stdin, m_abSavedStdInput, m_pInputStream, false);
        console::SyncStandardStreams();
    }
    // The stream and its descriptor sit on a duplicate: the process's
    // standard input handle stays open.
    if (m_pInputStream) {
        if (::fclose(m_pInputStream) != 0) {
            DV_TRACE_ERROR(MsgStreamCloseFailed, (ULONG)errno);
            ok = FALSE;
        }
    } else if (m_nInputDescriptor != -1) {
        if (::_close(m_nInputDescriptor) != 0) {
            DV_TRACE_ERROR(MsgStreamCloseFailed, (ULONG)errno);
            ok = FALSE;
        }
    }
    m_pInputStream = nullptr;
    m_nInputDescriptor = -1;
    if (m_bConsoleOwned) {
        if (!::FreeConsole()) {
            DV_TRACE_ERROR(MsgFreeConsoleFailed, ::GetLastError());
            ok = FALSE;
        }
        m_bConsoleOwned = FALSE;
    }
    m_hInput = INVALID_HANDLE_VALUE;
    ::memset(&m_screenInfo, 0, sizeof m_screenInfo);
    m_strTitle.Empty();
    m_kernel32.Unload();
    return ok;
}

BOOL CConsole::SetTitle(const wchar_t* title) {
    CExceptionInfo info;
    try {
        m_strTitle = title;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) return FALSE;
    if (!::SetConsoleTitleW(m_strTitle)) {
        DV_TRACE_ERROR(MsgSetTitleFailed, ::GetLastError());
        return FALSE;
    }
    return TRUE;
}

const CStringW& CConsole::GetTitle() {
    m_strTitle.Empty();
    if (!HasConsoleWindow()) {
        DV_TRACE_WARNING(MsgNoConsoleWindow);
        return m_strTitle;
    }
    CExceptionInfo info;
    try {
        // The answer is the title's whole length while only capacity - 1
        // characters are copied: grow until the answer fits with room left.
        for (int capacity = kTitleFirstCapacity;; capacity *= 2) {
            wchar_t* text = m_strTitle.GetBuffer(capacity);
            const DWORD length = ::GetConsoleTitleW(text, (DWORD)capacity);
            const DWORD copied = length ? (DWORD)::wcsnlen(text, (size_t)capacity - 1) : 0;
            m_strTitle.ReleaseBuffer((int)(length < copied ? length : copied));
            // 0: an empty title, or none to read.
            if (length + 1 < (DWORD)capacity || capacity >= kTitleMostCapacity) break;
        }
    }
    DV_CATCH_ALLOC_ATL(info)
    return m_strTitle;
}

BOOL CConsole::HasConsoleWindow() { return ::GetConsoleWindow() != nullptr; }
HANDLE CConsole::GetInputHandle() const { return m_hInput; }
const CONSOLE_SCREEN_BUFFER_INFO& CConsole::GetScreenBufferInfo() const { return m_screenInfo; }
BOOL CConsole::IsOpen() const { return m_hInput != INVALID_HANDLE_VALUE; }

DWORD CConsole::Run() {
    // The stop flag first: a flood of input must not hide it.
    const HANDLE handles[2] = {m_stopFlag.GetHandle(), m_hInput};
    CMessageLock wait(m_parameters.m_bPumpMessages, FALSE);
    while (!IsStopRequested()) {
        if (wait.WaitForMultiple(2, handles, FALSE, INFINITE, FALSE) != WAIT_OBJECT_0 + 1) break;
        if (IsStopRequested()) break;
        ReadInput();
    }
    return 0;
}

BOOL CConsole::InitInstance() { return TRUE; }
void CConsole::ExitInstance() {}

void CConsole::ReadInput() {
    INPUT_RECORD records[kReadRecords];
    // Round after round while records wait, unless a stop is asked for.
    while (!IsStopRequested()) {
        DWORD pending = 0;
        if (!::GetNumberOfConsoleInputEvents(m_hInput, &pending)) {
            DV_TRACE_ERROR(MsgPendingFailed, ::GetLastError());
            return;
        }
        if (!pending) return;
        DWORD got = 0;
        if (!::ReadConsoleInputW(m_hInput, records, kReadRecords, &got) || !got) {
            DV_TRACE_ERROR(MsgReadFailed, ::GetLastError());
            return;
        }
        for (DWORD i = 0; i < got; ++i) {
            const INPUT_RECORD& r = records[i];
            switch (r.EventType) {
            case KEY_EVENT: OnKeyEvent(r.Event.KeyEvent); break;
            case MOUSE_EVENT: OnMouseEvent(r.Event.MouseEvent); break;
            case WINDOW_BUFFER_SIZE_EVENT: OnBufferSizeEvent(r.Event.WindowBufferSizeEvent); break;
            case MENU_EVENT: OnMenuEvent(r.Event.MenuEvent); break;
            case FOCUS_EVENT: OnFocusEvent(r.Event.FocusEvent); break;
            default: break;
            }
        }
    }
}

BOOL WINAPI CConsole::ControlHandler(DWORD ctrlType) {
    CConsole* console = g_console.load();
    if (!console) {
        DV_TRACE_WARNING(MsgNoConsoleObject, ctrlType);
        return FALSE;
    }
    return console->OnControlEvent(ctrlType);
}

BOOL CConsole::OnControlEvent(DWORD ctrlType) {
    switch (ctrlType) {
    case CTRL_C_EVENT: return OnCtrlC();
    case CTRL_BREAK_EVENT: return OnCtrlBreak();
    case CTRL_CLOSE_EVENT: return OnClose();
    case CTRL_LOGOFF_EVENT: return OnLogoff();
    case CTRL_SHUTDOWN_EVENT: return OnShutdown();
    default: DV_TRACE_WARNING(MsgUnknownControl, ctrlType); return FALSE;
    }
}

void CConsole::OnKeyEvent(const KEY_EVENT_RECORD& record) {
    if (record.bKeyDown && record.wVirtualKeyCode == VK_F4 &&
        (record.dwControlKeyState & (LEFT_ALT_PRESSED | RIGHT_ALT_PRESSED)))
        OnClose();
}

void CConsole::OnMouseEvent(const MOUSE_EVENT_RECORD&) {}
void CConsole::OnBufferSizeEvent(const WINDOW_BUFFER_SIZE_RECORD&) {}
void CConsole::OnMenuEvent(const MENU_EVENT_RECORD&) {}
void CConsole::OnFocusEvent(const FOCUS_EVENT_RECORD&) {}
BOOL CConsole::OnClose() { return FALSE; }
BOOL CConsole::OnCtrlC() { return OnClose(); }
BOOL CConsole::OnCtrlBreak() { return OnClose(); }
BOOL CConsole::OnLogoff() { return OnClose(); }
BOOL CConsole::OnShutdown() { return OnClose(); }

// ------------------------------------------------------------- CMultiConsole

DV_IMPLEMENT_ALLOCATORS(CMultiConsole)

CMultiConsole::CMultiConsole() {}

CMultiConsole::~CMultiConsole() { Close(); }

BOOL CMultiConsole::AddScreenBuffer(UINT key, CConsoleScreenBuffer* buffer) {
    if (!buffer) {
        DV_TRACE_ERROR(MsgNoBuffer, key);
        return FALSE;
    }
    CLockGuard lock(m_mapLock);
    if (m_buffers.find(key) != m_buffers.end()) {
        DV_TRACE_ERROR(MsgKeyPresent, key);
        return FALSE;
    }
    CExceptionInfo info;
    try {
        m_buffers.insert(std::make_pair(key, buffer));
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) DV_TRACE_ERROR(MsgInsertFailed, key);
    return !info.HasException();
}

BOOL CMultiConsole::RemoveScreenBuffer(UINT key) {
    CLockGuard lock(m_mapLock);
    if (!m_buffers.erase(key)) {
        DV_TRACE_ERROR(MsgKeyMissing, key);
        return FALSE;
    }
    return TRUE;
}

BOOL CMultiConsole::Close() {
    // Not with the lock held: the input thread may be waiting for it in
    // OnKeyEvent, and the stop below waits for that thread.
    {
        CLockGuard lock(m_mapLock);
        m_buffers.clear();
    }
    return CConsole::Close();
}

void CMultiConsole::OnKeyEvent(const KEY_EVENT_RECORD& record) {
    CConsole::OnKeyEvent(record);
    if (!(record.dwControlKeyState & LEFT_CTRL_PRESSED)) return;
    CLockGuard lock(m_mapLock);
    auto found = m_buffers.find((UINT)record.wVirtualKeyCode);
    if (found != m_buffers.end()) found->second->Activate(this);
}

} // namespace dvLib
