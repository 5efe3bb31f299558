/*
 * Answers which Windows the process runs on, what session it is in and whose token it carries.
 * Version predicates fill a version structure and let VerifyVersionInfoW compare it with the
 * system, without using the cache. The cache, filled while the library loads or at an earlier
 * first use, serves GetVersionInfo, GetSystemInfo and the Server Core test. Session and token
 * queries work on an object: when a system call fails they record the error that GetLastError
 * returns.
 */
#include "dvOSInfo.h"
#include "dvCatch.h"
#include "dvHandle.h"
#include "dvMemory.h"
#include "dvTraceProvider.h"
#include <memory>

// {10b13f7d-445a-4297-88d0-aeed246c4cdc}
DV_TRACE_UNIT(0x10b13f7d, 0x445a, 0x4297, 0x88, 0xd0, 0xae, 0xed, 0x24, 0x6c, 0x4c, 0xdc);
DV_SOURCE_UNIT("dvOSInfo.cpp");

namespace dvLib {

namespace {

enum : USHORT {
    MsgVersionUnavailable = 10,
    MsgWtsUnavailable = 11,
    MsgSessionQueryFailed = 12,
    MsgTokenStepFailed = 13,
    MsgProductInfoUnavailable = 14,
    // 15 and 16: the Windows PE probe's (dvOSInfoWinPE.cpp), in this unit.
};

// The version cache is plain data, zero before any constructor runs, and
// filled by the initializer below while the library loads.
struct VersionCache {
    OSVERSIONINFOEXW version;
    SYSTEM_INFO system;
    bool done;
};
VersionCache g_version;

bool g_serverCoreDone;
bool g_serverCore;

// A call from another unit's initializer may come earlier; it fills the cache itself, and this one
// then finds done set.
[[maybe_unused]] const bool g_versionLoadedAtStart = COSInfo::LoadVersionInfo();

const BYTE kWorkstation = VER_NT_WORKSTATION;

// One VerifyVersionInfoW call: typeMask selects the fields, each with the
// condition given (0 leaves a field out of the condition mask).
bool Verify(OSVERSIONINFOEXW& v, DWORD typeMask, BYTE majorCond, BYTE minorCond, BYTE spMajorCond, BYTE spMinorCond,
            BYTE productCond) {
    // Each field in typeMask needs a condition here. VerifyVersionInfoW returns FALSE for a
    // mismatch and for an error alike, so callers cannot tell them apart.
    ULONGLONG mask = 0;
    if (majorCond) mask = ::VerSetConditionMask(mask, VER_MAJORVERSION, majorCond);
    if (minorCond) mask = ::VerSetConditionMask(mask, VER_MINORVERSION, minorCond);
    if (spMajorCond) mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, spMajorCond);
    if (spMinorCond) mask = ::VerSetConditionMask(mask, VER_SERVICEPACKMINOR, spMinorCond);
    if (productCond) mask = ::VerSetConditionMask(mask, VER_PRODUCT_TYPE, productCond);
    return ::VerifyVersionInfoW(&v, typeMask, mask) != FALSE;
}

OSVERSIONINFOEXW Version(DWORD major, DWORD minor, WORD spMajor = 0) {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwMajorVersion = major;
    v.dwMinorVersion = minor;
    v.wServicePackMajor = spMajor;
    v.wProductType = kWorkstation;
    return v;
}

const DWORD kExactMask =
    VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR | VER_PRODUCT_TYPE;

// major.minor exactly, any service pack, the product type compared with
// workstation by productCond (VER_EQUAL: workstation, VER_GREATER: server).
bool Exact(DWORD major, DWORD minor, BYTE productCond, OSVERSIONINFOEXW& v) {
    v = Version(major, minor);
    // Any service pack passes because pack 0 is compared with greater-or-equal. Product types are
    // 1 for workstation, 2 for domain controller and 3 for server, so VER_GREATER against
    // workstation accepts 2 and 3.
    return Verify(v, kExactMask, VER_EQUAL, VER_EQUAL, VER_GREATER_EQUAL, VER_GREATER_EQUAL, productCond);
}

// The or-later call: the version last put into the structure, or newer.
bool OrLater(OSVERSIONINFOEXW& v) {
    // The system compares the major version first and the minor only when the majors are equal, so
    // 10.0 counts as newer than 6.3. The product type is left out, so servers and workstations
    // both pass.
    return Verify(v, VER_MAJORVERSION | VER_MINORVERSION, VER_GREATER_EQUAL, VER_GREATER_EQUAL, 0, 0, 0);
}

// A Vista service-pack predicate: exact pack on a workstation, or that pack
// of 6.0 and anything newer.
bool VistaServicePack(WORD pack, bool orLater) {
    // On Vista SP2, asking for pack 1 fails this exact test and passes the or-later one below.
    // Windows 7 without a pack passes that one too, as 6.1 outranks 6.0 before packs are compared.
    OSVERSIONINFOEXW v = Version(6, 0, pack);
    if (Verify(v, kExactMask, VER_EQUAL, VER_EQUAL, VER_EQUAL, VER_GREATER_EQUAL, VER_EQUAL)) return true;
    if (!orLater) return false;
    v = Version(6, 0, pack);
    return Verify(v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                  VER_GREATER_EQUAL, VER_GREATER_EQUAL, VER_GREATER_EQUAL, VER_GREATER_EQUAL, 0);
}

bool Suite(WORD suiteMask) {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    v.wSuiteMask = suiteMask;
    // VER_AND demands all bits of suiteMask, not just one of them.
    return ::VerifyVersionInfoW(&v, VER_SUITENAME, ::VerSetConditionMask(0, VER_SUITENAME, VER_AND)) != FALSE;
}

// Memory from AllocateAndInitializeSid must go back through FreeSid, not delete.
struct SidFree {
    void operator()(void* sid) const { ::FreeSid(sid); }
};

} // namespace

