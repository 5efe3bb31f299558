// The byte buffer as hosts use it through the export table: where each
// allocation lands, what the hooks see, resizing, copying and moving.
#include <gtest/gtest.h>
#include <string.h>
#include <string>
#include <vector>
#include "dvMemory.h"
#include "dvTrace.h"

namespace {

using dvLib::CMemory;

// Puts CMemory through its allocation modes and checks the resulting mode, size, pointer and
// bytes. Fill writes a counting pattern, and HasPattern and AllBytes read the block back, which
// shows what survived and what was zeroed. WatchedMemory logs the hook calls in order, while Pool
// counts the callback allocator's traffic in static members that the fixture clears before a test.
// Failures differ in what they leave behind: an unsupported mode leaves the held block alone, a
// failed allocation or copy empties the buffer, and a failed resize keeps the old block.
ULONGLONG PageSize() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    return si.dwPageSize;
}

// Reads from index from up to GetSize: with from at 300 in a block of 600 these are bytes 300 to
// 599. An empty range counts as true, so callers check the size separately.
bool AllBytes(const CMemory& m, BYTE value, ULONGLONG from = 0) {
    for (ULONGLONG i = from; i < m.GetSize(); ++i)
        if (m.GetData()[i] != value) return false;
    return true;
}

// Byte i gets first + i modulo 256: with first 4, index 252 wraps to 0. HasPattern must be given
// the same first.
void Fill(CMemory& m, BYTE first) {
    for (ULONGLONG i = 0; i < m.GetSize(); ++i) m.GetData()[i] = (BYTE)(first + i);
}

// Does not compare count with GetSize: the caller must keep it within the block.
bool HasPattern(const CMemory& m, BYTE first, ULONGLONG count) {
    for (ULONGLONG i = 0; i < count; ++i)
        if (m.GetData()[i] != (BYTE)(first + i)) return false;
    return true;
}

// Records what a subclass is told through the two hooks.
class WatchedMemory : public CMemory {
public:
    struct Call {
        char what;
        void* data;
        ULONGLONG size;
    };
    std::vector<Call> calls;
    // Free has to run here: once the base destructor is reached, calls is destroyed and virtual
    // calls no longer arrive at these overrides.
    ~WatchedMemory() override { Free(); }

protected:
    void OnAllocated(void* data, ULONGLONG size) override { calls.push_back({'A', data, size}); }
    void OnFreeing(void* data, ULONGLONG size) override { calls.push_back({'F', data, size}); }
};

// A caller's allocator pair that counts what goes through it.
struct Pool {
    // Static because the allocator functions receive no context, just a size or a block. The
    // counts are therefore shared between tests and must be reset before use.
    static int allocations, frees;
    static bool refuse;
    static void* Allocate(ULONGLONG size) {
        if (refuse) return nullptr;
        ++allocations;
        void* p = HeapAlloc(GetProcessHeap(), 0, (SIZE_T)size);
        memset(p, 0xCD, (size_t)size); // dirty, so that the buffer's zero fill shows
        return p;
    }
    static void Release(void* p) {
        ++frees;
        HeapFree(GetProcessHeap(), 0, p);
    }
    static void Reset() { allocations = frees = 0, refuse = false; }
};
int Pool::allocations, Pool::frees;
bool Pool::refuse;

class Memory : public testing::Test {
protected:
    void SetUp() override { Pool::Reset(); }
};

