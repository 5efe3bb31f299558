#include "dvMessageWindowThread.h"
#include "dvModule.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"

// {387e2580-6e7d-4db8-b1be-f9d370c4864f}
DV_TRACE_UNIT(0x387e2580, 0x6e7d, 0x4db8, 0xb1, 0xbe, 0xf9, 0xd3, 0x70, 0xc4, 0x86, 0x4f);
DV_SOURCE_UNIT("dvMessageWindowThread");

namespace dvLib {

namespace {
enum : USHORT {
    MsgEmptyName = 1,
    MsgOwnThread,
    MsgNamesNotCopied,
    MsgImm32NotLoaded,
    MsgDisableImeFailed,
    MsgRegisterClassFailed,
    MsgCreateWindowFailed,
    MsgAttachFailed,
    MsgUnregisterClassFailed,
    MsgPostCloseFailed,
    MsgPostQuitFailed,
    MsgGetMessageFailed,
};

bool IsNullOrEmpty(const wchar_t* text) { return !text || !*text; }

// The input method editor would give the thread a window of its own and
// work to do for a window that never takes input.
void DisableInputMethod() {
    CImm32Module imm32;
    if (!imm32.Load()) {
        DV_TRACE_WARNING(MsgImm32NotLoaded);
        return;
    }
    if (imm32.ImmDisableIME && !imm32.ImmDisableIME(0)) {
        DWORD error = ::GetLastError();
        DV_TRACE_WARNING(MsgDisableImeFailed, error);
    }
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CMessageWindowThread)

CMessageWindowThread::CMessageWindowThread() : m_hWnd(nullptr), m_atomClass(0), m_bEnding(false) {
    m_parameters.m_bWaitForStart = TRUE;
}

CMessageWindowThread::~CMessageWindowThread() {
    // The subclass's part is gone by now, and with it the notifications that
    // the stop below would otherwise bring about (WM_DESTROY's OnDestroy).
    m_bEnding = true;
    // A self-deleting object is destroyed by its own thread, which cannot
    // wait for itself: it has nothing left to stop.
    if (!m_parameters.m_bAutoDelete) Cleanup();
}

void CMessageWindowThread::Cleanup() {
    Stop(INFINITE);
    m_strClassName.Empty();
    m_strWindowName.Empty();
}

BOOL CMessageWindowThread::Create(const wchar_t* className, const wchar_t* windowName) {
    if (IsNullOrEmpty(className) || IsNullOrEmpty(windowName)) {
        DV_TRACE_ERROR(MsgEmptyName, className, windowName);
        // A self-deleting object is the library's from this call on, as for
        // CThread::Create: refused here, it is deleted here.
        return FailCreate(ERROR_INVALID_PARAMETER);
    }
    // The thread cannot wait for its own end; its names stay as they are.
    if (IsOwnThread()) {
        DV_TRACE_ERROR(MsgOwnThread, m_dwThreadId);
        return FALSE;
    }
    Cleanup();
    CExceptionInfo info;
    try {
        m_strClassName = className;
        m_strWindowName = windowName;
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgNamesNotCopied);
        m_strClassName.Empty();
        m_strWindowName.Empty();
        return FailCreate(ERROR_NOT_ENOUGH_MEMORY);
    }
    return CThread::Create(nullptr, 0, 0);
}

void CMessageWindowThread::RequestStop() {
    if (HWND window = m_hWnd.load()) {
        // A window destroyed meanwhile refuses the post; its WM_DESTROY has
        // posted WM_QUIT already.
        if (!::PostMessageW(window, WM_CLOSE, 0, 0)) DV_TRACE_INFO(MsgPostCloseFailed, ::GetLastError());
    } else if (m_dwThreadId != 0 && IsRunning()) {
        // Only while the thread runs: an ended thread's id may already name
        // another thread of the process, whose loop this must not end.
        if (!::PostThreadMessageW(m_dwThreadId, WM_QUIT, 0, 0)) DV_TRACE_INFO(MsgPostQuitFailed, ::GetLastError());
    }
    CThread::RequestStop();
}

BOOL CMessageWindowThread::InitInstance() {
    DisableInputMethod();

    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW found = {sizeof found};
    if (!::GetClassInfoExW(instance, m_strClassName, &found)) {
        WNDCLASSEXW windowClass = {sizeof windowClass};
        windowClass.lpfnWndProc = &CMessageWindowThread::StaticWindowProc;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = m_strClassName;
        m_atomClass = ::RegisterClassExW(&windowClass);
        // Another thread may have registered the name meanwhile: that class
        // serves as well, and it is not ours to unregister.
        if (!m_atomClass && !::GetClassInfoExW(instance, m_strClassName, &found)) {
            DV_TRACE_ERROR(MsgRegisterClassFailed, m_strClassName.GetString(), ::GetLastError());
            return FALSE;
        }
    }

    HWND window = ::CreateWindowExW(0, m_strClassName, m_strWindowName, 0, 0, 0, 0, 0, nullptr, nullptr, instance,
                                    nullptr);
    if (!window) {
        DV_TRACE_ERROR(MsgCreateWindowFailed, m_strClassName.GetString(), ::GetLastError());
        return FALSE;
    }
    m_hWnd = window;

    // A previous value of 0 is a failure only when the last error says so.
    ::SetLastError(0);
    if (!::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this))) {
        DWORD error = ::GetLastError();
        if (error != 0) {
            DV_TRACE_ERROR(MsgAttachFailed, error);
            return FALSE;
        }
    }
    return TRUE;
}