DV_IMPLEMENT_ALLOCATORS(COSInfo)

COSInfo::COSInfo() : m_dwLastError(0) {}
COSInfo::~COSInfo() {}

bool COSInfo::IsWin9x() { return false; }
bool COSInfo::IsWin32s() { return false; }
bool COSInfo::IsWindows95() { return false; }
bool COSInfo::IsWindows95OSR2() { return false; }
bool COSInfo::IsWindows98() { return false; }
bool COSInfo::IsWindows98SE() { return false; }
bool COSInfo::IsWindowsME() { return false; }
bool COSInfo::IsWindowsCE() { return false; }
// This and Is64BitWindows answer without asking the system, which holds for a 64-bit process: it
// runs only on 64-bit Windows and not under WOW64.
bool COSInfo::IsWow64() { return false; }
bool COSInfo::IsWindowsNT4(bool orLater) { return orLater ? IsWindows2000(true) : false; }
bool COSInfo::IsWindowsNT351(bool orLater) { return orLater ? IsWindows2000(true) : false; }

bool COSInfo::IsWinNT() {
    OSVERSIONINFOEXW v = {};
    v.dwOSVersionInfoSize = sizeof v;
    v.dwPlatformId = VER_PLATFORM_WIN32_NT;
    return ::VerifyVersionInfoW(&v, VER_PLATFORMID, ::VerSetConditionMask(0, VER_PLATFORMID, VER_EQUAL)) != FALSE;
}

bool COSInfo::Is64BitWindows() { return true; }

bool COSInfo::IsServer() {
    OSVERSIONINFOEXW v = Version(5, 0);
    return Verify(v, kExactMask, VER_GREATER_EQUAL, VER_GREATER_EQUAL, VER_GREATER_EQUAL, VER_GREATER_EQUAL,
                  VER_GREATER);
}

bool COSInfo::IsTerminalServicesInstalled() { return Suite(VER_SUITE_TERMINAL); }
bool COSInfo::IsSmallBusinessServer() { return Suite(VER_SUITE_SMALLBUSINESS | VER_SUITE_SMALLBUSINESS_RESTRICTED); }

// The mask has no product type, so server editions of 5.0 count too, even without orLater.
bool COSInfo::IsWindows2000(bool orLater) {
    OSVERSIONINFOEXW v = Version(5, 0);
    const BYTE cond = orLater ? VER_GREATER_EQUAL : VER_EQUAL;
    return Verify(v, VER_MAJORVERSION | VER_MINORVERSION | VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR, cond, cond,
                  VER_GREATER_EQUAL, VER_GREATER_EQUAL, 0);
}

// Version 5.2 on a workstation is XP x64 Edition. When OrLater runs, v holds 5.2 from the second
// Exact, not 5.1; a 5.1 workstation has been answered by then.
bool COSInfo::IsWindowsXP(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(5, 1, VER_EQUAL, v) || Exact(5, 2, VER_EQUAL, v) || (orLater && OrLater(v));
}

bool COSInfo::IsWindowsServer2003(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(5, 2, VER_GREATER, v) || (orLater && OrLater(v));
}

bool COSInfo::IsWindowsVista(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(6, 0, VER_EQUAL, v) || (orLater && OrLater(v));
}

bool COSInfo::IsWindowsVistaSP1(bool orLater) { return VistaServicePack(1, orLater); }
bool COSInfo::IsWindowsVistaSP2(bool orLater) { return VistaServicePack(2, orLater); }

bool COSInfo::IsWindowsServer2008(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(6, 0, VER_GREATER, v) || Exact(6, 1, VER_GREATER, v) || (orLater && OrLater(v));
}

bool COSInfo::IsWindows7(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(6, 1, VER_EQUAL, v) || (orLater && OrLater(v));
}

