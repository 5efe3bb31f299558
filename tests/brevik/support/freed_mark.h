// Test support: an object deleted while code may still run in it. Its class
// derives from FreedMark, whose storage outlives the deletion, filled with a
// mark: a later write to the freed object shows (FreedUntouched), and a
// later virtual call crashes (so such cases run in a process of their own).
// One marked object at a time; Release gives the last one's storage back.
#pragma once
#include <windows.h>
#include <string.h>

namespace testing_support {

class FreedMark {
public:
    static void* operator new(size_t size) {
        return VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    }
    static void operator delete(void* block, size_t size) {
        memset(block, kMark, size);
        Freed() = static_cast<unsigned char*>(block);
        FreedSize() = size;
    }
    static bool FreedUntouched() {
        for (size_t i = 0; i < FreedSize(); ++i)
            if (Freed()[i] != kMark) return false;
        return true;
    }
    static void Release() {
        if (Freed()) VirtualFree(Freed(), 0, MEM_RELEASE);
        Freed() = nullptr;
        FreedSize() = 0;
    }
    static const unsigned char kMark = 0xDD;

private:
    static unsigned char*& Freed() {
        static unsigned char* block = nullptr;
        return block;
    }
    static size_t& FreedSize() {
        static size_t size = 0;
        return size;
    }
};

} // namespace testing_support