DWORD CMessageWindowThread::Run() {
    MSG message = {};
    for (;;) {
        BOOL got = ::GetMessageW(&message, nullptr, 0, 0);
        if (got != 1) {
            if (got == -1) DV_TRACE_ERROR(MsgGetMessageFailed, ::GetLastError());
            break;
        }
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
    return static_cast<DWORD>(message.wParam);
}

void CMessageWindowThread::ExitInstance() {
    if (HWND window = m_hWnd.exchange(nullptr)) ::DestroyWindow(window);
    if (m_atomClass) {
        // Fails while another object's window of the class lives: the class
        // then stays for that object.
        if (!::UnregisterClassW(MAKEINTATOM(m_atomClass), ::GetModuleHandleW(nullptr)))
            DV_TRACE_INFO(MsgUnregisterClassFailed, (ULONG)m_atomClass, ::GetLastError());
        m_atomClass = 0;
    }
}

LRESULT CALLBACK CMessageWindowThread::StaticWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // Empty while the window is being made and once it is destroyed.
    CMessageWindowThread* self =
        reinterpret_cast<CMessageWindowThread*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    if (!self) return ::DefWindowProcW(window, message, wParam, lParam);
    // Once the destructor runs, no slot of a subclass is called, the window
    // procedure included.
    if (self->m_bEnding) return self->CMessageWindowThread::WindowProc(window, message, wParam, lParam);
    return self->WindowProc(window, message, wParam, lParam);
}

LRESULT CMessageWindowThread::WindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    const bool ending = m_bEnding;
    switch (message) {
    case WM_DESTROY:
        ::SetWindowLongPtrW(window, GWLP_USERDATA, 0);
        m_hWnd = nullptr;
        // With the window gone, the stop request posts WM_QUIT.
        if (ending) {
            CMessageWindowThread::RequestStop();
        } else {
            OnDestroy();
            RequestStop();
        }
        return 0;
    case WM_QUERYENDSESSION:
        if (ending) break; // the default lets the session end
        return static_cast<LRESULT>(OnQueryEndSession());
    case WM_ENDSESSION:
        if (!ending) OnEndSession(wParam != 0, (static_cast<DWORD>(lParam) & ENDSESSION_LOGOFF) == 0);
        return 0;
    default:
        break;
    }
    return ::DefWindowProcW(window, message, wParam, lParam);
}

} // namespace dvLib