bool COSInfo::IsWindows8(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(6, 2, VER_EQUAL, v) || (orLater && OrLater(v));
}

// From 8.1 on the system reports 6.2 to a program whose manifest does not declare support for the
// newer version, so the answer depends on the host executable.
bool COSInfo::IsWindows81(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(6, 3, VER_EQUAL, v) || (orLater && OrLater(v));
}

bool COSInfo::IsWindowsServer2012(bool orLater) {
    OSVERSIONINFOEXW v;
    return Exact(6, 2, VER_GREATER, v) || (orLater && OrLater(v));
}

bool COSInfo::IsActiveConsoleSession() {
    // Without terminal services the one session is taken to be the console.
    if (!IsWinNT() || !IsTerminalServicesInstalled()) return true;
    return QueryConsoleSession();
}

// True means the session is at the console and active. If WTSAPI32 cannot be used the answer is
// also true, with ERROR_NOT_FOUND recorded. A plain no sets m_dwLastError to 0, which tells it
// from a failed query.
bool COSInfo::QueryConsoleSession() {
    // Load() can succeed with exports missing, so both pointers are tested too. The DLL stays
    // loaded in m_wtsApi for later calls.
    if ((!m_wtsApi.IsLoaded() && !m_wtsApi.Load()) || !m_wtsApi.WTSQuerySessionInformationW ||
        !m_wtsApi.WTSFreeMemory) {
        m_dwLastError = ERROR_NOT_FOUND;
        DV_TRACE_WARNING(MsgWtsUnavailable);
        return true;
    }
    // Reads one value of the current session; the buffer goes back to WTSAPI32.
    auto query = [this](WTS_INFO_CLASS infoClass, DWORD size, DWORD& value) {
        LPWSTR buffer = nullptr;
        DWORD bytes = 0;
        if (!m_wtsApi.WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, infoClass, &buffer,
                                                  &bytes)) {
            m_dwLastError = ::GetLastError();
            DV_TRACE_ERROR(MsgSessionQueryFailed, (ULONG)infoClass, m_dwLastError);
            return false;
        }
        const bool complete = buffer && bytes >= size;
        // The protocol is a 2-byte value and the connect state a 4-byte one; the length test above
        // keeps the read inside the buffer.
        if (complete) value = size == sizeof(USHORT) ? *reinterpret_cast<USHORT*>(buffer) : *reinterpret_cast<DWORD*>(buffer);
        if (buffer) m_wtsApi.WTSFreeMemory(buffer);
        if (!complete) {
            m_dwLastError = ERROR_INVALID_DATA;
            DV_TRACE_ERROR(MsgSessionQueryFailed, (ULONG)infoClass, m_dwLastError);
        }
        return complete;
    };
    DWORD protocol = 0;
    if (!query(WTSClientProtocolType, sizeof(USHORT), protocol)) return false;
    // Protocol 0 is the console; a remote desktop session reports another value.
    if (protocol != 0) {
        m_dwLastError = 0;
        return false;
    }
    DWORD state = 0;
    if (!query(WTSConnectState, sizeof(DWORD), state)) return false;
    if (state == WTSActive) return true;
    m_dwLastError = 0;
    return false;
}

bool COSInfo::IsRemoteSession() { return ::GetSystemMetrics(SM_REMOTESESSION) != 0; }

// Looks for a well-known SID in the calling thread's token (the process
// token when the thread does not impersonate): among the groups, or as the
// token's user. False when a system call failed (the error is kept).
bool COSInfo::FindInToken(TOKEN_INFORMATION_CLASS infoClass, const SID_IDENTIFIER_AUTHORITY& authority, BYTE subCount,
                          DWORD sub0, DWORD sub1, bool& found, bool& notEnabled) {
    // The error comes in as an argument, so it is read before tracing could change it; step, 1 to
    // 6, tells which call failed.
    auto fail = [this](DWORD error, ULONG step) {
        m_dwLastError = error;
        DV_TRACE_ERROR(MsgTokenStepFailed, step, error);
        return false;
    };
    found = false;
    PSID rawSid = nullptr;
    SID_IDENTIFIER_AUTHORITY auth = authority;
    // subCount says how many of the values form the SID: 2 gives S-1-5-32-544 for Administrators,
    // 1 gives S-1-5-18 for LocalSystem and ignores sub1.
    if (!::AllocateAndInitializeSid(&auth, subCount, sub0, sub1, 0, 0, 0, 0, 0, 0, &rawSid))
        return fail(::GetLastError(), 1);
    std::unique_ptr<void, SidFree> sid(rawSid);

    CHandle token;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_QUERY, FALSE, &token)) {
        DWORD e = ::GetLastError();
        // Only a thread without a token falls back to the process token. After any other error
        // that fallback could describe the process instead of the impersonated user.
        if (e != ERROR_NO_TOKEN) return fail(e, 2);
        if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return fail(::GetLastError(), 3);
    }

    DWORD size = 0;
    // This call only asks for the size, so ERROR_INSUFFICIENT_BUFFER is the expected outcome.
    if (!::GetTokenInformation(token, infoClass, nullptr, 0, &size) && ::GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return fail(::GetLastError(), 4);
    CMemory buffer;
    if (!buffer.AllocateNew(size)) return fail(ERROR_NOT_ENOUGH_MEMORY, 5);
    if (!::GetTokenInformation(token, infoClass, buffer.GetData(), size, &size)) return fail(::GetLastError(), 6);

    if (infoClass == TokenGroups) {
        const TOKEN_GROUPS* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.GetData());
        for (DWORD i = 0; i < groups->GroupCount; ++i) {
            if (::EqualSid(groups->Groups[i].Sid, sid.get())) {
                found = true;
                // Under UAC a filtered administrator token still lists the group, but for deny
                // only and not enabled. Without a match notEnabled keeps the caller's value.
                notEnabled = (groups->Groups[i].Attributes & SE_GROUP_ENABLED) == 0;
                break;
            }
        }
    } else {
        found = ::EqualSid(reinterpret_cast<const TOKEN_USER*>(buffer.GetData())->User.Sid, sid.get()) != FALSE;
    }
    return true;
}

