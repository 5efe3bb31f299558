// Benchmark support: the in-process COM class that the object layer's
// creation benchmarks compare with (tests/fixtures/com_probe.cpp, built as
// lifetime_comprobe.dll), registered in the prefix while the object lives.
#pragma once
#include <windows.h>
#include <objbase.h>
#include <string>

namespace com_probe {

// {6D1F0A52-8C3E-4B7A-9E21-5F4D3C2B1A90}
const CLSID CLSID_ComProbe = {0x6D1F0A52, 0x8C3E, 0x4B7A, {0x9E, 0x21, 0x5F, 0x4D, 0x3C, 0x2B, 0x1A, 0x90}};
const wchar_t ComProbeKey[] = L"Software\\Classes\\CLSID\\{6D1F0A52-8C3E-4B7A-9E21-5F4D3C2B1A90}";

// The COM class's registration in the prefix, removed again on the way out.
class ComRegistration {
public:
    explicit ComRegistration(const std::wstring& server) {
        HKEY key = nullptr;
        std::wstring inproc = std::wstring(ComProbeKey) + L"\\InprocServer32";
        if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, inproc.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key,
                            nullptr) != ERROR_SUCCESS)
            return;
        RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(server.c_str()),
                       (DWORD)((server.size() + 1) * sizeof(wchar_t)));
        const wchar_t model[] = L"Both";
        RegSetValueExW(key, L"ThreadingModel", 0, REG_SZ, reinterpret_cast<const BYTE*>(model), sizeof model);
        RegCloseKey(key);
        m_ok = true;
    }
    ~ComRegistration() { RegDeleteTreeW(HKEY_LOCAL_MACHINE, ComProbeKey); }
    bool ok() const { return m_ok; }

private:
    ComRegistration(const ComRegistration&) = delete;
    ComRegistration& operator=(const ComRegistration&) = delete;
    bool m_ok = false;
};

// One CoCreateInstance of the class and the release of what it made.
inline bool CreateAndRelease() {
    IUnknown* object = nullptr;
    if (FAILED(CoCreateInstance(CLSID_ComProbe, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                reinterpret_cast<void**>(&object))))
        return false;
    object->Release();
    return true;
}

} // namespace com_probe
