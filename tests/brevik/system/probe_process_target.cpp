// A process for the process readers to look at. It prints what it knows of
// itself (id, command line, loaded modules in load order), then "ready", and
// waits until its standard input closes. Options change it first:
//   --copies N       load N copies of module_copy.dll (module_copies\ folder)
//   --zero-command-line   set the length of its own command line to 0
//   --command-line-bytes N   set that length to N bytes (an odd N leaves half
//                    a character at the end)
//   --break-link K   point the forward link of loader entry K at 0x10
//   --loop-link K    point it back at entry K-1 (K >= 1)
// A changed link is printed as "cut <base of entry K>" and put back before
// the process exits. Text is UTF-8.
#include <windows.h>
#include <psapi.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>
#include <string>
#include <vector>

namespace {

struct ListEntry {
    ListEntry* next;
    ListEntry* previous;
};

std::string Utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &out[0], n, nullptr, nullptr);
    return out;
}

// The process environment block: byte 0x60 of the thread environment block,
// which gs points at.
BYTE* Peb() {
    BYTE* peb;
    asm("movq %%gs:0x60, %0" : "=r"(peb));
    return peb;
}

ListEntry* LoaderEntry(int index) {
    BYTE* loaderData = *reinterpret_cast<BYTE**>(Peb() + 24);
    ListEntry* entry = reinterpret_cast<ListEntry*>(loaderData + 16)->next;
    for (int i = 0; i < index; ++i) entry = entry->next;
    return entry;
}

DWORD ImageSize(HMODULE module) {
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const IMAGE_DOS_HEADER* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew)->OptionalHeader.SizeOfImage;
}

} // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    int copies = 0, breakAt = -1, loopAt = -1;
    bool zeroCommandLine = false;
    int commandLineBytes = -1;
    for (int i = 1; i < argc; ++i) {
        if (!wcscmp(argv[i], L"--copies") && i + 1 < argc) copies = _wtoi(argv[++i]);
        else if (!wcscmp(argv[i], L"--zero-command-line")) zeroCommandLine = true;
        else if (!wcscmp(argv[i], L"--command-line-bytes") && i + 1 < argc) commandLineBytes = _wtoi(argv[++i]);
        else if (!wcscmp(argv[i], L"--break-link") && i + 1 < argc) breakAt = _wtoi(argv[++i]);
        else if (!wcscmp(argv[i], L"--loop-link") && i + 1 < argc) loopAt = _wtoi(argv[++i]);
    }

    wchar_t folder[MAX_PATH];
    GetModuleFileNameW(nullptr, folder, MAX_PATH);
    *(wcsrchr(folder, L'\\') + 1) = 0;
    for (int i = 1; i <= copies; ++i) {
        std::wstring path = std::wstring(folder) + L"module_copies\\module_copy_" + std::to_wstring(i) + L".dll";
        if (!LoadLibraryW(path.c_str())) {
            printf("error loading copy %d: %lu\n", i, GetLastError());
            return 2;
        }
    }

    printf("pid %lu\n", GetCurrentProcessId());
    printf("cmd %s\n", Utf8(GetCommandLineW()).c_str());
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    K32EnumProcessModules(GetCurrentProcess(), modules.data(), (DWORD)(modules.size() * sizeof(HMODULE)), &needed);
    modules.resize(needed / sizeof(HMODULE));
    for (HMODULE module : modules) {
        wchar_t path[MAX_PATH * 2];
        GetModuleFileNameW(module, path, MAX_PATH * 2);
        printf("module %llx %lx %s\n", (unsigned long long)(ULONG_PTR)module, ImageSize(module), Utf8(path).c_str());
    }

    if (zeroCommandLine) commandLineBytes = 0;
    if (commandLineBytes >= 0) {
        BYTE* parameters = *reinterpret_cast<BYTE**>(Peb() + 32);
        *reinterpret_cast<USHORT*>(parameters + 112) = USHORT(commandLineBytes);
    }
    ListEntry* changed = nullptr;
    ListEntry* saved = nullptr;
    if (breakAt >= 0 || loopAt >= 1) {
        changed = LoaderEntry(breakAt >= 0 ? breakAt : loopAt);
        saved = changed->next;
        printf("cut %llx\n", *reinterpret_cast<unsigned long long*>(reinterpret_cast<BYTE*>(changed) + 48));
        changed->next = breakAt >= 0 ? reinterpret_cast<ListEntry*>(0x10) : changed->previous;
    }
    printf("ready\n");
    fflush(stdout);

    char c;
    DWORD got = 0;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, nullptr) && got) {
    }
    if (changed) changed->next = saved;
    return 0;
}
