// The completion records, targets and the I/O completion port, through the
// import library. The port is driven by PostQueuedCompletionStatus with a
// target as the key and one of its records as the OVERLAPPED, as the system
// completes a real operation; one real receive shows a failed operation.
#include <gtest/gtest.h>
#include "dvIOCompletionPort.h"
#include "threads.h"
#include <stddef.h>
#include <set>

using namespace dvLib;
using testing_threads::Signal;
using testing_threads::Thread;

namespace {

// A target that counts what the port hands it and the records it deletes;
// its handler releases each record unless told to keep them.
class CountingTarget : public CIOCompletionTarget {
public:
    ~CountingTarget() { Close(INFINITE); }
    HANDLE GetHandle() override { return handle; }
    void OnCompletion(CIOCompletionRecord* record) override {
        InterlockedIncrement(&completions);
        seen = {record->m_bSuccess, record->m_nBytesTransferred, record->m_dwError};
        if (!keep) ReleaseRecord(record);
        if (done) SetEvent(done);
    }
    void DeleteRecord(CIOCompletionRecord* record) override {
        ++deleted;
        CIOCompletionTarget::DeleteRecord(record);
    }
    CIOCompletionRecord* CreateRecord() override { return refuse ? nullptr : CIOCompletionTarget::CreateRecord(); }

    struct Seen {
        bool success;
        ULONGLONG bytes;
        DWORD error;
    };
    HANDLE handle = INVALID_HANDLE_VALUE;
    HANDLE done = nullptr;
    bool keep = false, refuse = false;
    volatile LONG completions = 0;
    int deleted = 0;
    Seen seen = {};
    size_t Records() const { return m_records.size(); }
};

} // namespace

// ---------------------------------------------------------------- record

TEST(IOCompletionRecord, OffsetsAndReset) {
    CIOCompletionRecord record;
    EXPECT_EQ(static_cast<void*>(&record), static_cast<void*>(&record.m_overlapped));
    EXPECT_FALSE(record.m_bFree);
    struct Case {
        ULONGLONG offset;
        DWORD low, high;
    } cases[] = {{0, 0, 0}, {0xFFFFFFFFull, 0xFFFFFFFF, 0}, {1ull << 32, 0, 1}, {0x123456789ABCDEF0ull, 0x9ABCDEF0, 0x12345678}};
    for (const Case& c : cases) {
        record.SetOffset(c.offset);
        EXPECT_EQ(c.low, record.m_overlapped.Offset);
        EXPECT_EQ(c.high, record.m_overlapped.OffsetHigh);
        EXPECT_EQ(c.offset, record.GetOffset());
    }
    record.m_overlapped.hEvent = reinterpret_cast<HANDLE>(1);
    record.m_bFree = true;
    record.m_bSuccess = true;
    record.m_nBytesTransferred = 5;
    record.m_dwError = 6;
    record.Reset();
    static const OVERLAPPED zero = {};
    EXPECT_EQ(0, memcmp(&zero, &record.m_overlapped, sizeof zero));
    EXPECT_FALSE(record.m_bSuccess);
    EXPECT_EQ(0u, record.m_nBytesTransferred);
    EXPECT_EQ(0u, record.m_dwError);
    EXPECT_TRUE(record.m_bFree); // the pool's business, not the operation's
}

// ---------------------------------------------------------------- target

TEST(IOCompletionTarget, RecordsAreReusedAndCounted) {
    CountingTarget target;
    EXPECT_TRUE(target.WaitForAllDone(0)); // no event yet
    EXPECT_EQ(nullptr, target.AcquireRecord()); // closed
    ASSERT_TRUE(target.Open());
    EXPECT_TRUE(target.WaitForAllDone(0));

    CIOCompletionRecord* first = target.AcquireRecord();
    CIOCompletionRecord* second = target.AcquireRecord();
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    EXPECT_NE(first, second);
    EXPECT_FALSE(first->m_bFree);
    EXPECT_EQ(2u, target.GetPendingCount());
    EXPECT_FALSE(target.WaitForAllDone(0));

    first->m_bSuccess = true;
    first->m_nBytesTransferred = 9;
    target.ReleaseRecord(first);
    EXPECT_TRUE(first->m_bFree);
    EXPECT_FALSE(first->m_bSuccess); // reset on the way back
    EXPECT_EQ(1u, target.GetPendingCount());
    EXPECT_FALSE(target.WaitForAllDone(0));
    // The released record comes back before a new one is made.
    EXPECT_EQ(first, target.AcquireRecord());
    EXPECT_EQ(2u, target.Records());

    // A second release of one record counts nothing.
    target.ReleaseRecord(first);
    target.ReleaseRecord(first);
    target.ReleaseRecord(nullptr);
    EXPECT_EQ(1u, target.GetPendingCount());
    target.ReleaseRecord(second);
    EXPECT_EQ(0u, target.GetPendingCount());
    EXPECT_TRUE(target.WaitForAllDone(0));

    EXPECT_TRUE(target.Close(0));
    EXPECT_EQ(2, target.deleted);
    EXPECT_EQ(0u, target.Records());
    EXPECT_EQ(nullptr, target.AcquireRecord());
}

TEST(IOCompletionTarget, CloseWaitsForRecordsOutAndOpenRefusesThem) {
    CountingTarget target;
    ASSERT_TRUE(target.Open());
    CIOCompletionRecord* out = target.AcquireRecord();
    ASSERT_NE(nullptr, out);

    EXPECT_FALSE(target.Close(0));
    EXPECT_EQ(0, target.deleted);
    EXPECT_EQ(nullptr, target.AcquireRecord()); // closed all the same
    // Opening now would let a later Close free the record still out.
    EXPECT_FALSE(target.Open());
    EXPECT_EQ(nullptr, target.AcquireRecord());
    EXPECT_EQ(1u, target.GetPendingCount());

    // Close waits without the target lock, so the release gets through.
    Thread releaser([&] {
        Sleep(50);
        target.ReleaseRecord(out);
    });
    EXPECT_TRUE(target.Close(10000));
    EXPECT_EQ(1, target.deleted);
    EXPECT_TRUE(target.Open());
    out = target.AcquireRecord();
    EXPECT_NE(nullptr, out);
    EXPECT_FALSE(target.Close(0));
    target.ReleaseRecord(out);
    EXPECT_TRUE(target.Close(0));
}

TEST(IOCompletionTarget, AcquireSkipsRecordsInUseAndSurvivesNoMemory) {
    CountingTarget target;
    ASSERT_TRUE(target.Open());
    CIOCompletionRecord* record = target.AcquireRecord();
    target.ReleaseRecord(record);
    // Another thread works on the free record: it is passed over, not waited for.
    Signal locked, unlock;
    Thread holder([&] {
        record->m_lock.Lock();
        locked.Set();
        unlock.Wait();
        record->m_lock.Unlock();
    });
    ASSERT_TRUE(locked.Wait());
    CIOCompletionRecord* other = target.AcquireRecord();
    EXPECT_NE(record, other);
    unlock.Set();
    holder.Join(INFINITE);
    EXPECT_EQ(record, target.AcquireRecord());
    EXPECT_EQ(2u, target.GetPendingCount());

    target.refuse = true;
    EXPECT_EQ(nullptr, target.AcquireRecord());
    EXPECT_EQ(2u, target.GetPendingCount());
    target.ReleaseRecord(record);
    target.ReleaseRecord(other);
}