TEST_F(Memory, EachAllocationLandsInItsModeZeroFilled) {
    const ULONGLONG page = PageSize();
    // Page mode rounds up to whole pages: with 4096-byte pages, 1 gives 4096 and 4097 gives 8192.
    // Array and heap requests of up to 128 bytes land in the inline buffer, and an inline request
    // of 200 falls back to an array.
    struct Case {
        const char* what;
        LONG mode; // asked through Allocate
        ULONGLONG size;
        LONG expectedMode;
        ULONGLONG expectedSize; // 0: at least the request
    } cases[] = {
        {"array at the inline limit", CMemory::ModeNew, 128, CMemory::ModeInline, 128},
        {"array above it", CMemory::ModeNew, 129, CMemory::ModeNew, 129},
        {"empty array", CMemory::ModeNew, 0, CMemory::ModeInline, 0},
        {"small heap block", CMemory::ModeHeap, 100, CMemory::ModeInline, 100},
        {"heap block", CMemory::ModeHeap, 200, CMemory::ModeHeap, 0},
        {"one byte of pages", CMemory::ModeVirtual, 1, CMemory::ModeVirtual, page},
        {"a page and a bit", CMemory::ModeVirtual, page + 1, CMemory::ModeVirtual, 2 * page},
        {"inline", CMemory::ModeInline, 64, CMemory::ModeInline, 64},
        {"inline too large", CMemory::ModeInline, 200, CMemory::ModeNew, 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CMemory m;
        // Dirty the inline buffer first: a later small block must come back clean.
        ASSERT_NE(nullptr, m.Allocate(CMemory::ModeInline, 128));
        memset(m.GetData(), 0xEE, 128);

        void* data = m.Allocate(c.mode, c.size);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(data, (void*)m.GetData());
        EXPECT_EQ(c.expectedMode, m.GetMode());
        if (c.expectedSize)
            EXPECT_EQ(c.expectedSize, m.GetSize());
        else
            EXPECT_GE(m.GetSize(), c.size);
        EXPECT_TRUE(AllBytes(m, 0));
        m.Free();
        EXPECT_EQ(CMemory::ModeEmpty, m.GetMode());
        EXPECT_EQ(0u, m.GetSize());
        EXPECT_EQ(nullptr, m.GetData());
    }
}

// A mode that allocates nothing is bad input: refused, and the held block stays.
TEST_F(Memory, ModesWithoutAnAllocationAreRefused) {
    const BYTE bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (LONG mode : std::initializer_list<LONG>{CMemory::ModeEmpty, CMemory::ModeAttached, 7L, -1L}) {
        SCOPED_TRACE(mode);
        CMemory m;
        // 500 is above the inline limit, so this is a real array block. The same pointer, mode,
        // size and pattern afterwards show that a bad mode is rejected before anything is freed.
        void* block = m.AllocateNew(500);
        Fill(m, 4);
        EXPECT_EQ(nullptr, m.Allocate(mode, 10));
        EXPECT_FALSE(m.Set(mode, bytes, sizeof bytes));
        EXPECT_EQ(block, (void*)m.GetData());
        EXPECT_EQ(CMemory::ModeNew, m.GetMode());
        EXPECT_EQ(500u, m.GetSize());
        EXPECT_TRUE(HasPattern(m, 4, 500));
    }
}

TEST_F(Memory, OutOfMemoryLeavesTheBufferEmptyAndTracesTheCatch) {
    struct Events {
        std::vector<std::wstring> names;
        static void WINAPI Sink(void* ctx, const GUID* guid, USHORT number, UCHAR, ULONG, ULONG count,
                                const void* const* data, const ULONG*) {
            // The exception trace of the catch protocol.
            const GUID exception = {0x8b7232b2, 0x99ae, 0xd419, {0x9d, 0xc7, 0x6a, 0x05, 0x13, 0xc3, 0x48, 0x8e}};
            // The sink may be told of other events as well, so it keeps those with this id, number
            // and count; the first data item is read as the exception's name.
            if (IsEqualGUID(*guid, exception) && number == 12 && count == 2)
                static_cast<Events*>(ctx)->names.push_back(static_cast<const wchar_t*>(data[0]));
        }
    } events;
    // The sink holds a pointer to the local events, so it must be removed before the test returns.
    // No ASSERT may stand in between: a failed one returns at once and would leave the pointer
    // behind.
    dvLib::SetTraceSink(&Events::Sink, &events, 5, 0xFFFFFFFF);
    const ULONGLONG huge = 1ULL << 62;
    CMemory m;
    for (LONG mode : std::initializer_list<LONG>{CMemory::ModeNew, CMemory::ModeHeap, CMemory::ModeVirtual}) {
        SCOPED_TRACE(mode);
        // Starts with a held block to show that an accepted mode gives it up: after the failure
        // nothing is left, unlike after a refused mode.
        m.AllocateNew(300);
        EXPECT_EQ(nullptr, m.Allocate(mode, huge));
        EXPECT_EQ(CMemory::ModeEmpty, m.GetMode());
        EXPECT_EQ(0u, m.GetSize());
    }
    dvLib::SetTraceSink(nullptr, nullptr, 0, 0);
    // Only the array form throws; it is caught and recorded as std::bad_alloc.
    ASSERT_EQ(1u, events.names.size());
    EXPECT_EQ(L"std::bad_alloc", events.names[0]);
}

TEST_F(Memory, HooksSeeBlocksComeAndGo) {
    WatchedMemory m;
    void* big = m.AllocateNew(300);
    m.AllocateNew(50); // inline through the array road: no allocator, so no hook
    void* small = m.GetData();
    m.Allocate(CMemory::ModeInline, 20); // the inline mode itself reports
    BYTE outside[16];
    m.Attach(outside, sizeof outside); // frees the inline block
    m.Free();                          // an attached block is not ours: no hook

    // The leading F with null and 0 is the first allocation releasing an empty buffer: the hook is
    // called even then. The 300 block is freed without a following A, since the 50 bytes went
    // inline, and small appears with 50 and then 20 because the inline buffer keeps its address.
    const std::vector<WatchedMemory::Call> expected = {
        {'F', nullptr, 0},  {'A', big, 300}, {'F', big, 300},   {'F', small, 50},
        {'A', small, 20},   {'F', small, 20},
    };
    ASSERT_EQ(expected.size(), m.calls.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(expected[i].what, m.calls[i].what);
        EXPECT_EQ(expected[i].data, m.calls[i].data);
        EXPECT_EQ(expected[i].size, m.calls[i].size);
    }
}

TEST_F(Memory, ShrinkingAnArrayBlockIntoTheInlineBufferReportsItOnce) {
    WatchedMemory m;
    void* big = m.AllocateNew(300);
    // Drops the records of the set-up, leaving the two of the resize. Unlike AllocateNew, which
    // puts 50 bytes inline without an A, Reallocate does report the inline block.
    m.calls.clear();
    void* small = m.Reallocate(100);
    ASSERT_EQ(CMemory::ModeInline, m.GetMode());
    ASSERT_EQ(2u, m.calls.size());
    EXPECT_EQ('F', m.calls[0].what);
    EXPECT_EQ(big, m.calls[0].data);
    EXPECT_EQ('A', m.calls[1].what);
    EXPECT_EQ(small, m.calls[1].data);
    EXPECT_EQ(100u, m.calls[1].size);
}

TEST_F(Memory, CallbackBlocksGoBackToTheirAllocator) {
    CMemory m;
    EXPECT_EQ(nullptr, m.AllocateCallback(64)); // no allocator yet
    EXPECT_FALSE(m.SetAllocator(&Pool::Allocate, nullptr));
    EXPECT_FALSE(m.SetAllocator(nullptr, &Pool::Release));
    ASSERT_TRUE(m.SetAllocator(&Pool::Allocate, &Pool::Release));

    ASSERT_NE(nullptr, m.AllocateCallback(64));
    EXPECT_EQ(CMemory::ModeCallback, m.GetMode());
    EXPECT_EQ(64u, m.GetSize());
    EXPECT_TRUE(AllBytes(m, 0));
    // While it holds a callback block the pair cannot change.
    EXPECT_FALSE(m.SetAllocator(&Pool::Allocate, &Pool::Release));
    m.Free();
    EXPECT_EQ(1, Pool::allocations);
    EXPECT_EQ(1, Pool::frees);

    // The pair stays for later blocks; a refusal leaves the buffer empty.
    Pool::refuse = true;
    EXPECT_EQ(nullptr, m.AllocateCallback(64));
    EXPECT_EQ(CMemory::ModeEmpty, m.GetMode());
    Pool::refuse = false;
    // Callback mode has no inline shortcut: even 10 bytes go to the pair, and the refused
    // SetAllocator that follows shows that such a block is held.
    ASSERT_NE(nullptr, m.Allocate(CMemory::ModeCallback, 10));
    EXPECT_TRUE(m.SetAllocator(&Pool::Allocate, &Pool::Release) == FALSE);
}

TEST_F(Memory, ReallocateKeepsTheLeadingBytes) {
    const ULONGLONG page = PageSize();
    struct Case {
        const char* what;
        LONG mode;
        ULONGLONG from, to;
        LONG expectedMode; // -1: same as before
        ULONGLONG expectedSize; // 0: at least `to`
        bool sameBlock;
    } cases[] = {
        {"inline grows inline", CMemory::ModeInline, 50, 100, CMemory::ModeInline, 100, true},
        {"inline grows past the limit", CMemory::ModeInline, 100, 300, CMemory::ModeNew, 300, false},
        {"inline shrinks", CMemory::ModeInline, 100, 10, CMemory::ModeInline, 10, true},
        {"array grows", CMemory::ModeNew, 300, 600, CMemory::ModeNew, 600, false},
        {"array shrinks to inline", CMemory::ModeNew, 300, 100, CMemory::ModeInline, 100, false},
        {"heap grows", CMemory::ModeHeap, 200, 1000, CMemory::ModeHeap, 0, false},
        {"heap shrinks to inline", CMemory::ModeHeap, 200, 100, CMemory::ModeInline, 100, false},
        {"pages within one page", CMemory::ModeVirtual, 1, 10, CMemory::ModeVirtual, page, true},
        {"pages grow", CMemory::ModeVirtual, 1, page + 1, CMemory::ModeVirtual, 2 * page, false},
        {"callback block grows", CMemory::ModeCallback, 200, 400, CMemory::ModeCallback, 400, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Pool::Reset();
        CMemory m;
        ASSERT_TRUE(m.SetAllocator(&Pool::Allocate, &Pool::Release));
        ASSERT_NE(nullptr, m.Allocate(c.mode, c.from));
        // Taken from the buffer, not from the table: a request for 1 byte of pages yields 4096
        // where pages have that size, and Fill writes them all.
        const ULONGLONG oldSize = m.GetSize();
        Fill(m, 1);
        BYTE* old = m.GetData();

        void* data = m.Reallocate(c.to);
        ASSERT_NE(nullptr, data);
        EXPECT_EQ(data, (void*)m.GetData());
        EXPECT_EQ(c.expectedMode, m.GetMode());
        if (c.expectedSize)
            EXPECT_EQ(c.expectedSize, m.GetSize());
        else
            EXPECT_GE(m.GetSize(), c.to);
        if (c.sameBlock) {
            EXPECT_EQ(old, m.GetData());
        }
        // The smaller of old size and new request survives: 300 to 600 keeps 300 and zeroes bytes
        // 300 to 599, while 300 to 100 keeps 100.
        const ULONGLONG kept = oldSize < c.to ? oldSize : c.to;
        EXPECT_TRUE(HasPattern(m, 1, kept < m.GetSize() ? kept : m.GetSize()));
        if (m.GetSize() > oldSize) {
            EXPECT_TRUE(AllBytes(m, 0, oldSize)) << "the grown tail is zero";
        }
        if (c.mode == CMemory::ModeCallback) {
            // The resize takes a second block from the pair and returns the first; the second is
            // still held, so its free is not counted yet.
            EXPECT_EQ(2, Pool::allocations);
            EXPECT_EQ(1, Pool::frees);
        }
    }
}

TEST_F(Memory, ReallocateRefusesWhatItCannotResize) {
    CMemory empty;
    EXPECT_EQ(nullptr, empty.Reallocate(10));

    BYTE outside[32] = {7};
    CMemory attached;
    attached.Attach(outside, sizeof outside);
    EXPECT_EQ(nullptr, attached.Reallocate(64));
    EXPECT_EQ(CMemory::ModeAttached, attached.GetMode());
    EXPECT_EQ(outside, attached.GetData());

    // The same size is a no-op.
    CMemory m;
    void* data = m.AllocateNew(300);
    EXPECT_EQ(data, m.Reallocate(300));

    // A failed resize keeps the old block as it was.
    for (LONG mode : std::initializer_list<LONG>{CMemory::ModeNew, CMemory::ModeHeap, CMemory::ModeInline, CMemory::ModeVirtual}) {
        SCOPED_TRACE(mode);
        CMemory b;
        // 100 for the inline mode, because 300 would fall back to an array and the mode check
        // below would fail.
        ASSERT_NE(nullptr, b.Allocate(mode, mode == CMemory::ModeInline ? 100 : 300));
        Fill(b, 9);
        BYTE* old = b.GetData();
        const ULONGLONG size = b.GetSize();
        // Here a failure must cost nothing, in contrast to Allocate: the old block has to stay
        // until the new one exists.
        EXPECT_EQ(nullptr, b.Reallocate(1ULL << 62));
        EXPECT_EQ(mode, b.GetMode());
        EXPECT_EQ(old, b.GetData());
        EXPECT_EQ(size, b.GetSize());
        EXPECT_TRUE(HasPattern(b, 9, size));
    }
}

TEST_F(Memory, CopiesAreEqualAndIndependent) {
    for (LONG mode : std::initializer_list<LONG>{CMemory::ModeNew, CMemory::ModeHeap, CMemory::ModeVirtual, CMemory::ModeInline,
                      CMemory::ModeCallback}) {
        SCOPED_TRACE(mode);
        CMemory a;
        ASSERT_TRUE(a.SetAllocator(&Pool::Allocate, &Pool::Release));
        // 300 bytes do not fit inline, so the ModeInline round works on an array block.
        ASSERT_NE(nullptr, a.Allocate(mode, 300));
        Fill(a, 3);

        // Equality includes the mode, so in the callback round the copy must take the allocator
        // along to pass the next check.
        CMemory b(a);
        EXPECT_TRUE(b == a);
        EXPECT_FALSE(b != a);
        EXPECT_NE(a.GetData(), b.GetData());
        b.GetData()[0] ^= 0xFF;
        EXPECT_TRUE(b != a);

        CMemory c;
        c = a;
        c = c; // self-assignment keeps the bytes
        EXPECT_TRUE(c == a);
        EXPECT_TRUE(c.Copy(c));
        EXPECT_TRUE(c == a);
    }
    // The buffers of the loop are destroyed by now, so a difference would mean a callback block
    // that leaked or was freed twice.
    EXPECT_EQ(Pool::allocations, Pool::frees);
}

TEST_F(Memory, EqualityNeedsTheSameMode) {
    CMemory a, b;
    const char text[] = "same bytes";
    ASSERT_TRUE(a.Set(CMemory::ModeInline, text, sizeof text));
    ASSERT_TRUE(b.Set(CMemory::ModeCallback, text, sizeof text) == FALSE); // no allocator
    ASSERT_TRUE(b.SetAllocator(&Pool::Allocate, &Pool::Release));
    ASSERT_TRUE(b.Set(CMemory::ModeCallback, text, sizeof text));
    EXPECT_EQ(0, memcmp(a.GetData(), b.GetData(), sizeof text));
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(CMemory() == CMemory());
}

TEST_F(Memory, CopyOfAnAttachedBlockFailsAndLeavesThisEmpty) {
    BYTE outside[40] = {1, 2, 3};
    CMemory attached;
    attached.Attach(outside, sizeof outside);
    CMemory m;
    m.AllocateNew(500);
    // Copy gives up its own block even though it fails: the 500 bytes are gone, so a caller cannot
    // fall back on them.
    EXPECT_FALSE(m.Copy(attached));
    EXPECT_EQ(CMemory::ModeEmpty, m.GetMode());
    EXPECT_EQ(nullptr, m.GetData());
}

TEST_F(Memory, SetChecksItsInputAndMayCopyFromItself) {
    CMemory m;
    const BYTE bytes[4] = {1, 2, 3, 4};
    EXPECT_FALSE(m.Set(CMemory::ModeNew, nullptr, 4));
    EXPECT_FALSE(m.Set(CMemory::ModeNew, bytes, 0));
    EXPECT_FALSE(m.Set(CMemory::ModeAttached, bytes, 4));

    // The source may lie inside the block being replaced.
    for (LONG mode : std::initializer_list<LONG>{CMemory::ModeNew, CMemory::ModeHeap, CMemory::ModeInline}) {
        SCOPED_TRACE(mode);
        ASSERT_NE(nullptr, m.AllocateNew(1000));
        Fill(m, 0);
        // The source is bytes 500 to 799 of the block that Set replaces, so they must be copied
        // before it is freed. The pattern then starts at 244, which is 500 modulo 256. For
        // ModeInline, 300 is too large for the inline buffer.
        ASSERT_TRUE(m.Set(mode, m.GetData() + 500, 300));
        EXPECT_GE(m.GetSize(), 300u);
        EXPECT_TRUE(HasPattern(m, (BYTE)500, 300));
    }
}

TEST_F(Memory, TakeMovesBlocksAndCopiesInlineBytes) {
    // A heap block moves as it is: same pointer, nothing released.
    CMemory from, to;
    void* block = from.AllocateHeap(4000);
    Fill(from, 5);
    to.AllocateNew(50);
    EXPECT_TRUE(to.Take(from));
    EXPECT_EQ(block, (void*)to.GetData());
    EXPECT_EQ(CMemory::ModeHeap, to.GetMode());
    EXPECT_TRUE(HasPattern(to, 5, 4000));
    EXPECT_EQ(CMemory::ModeEmpty, from.GetMode());
    EXPECT_EQ(nullptr, from.GetData());

    // Inline bytes cannot move: they are copied into this object's own buffer.
    CMemory small;
    small.AllocateNew(100);
    Fill(small, 8);
    // The target still owns the heap block from above, which Take has to release; the source ends
    // empty although its bytes were copied.
    EXPECT_TRUE(to.Take(small));
    EXPECT_EQ(CMemory::ModeInline, to.GetMode());
    EXPECT_NE(small.GetData(), to.GetData());
    EXPECT_TRUE(HasPattern(to, 8, 100));
    EXPECT_EQ(0u, small.GetSize());

    // The allocator comes along with a callback block, which is freed once.
    {
        CMemory a, b;
        ASSERT_TRUE(a.SetAllocator(&Pool::Allocate, &Pool::Release));
        ASSERT_NE(nullptr, a.AllocateCallback(300));
        // b was given no allocator: it must take the pair over from a, or it could not free the
        // block when the scope ends.
        EXPECT_TRUE(b.Take(a));
        EXPECT_EQ(CMemory::ModeCallback, b.GetMode());
        EXPECT_EQ(0, Pool::frees);
        EXPECT_TRUE(b.Take(b));
        EXPECT_EQ(CMemory::ModeCallback, b.GetMode());
    }
    EXPECT_EQ(1, Pool::allocations);
    EXPECT_EQ(1, Pool::frees);
}

TEST_F(Memory, DetachHandsTheBlockToTheCaller) {
    CMemory m;
    void* block = m.AllocateHeap(1000);
    EXPECT_EQ(block, m.Detach());
    EXPECT_EQ(CMemory::ModeEmpty, m.GetMode());
    EXPECT_EQ(0u, m.GetSize());
    // HeapFree works because heap mode blocks come from the process heap; after Detach the caller
    // owns the block and the destructor of m leaves it alone.
    EXPECT_TRUE(HeapFree(GetProcessHeap(), 0, block));
}

TEST_F(Memory, HeapObjectsUseTheClassAllocators) {
    CMemory* m = new CMemory;
    ASSERT_NE(nullptr, m->AllocateVirtual(10));
    delete m;
    CMemory* many = new CMemory[4];
    // The last element owns a block, so delete[] must run the destructors up to the end of the
    // array.
    ASSERT_NE(nullptr, many[3].AllocateNew(1000));
    delete[] many;
    WatchedMemory* w = new (std::nothrow) WatchedMemory;
    ASSERT_NE(nullptr, w);
    w->AllocateNew(200);
    delete w;
}

} // namespace
