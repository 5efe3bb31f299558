// Child program for the UI language tests, run where the test itself can't
// be: under another Windows version ("multilingual": what IsMultilingual
// answers and how many languages Windows listed) or with another Unix
// locale ("fallback": in a silo of its own, the per-user choice written by
// reg.exe, then what GetUILanguage answers for an unusable and a usable
// choice, beside the Windows defaults).
#include <stdio.h>
#include <string>
#include <vector>
#include "dvLanguageInfo.h"
#include "dvOSInfo.h"
#include "silo_support.h"

using dvLib::CLanguageInfoBase;

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "multilingual") {
        const bool multilingual = CLanguageInfoBase::IsMultilingual();
        std::vector<LANGID> languages;
        CLanguageInfoBase::GetUILanguageList(languages);
        printf("multilingual %d languages %u major %lu\n", multilingual ? 1 : 0, (unsigned)languages.size(),
               dvLib::COSInfo::GetVersionInfo()->dwMajorVersion);
        return 0;
    }
    if (mode == "fallback") {
        silo_support::Isolated silo;
        if (!silo.Ok()) return 2;
        const std::wstring key = L"HKCU\\" + silo_support::RootKey() + L"\\ResourceConfig";
        printf("user %04x system %04x", CLanguageInfoBase::GetUserDefaultUILanguage(),
               CLanguageInfoBase::GetSystemDefaultUILanguage());
        for (const wchar_t* text : {L"zz", L"40c"}) {
            if (brevik_test::Reg(L"add \"" + key + L"\" /v \"Current UI Language\" /t REG_SZ /d " + text +
                                 L" /f /reg:64") != 0)
                return 3;
            printf(" %ls:%04x", text, CLanguageInfoBase::GetUILanguage());
        }
        brevik_test::Reg(L"delete \"HKCU\\" + silo_support::RootKey() + L"\" /f /reg:64");
        printf("\n");
        return 0;
    }
    return 1;
}
