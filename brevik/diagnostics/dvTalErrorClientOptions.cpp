/*
 * Keeps the error client's settings in one registry key below the process's isolation root. Load
 * first resets the object, then reads the key, while Save writes the same eight values back and
 * creates the key if need be. Both get the path from one helper and use the 32-bit view on a
 * 64-bit system, so they meet at the same key. Without an isolation root neither touches the
 * registry and both return false.
 */
#include "dvErrorClientOptions.h"
#include "dvCatch.h"
#include "dvIsolation.h"
#include "dvOSInfo.h"
#include "dvRegistry.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {1592b159-5e1d-451c-a0f4-64151db587f8}
DV_TRACE_UNIT(0x1592b159, 0x5e1d, 0x451c, 0xa0, 0xf4, 0x64, 0x15, 0x1d, 0xb5, 0x87, 0xf8);
DV_SOURCE_UNIT("dvTalErrorClientOptions");

namespace dvLib {

namespace {

enum : USHORT {
    MsgNoRegistryRoot = 10,
    MsgKeyNotOpened,
    MsgValueNotWritten,
};

// The leading backslash joins this to the root, so a root of "Software\Sample" gives
// "Software\Sample\Druvan\Debug\ErrorClient".
const wchar_t kErrorClientKey[] = L"\\Druvan\\Debug\\ErrorClient";

// The library's configuration keys lie in the 32-bit view of a 64-bit system.
REGSAM ErrorClientView() { return COSInfo::Is64BitWindows() ? KEY_WOW64_32KEY : 0; }

// "<isolation root>\Druvan\Debug\ErrorClient"; false, traced, when the
// process is not isolated.
bool BuildKeyPath(CStringW& path) {
    const wchar_t* root = CIsolation::GetRegistryRoot();
    if (!root || !*root) {
        DV_TRACE_WARNING(MsgNoRegistryRoot);
        return false;
    }
    return FormatString(path, L"%s%s", root, kErrorClientKey);
}

// A flag read through a local: a value of another type (a REG_SZ "0", say)
// must keep the default rather than leave its bytes behind as a setting.
bool ReadFlag(CRegistry& key, const wchar_t* name, bool defaultValue) {
    unsigned int value = defaultValue ? 1 : 0;
    key.QueryUIntValue(name, &value);
    // Any nonzero number counts as set: a stored 2 reads as true, as does the 1 that Save writes.
    return value != 0;
}

} // namespace

DV_IMPLEMENT_ALLOCATORS(CErrorClientOptions)

CErrorClientOptions::CErrorClientOptions()
    : m_bLogLogicalFailures(false), m_bDumpOnLogicalFailure(false), m_dwDumpType(0),
      m_bCallbackOnLogicalFailure(false) {}

CErrorClientOptions::~CErrorClientOptions() {}

// Copies the settings field by field, so a new setting has to be added here as well as in the
// constructor, Reset, Load and Save.
CErrorClientOptions& CErrorClientOptions::operator=(const CErrorClientOptions& other) {
    if (this == &other) return *this;
    m_strProductName = other.m_strProductName;
    m_strProductVersion = other.m_strProductVersion;
    m_strDirectory = other.m_strDirectory;
    m_bLogLogicalFailures = other.m_bLogLogicalFailures;
    m_bDumpOnLogicalFailure = other.m_bDumpOnLogicalFailure;
    m_dwDumpType = other.m_dwDumpType;
    m_bCallbackOnLogicalFailure = other.m_bCallbackOnLogicalFailure;
    m_strLogicalFailureCallback = other.m_strLogicalFailureCallback;
    return *this;
}

// Restores the state the constructor sets up. Load relies on it for the values that stand when the
// key cannot be opened.
void CErrorClientOptions::Reset() {
    m_strProductName.Empty();
    m_strProductVersion.Empty();
    m_strDirectory.Empty();
    m_bLogLogicalFailures = false;
    m_bDumpOnLogicalFailure = false;
    m_dwDumpType = 0;
    m_bCallbackOnLogicalFailure = false;
    m_strLogicalFailureCallback.Empty();
}

// False means that no path could be built or that an exception was caught, not that the key is
// absent.
bool CErrorClientOptions::Load() {
    Reset();
    CExceptionInfo info;
    try {
        CStringW path;
        if (!BuildKeyPath(path)) return false;
        CRegistry key;
        // Reading never creates the key: a machine without it has logging off.
        if (!key.Open(HKEY_LOCAL_MACHINE, path.GetString(), KEY_READ | ErrorClientView(), FALSE)) {
            // Every failure to open ends here, not just a missing key, and the reset values then
            // count as a successful load.
            DV_TRACE_INFO(MsgKeyNotOpened, path.GetString(), key.GetLastError());
            return true;
        }
        key.QueryCStringValue(L"ProductName", m_strProductName);
        key.QueryCStringValue(L"ProductVersion", m_strProductVersion);
        key.QueryCStringValue(L"Directory", m_strDirectory);
        key.QueryCStringValue(L"LogicalFailureCallback", m_strLogicalFailureCallback);
        unsigned int dumpType = 0;
        // Assigned only after a successful query, so otherwise the 0 from Reset stays.
        if (key.QueryUIntValue(L"DumpType", &dumpType)) m_dwDumpType = dumpType;
        m_bCallbackOnLogicalFailure = ReadFlag(key, L"CallbackOnLogicalFailure", false);
        m_bDumpOnLogicalFailure = ReadFlag(key, L"DumpOnLogicalFailure", false);
        // The default differs from Reset's: a key without this value turns logging on, whereas no
        // key at all leaves it off. Being read last, it also stays off when an earlier read
        // throws.
        m_bLogLogicalFailures = ReadFlag(key, L"LogLogicalFailures", true);
        return true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

// True only when every value was written. After false, some values in the key may be new and
// others old.
bool CErrorClientOptions::Save() {
    CExceptionInfo info;
    try {
        CStringW path;
        if (!BuildKeyPath(path)) return false;
        CRegistry key;
        if (!key.Open(HKEY_LOCAL_MACHINE, path.GetString(), KEY_WRITE | ErrorClientView(), TRUE)) {
            DV_TRACE_ERROR(MsgKeyNotOpened, path.GetString(), key.GetLastError());
            return false;
        }
        bool all = true;
        // Every value is attempted, so that one refused write leaves the others
        // current.
        auto written = [&key, &all](const wchar_t* name, BOOL result) {
            if (result) return;
            DV_TRACE_ERROR(MsgValueNotWritten, name, key.GetLastError());
            all = false;
        };
        // The write runs as the argument, before the lambda looks at its result, so the error code
        // traced there belongs to this write.
        written(L"ProductName", key.SetCStringValue(L"ProductName", m_strProductName));
        written(L"ProductVersion", key.SetCStringValue(L"ProductVersion", m_strProductVersion));
        written(L"Directory", key.SetCStringValue(L"Directory", m_strDirectory));
        written(L"LogicalFailureCallback", key.SetCStringValue(L"LogicalFailureCallback", m_strLogicalFailureCallback));
        written(L"DumpType", key.SetUIntValue(L"DumpType", m_dwDumpType));
        written(L"CallbackOnLogicalFailure", key.SetUIntValue(L"CallbackOnLogicalFailure", m_bCallbackOnLogicalFailure));
        written(L"DumpOnLogicalFailure", key.SetUIntValue(L"DumpOnLogicalFailure", m_bDumpOnLogicalFailure));
        // A false flag is stored as an explicit 0. Leaving the value out instead would make the
        // next Load fall back to true.
        written(L"LogLogicalFailures", key.SetUIntValue(L"LogLogicalFailures", m_bLogLogicalFailures));
        return all;
    }
    DV_CATCH_ALLOC_ATL(info)
    return false;
}

} // namespace dvLib
