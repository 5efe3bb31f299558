// A failure callback program, as a host configures one: it appends what it
// was given to the record file named by BREVIK_CALLBACK_RECORD (its whole
// command line, whether the instance file was there, and what the instance
// holds, read through the error-instance facade), so that a test sees what
// the error instance started and when.
#include <windows.h>
#include <string>
#include "dvErrorInstance.h"
#include "dvStringImpl.h"

namespace {

void Append(const std::wstring& recordPath, const std::wstring& line) {
    HANDLE file = CreateFileW(recordPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return;
    const std::wstring text = line + L"\n";
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string utf8(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &utf8[0], bytes, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(file, utf8.data(), (DWORD)utf8.size(), &written, nullptr);
    CloseHandle(file);
}

// The text in quotes after "/file ".
std::wstring InstancePath(const std::wstring& commandLine) {
    const size_t at = commandLine.find(L"/file \"");
    if (at == std::wstring::npos) return L"";
    const size_t start = at + 7;
    const size_t end = commandLine.find(L'"', start);
    return end == std::wstring::npos ? L"" : commandLine.substr(start, end - start);
}

} // namespace

int main() {
    wchar_t record[MAX_PATH] = L"";
    if (!GetEnvironmentVariableW(L"BREVIK_CALLBACK_RECORD", record, MAX_PATH)) return 2;
    const std::wstring commandLine = GetCommandLineW();
    Append(record, L"command: " + commandLine);
    const std::wstring path = InstancePath(commandLine);
    Append(record, std::wstring(L"file: ") +
                       (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES ? L"present" : L"missing"));
    dvLib::CErrorInstance instance;
    dvLib::IKeyValueCollection* properties = nullptr;
    if (SUCCEEDED(instance.Open(path.c_str(), 0)) && SUCCEEDED(instance.GetProperties(&properties))) {
        DWORD divisor = 0;
        properties->GetUInt32(31, &divisor);
        Append(record, L"divisor: " + std::to_wstring(divisor));
        dvLib::IBase* object = nullptr;
        if (properties->GetObjectPtr(32, &object) && object) {
            dvLib::CInterfacePtr<dvLib::IString> text(object);
            object->Release();
            if (text) Append(record, std::wstring(L"caller: ") + text->GetStringW());
        }
        properties->Release();
    }
    instance.SubmitPending();
    return 0;
}
