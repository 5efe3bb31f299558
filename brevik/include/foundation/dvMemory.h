// The library's byte buffer. One object holds one block and remembers how it
// was obtained, so that it is given back the same way.
#pragma once
#include "dvBase.h"

namespace dvLib {

class CMemory {
public:
    // How the held block was obtained.
    enum : LONG {
        ModeEmpty = 0,
        ModeAttached = 1, // a caller's block, never released here
        ModeNew = 2,      // operator new[]
        ModeHeap = 3,     // the process heap
        ModeVirtual = 4,  // whole committed pages
        ModeInline = 5,   // the buffer inside the object
        ModeCallback = 6, // the caller's allocator pair
    };
    enum : ULONGLONG { InlineSize = 128 };

    typedef void* (*PFN_ALLOCATE)(ULONGLONG size);
    typedef void (*PFN_FREE)(void* data);

    CMemory();
    DV_DECLARE_ALLOCATORS();

public:
    operator LPBYTE() const;
    operator LPVOID() const;
    BOOL operator==(const CMemory& other) const;
    BOOL operator!=(const CMemory& other) const;
    void Free();
    BOOL Attach(void* data, ULONGLONG size);

protected:
    // Hooks through which a subclass watches every block come and go.
    virtual void OnAllocated(void* data, ULONGLONG size);
    virtual void OnFreeing(void* data, ULONGLONG size);

public:
    // Hands the block to the caller without releasing it; for an inline
    // block the pointer is into this object.
    void* Detach();
    ULONGLONG GetSize() const;
    LPBYTE GetData() const;
    LONG GetMode() const;
    // Both callbacks are required; refused while a callback block is held,
    // so that a block always goes back to the allocator that made it.
    BOOL SetAllocator(PFN_ALLOCATE allocate, PFN_FREE free);
    virtual ~CMemory();

    // Each allocation releases the held block first and answers the new
    // block, or null with the object left empty. Blocks are zero-filled.
    void* AllocateNew(ULONGLONG size);
    void* AllocateHeap(ULONGLONG size);
    void* AllocateVirtual(ULONGLONG size);
    void* AllocateCallback(ULONGLONG size);
    // A mode that allocates nothing (empty, attached, unknown) is refused and
    // the held block kept.
    void* Allocate(LONG mode, ULONGLONG size);
    BOOL Copy(const CMemory& other);
    BOOL Set(LONG mode, const void* data, ULONGLONG size);
    // Moves the other's block (and allocator) here and leaves it empty.
    BOOL Take(CMemory& other);
    CMemory& operator=(const CMemory& other);
    // Keeps the leading bytes; null with the block untouched on failure.
    void* Reallocate(ULONGLONG size);
    CMemory(const CMemory& other);

private:
    void* AllocateInline(ULONGLONG size);
    void* UseInline(ULONGLONG size);
    void Reset();

    LONG m_nMode;
    ULONGLONG m_nSize;
    BYTE* m_pData;
    BYTE m_inline[InlineSize];
    PFN_ALLOCATE m_pfnAllocate;
    PFN_FREE m_pfnFree;
};

} // namespace dvLib
