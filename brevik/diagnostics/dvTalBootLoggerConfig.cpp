#include "dvTraceControlInternal.h"
#include "dvIsolation.h"
#include "dvRegistry.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"

// {711ef85b-b63a-475b-9855-93e0ab09006b}
DV_TRACE_UNIT(0x711ef85b, 0xb63a, 0x475b, 0x98, 0x55, 0x93, 0xe0, 0xab, 0x09, 0x00, 0x6b);

namespace dvLib {

namespace {

enum : USHORT {
    MsgKeyNotOpened = 1,
    MsgProviderKeyNotOpened,
    MsgKeyNotEmptied,
    MsgGuidNotFormatted,
    MsgNameLeavesKey,
};

const wchar_t kGlobalLoggerKey[] = L"System\\CurrentControlSet\\Control\\WMI\\GlobalLogger";
const wchar_t kAutologgerKey[] = L"System\\CurrentControlSet\\Control\\WMI\\Autologger\\%s";
// The session GUID that boot-time sessions of a process without a silo get.
const wchar_t kDefaultSessionGuid[] = L"{145B183F-8372-4643-9B34-0DD6DD7165D6}";

// The failure of a registry call: the key's own code, else the thread's,
// else E_UNEXPECTED.
HRESULT RegistryError(const CRegistry& key) {
    LONG code = key.GetLastError();
    if (code == 0) code = static_cast<LONG>(::GetLastError());
    if (code == 0) return E_UNEXPECTED;
    return HRESULT_FROM_WIN32(code);
}

bool OpenKey(CRegistry& key, HKEY root, const wchar_t* path) { return key.Open(root, path, KEY_ALL_ACCESS, TRUE) != FALSE; }

// The file a boot-time session writes: the boot log path when set, else the
// log path; none for a session that writes no file.
const wchar_t* BootFileName(const CTraceControl& control) {
    if (control.GetSessionKind() != CTraceControl::SessionFile) return nullptr;
    if (*control.GetBootLogPath()) return control.GetBootLogPath();
    if (*control.GetLogPath()) return control.GetLogPath();
    return nullptr;
}

// The session key's values and subkeys go; the key itself stays.
HRESULT EmptyKey(const wchar_t* path) {
    CRegistry key;
    if (OpenKey(key, HKEY_LOCAL_MACHINE, path) && key.DeleteKeyTree(nullptr)) return S_OK;
    const HRESULT hr = RegistryError(key);
    DV_TRACE_ERROR(MsgKeyNotEmptied, path, hr);
    return hr;
}

// Opens the session key for writing; the failure as HRESULT.
HRESULT OpenSessionKey(CRegistry& key, const wchar_t* path) {
    if (OpenKey(key, HKEY_LOCAL_MACHINE, path)) return S_OK;
    const HRESULT hr = RegistryError(key);
    DV_TRACE_ERROR(MsgKeyNotOpened, path, hr);
    return hr;
}

// Opens (or creates) a provider's subkey; the failure as HRESULT.
HRESULT OpenProviderKey(CRegistry& sessionKey, const wchar_t* name, CRegistry& providerKey) {
    if (OpenKey(providerKey, sessionKey.GetHandle(), name)) return S_OK;
    const HRESULT hr = RegistryError(providerKey);
    DV_TRACE_ERROR(MsgProviderKeyNotOpened, name, hr);
    return hr;
}

bool FormatProviderGuid(const GUID& guid, CStringW& out) {
    if (FormatGuid(guid, out)) return true;
    DV_TRACE_ERROR(MsgGuidNotFormatted, guid);
    return false;
}

} // namespace

bool FormatGuid(const GUID& guid, CStringW& out) { return SUCCEEDED(GuidToStringW(guid, out)); }

CBootLoggerConfig::~CBootLoggerConfig() {}

// ------------------------------------------------------------ GlobalLogger

CGlobalLoggerConfig::CGlobalLoggerConfig(const CTraceControl* control) : m_pControl(control) {}

HRESULT CGlobalLoggerConfig::Write(const EVENT_TRACE_PROPERTIES*) {
    const CTraceControl& control = *m_pControl;
    CRegistry key;
    HRESULT hr = OpenSessionKey(key, kGlobalLoggerKey);
    if (FAILED(hr)) return hr;
    key.SetDWORDValue(L"Start", 1);
    if (const wchar_t* file = BootFileName(control)) key.SetStringValue(L"FileName", file);
    if (control.GetBufferSize()) key.SetDWORDValue(L"BufferSize", control.GetBufferSize());
    for (const CTraceProvider& provider : control.GetProviders()) {
        CStringW name;
        if (!FormatProviderGuid(provider.m_guid, name)) return E_OUTOFMEMORY;
        // The global logger names its providers without braces.
        name = name.Mid(1, name.GetLength() - 2);
        CRegistry providerKey;
        hr = OpenProviderKey(key, name, providerKey);
        if (FAILED(hr)) return hr;
        providerKey.SetDWORDValue(L"Flags", provider.m_dwEnableFlags);
        providerKey.SetDWORDValue(L"Level", provider.m_dwLevel);
    }
    return S_OK;
}

HRESULT CGlobalLoggerConfig::Remove() { return EmptyKey(kGlobalLoggerKey); }

// ------------------------------------------------------------ Autologger

CAutologgerConfig::CAutologgerConfig(const CTraceControl* control) : m_pControl(control) {}

HRESULT CAutologgerConfig::FormatKeyPath() {
    const wchar_t* name = m_pControl->GetSessionName();
    // The registry reads a backslash as a key separator: "\" would name the
    // Autologger key itself, which holds every session's configuration, and
    // "a\b" a key inside session "a".
    if (!*name || ::wcschr(name, L'\\')) {
        DV_TRACE_ERROR(MsgNameLeavesKey, name);
        return E_INVALIDARG;
    }
    m_strKeyPath.Format(kAutologgerKey, name);
    return S_OK;
}

const wchar_t* CAutologgerConfig::GetGuidText() {
    if (m_strGuidText.IsEmpty()) {
        const wchar_t* silo = CIsolation::GetSilo();
        m_strGuidText = silo && *silo ? silo : kDefaultSessionGuid;
    }
    return m_strGuidText;
}

HRESULT CAutologgerConfig::Write(const EVENT_TRACE_PROPERTIES* properties) {
    const CTraceControl& control = *m_pControl;
    HRESULT hr = FormatKeyPath();
    if (FAILED(hr)) return hr;
    CRegistry key;
    hr = OpenSessionKey(key, m_strKeyPath);
    if (FAILED(hr)) return hr;
    key.SetDWORDValue(L"Start", 1);
    if (const wchar_t* file = BootFileName(control)) key.SetStringValue(L"FileName", file);
    key.SetStringValue(L"Guid", GetGuidText());
    if (control.GetBufferSize()) key.SetDWORDValue(L"BufferSize", control.GetBufferSize());
    key.SetDWORDValue(L"LogFileMode", properties->LogFileMode);
    if (control.GetMaximumFileSize()) key.SetDWORDValue(L"MaxFileSize", control.GetMaximumFileSize());
    if (properties->Wnode.ClientContext) key.SetDWORDValue(L"ClockType", properties->Wnode.ClientContext);
    for (const CTraceProvider& provider : control.GetProviders()) {
        CStringW name;
        if (!FormatProviderGuid(provider.m_guid, name)) return E_OUTOFMEMORY;
        CRegistry providerKey;
        hr = OpenProviderKey(key, name, providerKey);
        if (FAILED(hr)) return hr;
        providerKey.SetDWORDValue(L"Enabled", 1);
        providerKey.SetDWORDValue(L"EnableFlags", provider.m_dwEnableFlags);
        providerKey.SetDWORDValue(L"EnableLevel", provider.m_dwLevel);
    }
    return S_OK;
}

HRESULT CAutologgerConfig::Remove() {
    const HRESULT hr = FormatKeyPath();
    if (FAILED(hr)) return hr;
    return EmptyKey(m_strKeyPath);
}

} // namespace dvLib
