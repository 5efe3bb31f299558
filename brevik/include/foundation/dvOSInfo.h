// What the library asks about the system it runs on: Windows version and
// product type (static predicates, each exact or, with orLater, that version
// or any later one), administrator and LocalSystem tokens, console and remote
// sessions, Server Core and Windows PE.
#pragma once
#include "dvBase.h"
#include "dvModule.h"

namespace dvLib {

class COSInfo {
public:
    COSInfo();
    virtual ~COSInfo();

    // Systems a 64-bit build never meets: always false.
    static bool IsWin9x();
    static bool IsWin32s();
    static bool IsWindows95();
    static bool IsWindows95OSR2();
    static bool IsWindows98();
    static bool IsWindows98SE();
    static bool IsWindowsME();
    static bool IsWindowsCE();
    static bool IsWow64();
    // NT versions before 2000: with orLater, whatever IsWindows2000(true) says.
    static bool IsWindowsNT4(bool orLater);
    static bool IsWindowsNT351(bool orLater);

    static bool IsWinNT();
    static bool Is64BitWindows();
    static bool IsServer();
    static bool IsTerminalServicesInstalled();
    static bool IsSmallBusinessServer();
    static bool IsWindows2000(bool orLater);
    static bool IsWindowsXP(bool orLater);
    static bool IsWindowsServer2003(bool orLater);
    static bool IsWindowsVista(bool orLater);
    static bool IsWindowsVistaSP1(bool orLater);
    static bool IsWindowsVistaSP2(bool orLater);
    static bool IsWindowsServer2008(bool orLater);
    static bool IsWindows7(bool orLater);
    static bool IsWindows8(bool orLater);
    static bool IsWindows81(bool orLater);
    static bool IsWindowsServer2012(bool orLater);

    // True when the process runs in the active console session; true also
    // when the session cannot be asked (GetLastError then says why).
    bool IsActiveConsoleSession();
    static bool IsRemoteSession();
    // The token (thread, else process) has the Administrators group;
    // notEnabled tells whether it is there but not enabled (deny-only).
    bool IsAdministratorsMember(bool& notEnabled);
    bool IsAdministrator();
    bool IsLocalSystem();
    DWORD GetLastError() const;

    // The cached GetVersionEx and GetSystemInfo answers, filled at load.
    static bool LoadVersionInfo();
    static const OSVERSIONINFOEXW* GetVersionInfo();
    static const SYSTEM_INFO* GetSystemInfo();
    static bool DetectServerCore();
    static bool IsServerCore();
    static bool DetectWinPE();
    static bool IsWinPE();

    DV_DECLARE_ALLOCATORS();

protected:
    // The session query behind IsActiveConsoleSession once the system is
    // known to run terminal services.
    bool QueryConsoleSession();

    DWORD m_dwLastError;
    CWtsApiModule m_wtsApi;

private:
    COSInfo(const COSInfo&) = delete;
    COSInfo& operator=(const COSInfo&) = delete;

    bool FindInToken(TOKEN_INFORMATION_CLASS infoClass, const SID_IDENTIFIER_AUTHORITY& authority, BYTE subCount,
                     DWORD sub0, DWORD sub1, bool& found, bool& notEnabled);
};

} // namespace dvLib
