// Converts every code-page-1252 byte that the code page defines through
// CopyAnsiToWide and leaves, beside this program, the bytes it converted
// (ansi_to_wide.in) and the UTF-16LE text it got (ansi_to_wide.out), for
// iconv to check on the Linux side. Exit code 0 when every conversion did.
#include "dvProcessorInfo.h"
#include <stdio.h>
#include <string>

namespace {

bool WriteFile(const std::wstring& path, const void* data, size_t size) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return false;
    bool written = fwrite(data, 1, size, f) == size;
    return fclose(f) == 0 && written;
}

} // namespace

int main() {
    if (GetACP() != 1252) return 2;
    // 0x81, 0x8D, 0x8F, 0x90 and 0x9D have no character in code page 1252.
    std::string ansi;
    for (int b = 0x01; b <= 0xFF; ++b)
        if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) ansi += (char)b;
    std::wstring wide(ansi.size() + 2, L'#');
    if (!dvLib::CopyAnsiToWide(ansi.c_str(), &wide[0])) return 3;
    // Exactly the text and its terminator are written.
    if (wide[ansi.size()] != 0 || wide[ansi.size() + 1] != L'#') return 4;
    wide.resize(ansi.size());

    wchar_t path[MAX_PATH] = L"";
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path);
    folder = folder.substr(0, folder.find_last_of(L'\\') + 1);
    if (!WriteFile(folder + L"ansi_to_wide.in", ansi.data(), ansi.size())) return 5;
    if (!WriteFile(folder + L"ansi_to_wide.out", wide.data(), wide.size() * sizeof(wchar_t))) return 6;
    return 0;
}
