// Test support: probe_process_target.exe, a child process for the process
// readers, and what it printed about itself.
#pragma once
#include <windows.h>
#include <stdlib.h>
#include <sstream>
#include <string>
#include <vector>
#include "process_runner.h"

namespace testing_support {

struct TargetModule {
    ULONGLONG base;
    DWORD size;
    std::wstring path;
};

inline std::wstring FromUtf8(const std::string& text) {
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), nullptr, 0);
    std::wstring out(n, L'\0');
    if (n) MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &out[0], n);
    return out;
}

// The child and its own account: its command line and its modules in load
// order, and the base of the loader entry whose link it changed (0: none).
class ProcessTarget : public RunningProgram {
public:
    static std::wstring Exe() { return TestFolder() + L"probe_process_target.exe"; }

    // arguments: the target's options, after its quoted path.
    explicit ProcessTarget(const std::wstring& arguments = L"", SECURITY_ATTRIBUTES* security = nullptr)
        : ProcessTarget(Exe(), L"\"" + Exe() + L"\" " + arguments, security) {}
    ProcessTarget(const std::wstring& exe, const std::wstring& line, SECURITY_ATTRIBUTES* security)
        : RunningProgram(exe, line, security), cut(0) {
        std::istringstream lines(Output());
        std::string text;
        while (std::getline(lines, text)) {
            if (!text.empty() && text.back() == '\r') text.pop_back();
            if (text.compare(0, 4, "cmd ") == 0) {
                commandLine = FromUtf8(text.substr(4));
            } else if (text.compare(0, 7, "module ") == 0) {
                char* end = nullptr;
                TargetModule m;
                m.base = _strtoui64(text.c_str() + 7, &end, 16);
                m.size = strtoul(end, &end, 16);
                m.path = FromUtf8(end + 1);
                modules.push_back(m);
            } else if (text.compare(0, 4, "cut ") == 0) {
                cut = _strtoui64(text.c_str() + 4, nullptr, 16);
            }
        }
    }

    std::wstring commandLine;
    std::vector<TargetModule> modules;
    ULONGLONG cut;
};

// Security for a process object with an empty access list: nobody may open
// the process, whatever the rights asked for.
class EmptyDaclSecurity {
public:
    EmptyDaclSecurity() {
        InitializeAcl(&m_acl, sizeof m_acl, ACL_REVISION);
        InitializeSecurityDescriptor(&m_descriptor, SECURITY_DESCRIPTOR_REVISION);
        SetSecurityDescriptorDacl(&m_descriptor, TRUE, &m_acl, FALSE);
        m_attributes = {sizeof m_attributes, &m_descriptor, FALSE};
    }
    SECURITY_ATTRIBUTES* Get() { return &m_attributes; }

private:
    ACL m_acl;
    SECURITY_DESCRIPTOR m_descriptor;
    SECURITY_ATTRIBUTES m_attributes;
};

} // namespace testing_support