bool COSInfo::IsAdministratorsMember(bool& notEnabled) {
    if (!IsWinNT()) return true;
    static const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    bool found = false;
    bool disabled = false;
    if (!FindInToken(TokenGroups, nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, found, disabled))
        return false;
    if (found) notEnabled = disabled;
    return found;
}

// An administrator running unelevated under UAC gets false here, while IsAdministratorsMember
// returns true with notEnabled set.
bool COSInfo::IsAdministrator() {
    if (!IsWinNT()) return true;
    bool notEnabled = false;
    return IsAdministratorsMember(notEnabled) && !notEnabled;
}

bool COSInfo::IsLocalSystem() {
    if (!IsWinNT()) return false;
    static const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    bool found = false;
    bool unused = false;
    return FindInToken(TokenUser, nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, found, unused) && found;
}

// Token queries write the error only when they fail, so the value may stem from an earlier call.
DWORD COSInfo::GetLastError() const { return m_dwLastError; }

// Tries the extended structure, then the basic one, and leaves zeros if both are refused. Even
// then done is set, so a failure is not retried and the result is always true.
bool COSInfo::LoadVersionInfo() {
    if (g_version.done) return true;
    ZeroMemory(&g_version.version, sizeof g_version.version);
    g_version.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOEXW);
    if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&g_version.version))) {
        ZeroMemory(&g_version.version, sizeof g_version.version);
        g_version.version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOW);
        if (!::GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&g_version.version))) {
            DV_TRACE_ERROR(MsgVersionUnavailable, ::GetLastError());
            ZeroMemory(&g_version.version, sizeof g_version.version);
        }
    }
    ::GetSystemInfo(&g_version.system);
    g_version.done = true;
    return true;
}

// The pointer leads into the shared cache, so the caller must not free it.
const OSVERSIONINFOEXW* COSInfo::GetVersionInfo() {
    LoadVersionInfo();
    return &g_version.version;
}

const SYSTEM_INFO* COSInfo::GetSystemInfo() {
    LoadVersionInfo();
    return &g_version.system;
}

bool COSInfo::DetectServerCore() {
    if (g_serverCoreDone) return true;
    LoadVersionInfo();
    bool result = false;
    // GetProductInfo first appears in Vista. Servers get through this test by its or-later half,
    // which ignores the product type.
    if (IsWindowsVista(true)) {
        CKernel32Module kernel32;
        // The result can be ignored, because the pointer test below covers a failed load and a
        // missing export alike.
        kernel32.Load();
        DWORD product = 0;
        if (!kernel32.GetProductInfo) {
            DV_TRACE_WARNING(MsgProductInfoUnavailable);
        } else if (kernel32.GetProductInfo(g_version.version.dwMajorVersion, g_version.version.dwMinorVersion,
                                           g_version.version.wServicePackMajor, g_version.version.wServicePackMinor,
                                           &product)) {
            result = product == PRODUCT_DATACENTER_SERVER_CORE || product == PRODUCT_STANDARD_SERVER_CORE ||
                     product == PRODUCT_ENTERPRISE_SERVER_CORE;
        }
    }
    // A false that comes from a missing export or a failed call is kept as well, so later calls do
    // not ask again.
    g_serverCore = result;
    g_serverCoreDone = true;
    return true;
}

bool COSInfo::IsServerCore() {
    DetectServerCore();
    return g_serverCore;
}

} // namespace dvLib
