// Parses its own command line and prints each entry as kind|text|token, then
// the value of the switch m, in UTF-8.
#include "dvCommandLine.h"
#include <stdio.h>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

} // namespace

int main() {
    dvLib::CCommandLine line;
    if (!line.Parse()) return 1;
    for (const dvLib::CCommandLine::CEntry& entry : line.GetEntries())
        printf("%s|%s|%s\n", entry.m_bSwitch ? "switch" : "value", Utf8(entry.m_strText).c_str(),
               Utf8(entry.m_strToken).c_str());
    const wchar_t* m = line.GetSwitchValue(L"m");
    printf("m=%s\n", m ? Utf8(m).c_str() : "(none)");
    return 0;
}
