// Test support: the debugger output of this process, caught by a vectored
// handler before any debugger would see it. OutputDebugStringW hands the
// text over in the ANSI code page, so tests compare ASCII texts.
#pragma once
#include <windows.h>
#include <string>
#include <vector>

namespace testing_support {

class DebugCapture {
public:
    DebugCapture() {
        Texts().clear();
        m_handler = AddVectoredExceptionHandler(1, &Catch);
    }
    ~DebugCapture() { RemoveVectoredExceptionHandler(m_handler); }
    const std::vector<std::string>& Get() const { return Texts(); }
    bool Contains(const std::string& part) const {
        for (const std::string& s : Texts())
            if (s.find(part) != std::string::npos) return true;
        return false;
    }

private:
    DebugCapture(const DebugCapture&) = delete;
    DebugCapture& operator=(const DebugCapture&) = delete;

    static std::vector<std::string>& Texts() {
        static std::vector<std::string> texts;
        return texts;
    }
    static LONG CALLBACK Catch(EXCEPTION_POINTERS* e) {
        const EXCEPTION_RECORD* r = e->ExceptionRecord;
        if (r->ExceptionCode == DBG_PRINTEXCEPTION_C && r->NumberParameters >= 2) {
            Texts().push_back(reinterpret_cast<const char*>(r->ExceptionInformation[1]));
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        if (r->ExceptionCode == 0x4001000A /* DBG_PRINTEXCEPTION_WIDE_C */ && r->NumberParameters >= 2) {
            std::wstring wide(reinterpret_cast<const wchar_t*>(r->ExceptionInformation[1]));
            Texts().push_back(std::string(wide.begin(), wide.end()));
            return EXCEPTION_CONTINUE_EXECUTION;
        }
        return EXCEPTION_CONTINUE_SEARCH;
    }

    PVOID m_handler;
};

} // namespace testing_support
