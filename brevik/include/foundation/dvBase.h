// Common ground of every public header of the class library.
#pragma once

#ifndef UNICODE
#define UNICODE
#endif
#ifndef _UNICODE
#define _UNICODE
#endif
#include <windows.h>
#include <stddef.h>
#include <new>

namespace dvLib {
// A Win32 error above 0 as a result code; 0 and below stay as they are.
inline HRESULT DvResultFromWin32(LONG error) {
    return error > 0 ? (HRESULT)(((ULONG)error & 0xFFFF) | 0x80070000) : (HRESULT)error;
}
} // namespace dvLib

// Every exported class carries its own ten allocation operators, so that a
// host that news a library object and the library that deletes it always use
// one allocator. They forward to the global operators. The placement deletes
// are left out on purpose: placement new allocates nothing, so there is
// nothing to give back when a constructor throws after it.
#define DV_DECLARE_ALLOCATORS()                                                   \
public:                                                                           \
    static void* operator new(size_t size);                                       \
    static void* operator new(size_t size, void* where) noexcept;                 \
    static void* operator new(size_t size, const std::nothrow_t&) noexcept;       \
    static void* operator new[](size_t size);                                     \
    static void* operator new[](size_t size, void* where) noexcept;               \
    static void* operator new[](size_t size, const std::nothrow_t&) noexcept;     \
    static void operator delete(void* p) noexcept;                                \
    static void operator delete(void* p, const std::nothrow_t&) noexcept;         \
    static void operator delete[](void* p) noexcept;                              \
    static void operator delete[](void* p, const std::nothrow_t&) noexcept

// Defines the ten operators of a class in the library's source file.
#define DV_IMPLEMENT_ALLOCATORS(Class)                                                                   \
    void* Class::operator new(size_t size) { return ::operator new(size); }                              \
    void* Class::operator new(size_t, void* where) noexcept { return where; }                            \
    void* Class::operator new(size_t size, const std::nothrow_t& nt) noexcept { return ::operator new(size, nt); } \
    void* Class::operator new[](size_t size) { return ::operator new[](size); }                          \
    void* Class::operator new[](size_t, void* where) noexcept { return where; }                          \
    void* Class::operator new[](size_t size, const std::nothrow_t& nt) noexcept { return ::operator new[](size, nt); } \
    void Class::operator delete(void* p) noexcept { ::operator delete(p); }                              \
    void Class::operator delete(void* p, const std::nothrow_t& nt) noexcept { ::operator delete(p, nt); } \
    void Class::operator delete[](void* p) noexcept { ::operator delete[](p); }                          \
    void Class::operator delete[](void* p, const std::nothrow_t& nt) noexcept { ::operator delete[](p, nt); }
