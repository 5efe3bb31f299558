// The reader/writer lock under contention with real threads: writer
// preference, writer-to-writer hand-off and a bounded stress run over both
// shared/exclusive locks. The lock's counters tell the test when a thread
// has queued, so nothing here sleeps to synchronise.
#include <gtest/gtest.h>
#include <atomic>
#include <memory>
#include <vector>
#include "dvLocks.h"
#include "threads.h"

namespace dvLib {
struct CReaderWriterLockProbe {
    explicit CReaderWriterLockProbe(CReaderWriterLock& lock) : m_lock(lock) {}
    LONG WaitingWriters() { return Read(&CReaderWriterLock::m_nWaitingWriters); }
    LONG WaitingReaders() { return Read(&CReaderWriterLock::m_nWaitingReaders); }
    LONG State() { return Read(&CReaderWriterLock::m_nState); }
    // Plays a reader that has counted itself as waiting and left the lock
    // but not yet begun its wait on the event.
    void AddWaitingReader(LONG delta) {
        CScopedLock guard(&m_lock.m_lock, INFINITE, FALSE);
        m_lock.m_nWaitingReaders += delta;
    }
    HANDLE ReadersEvent() { return m_lock.m_readersEvent.GetHandle(); }

private:
    LONG Read(LONG CReaderWriterLock::*field) {
        CScopedLock guard(&m_lock.m_lock, INFINITE, FALSE);
        return m_lock.*field;
    }
    CReaderWriterLock& m_lock;
};
} // namespace dvLib

namespace {

using namespace dvLib;
using testing_threads::Signal;
using testing_threads::Thread;
using testing_threads::WaitUntil;

const LONG kExclusive = 0x10000;

TEST(ReaderWriterLock, AWaitingWriterBlocksNewReadersAndComesFirst) {
    CReaderWriterLock lock;
    CReaderWriterLockProbe probe(lock);
    std::atomic<int> sequence{0};
    int writerAt = -1, readerAt = -1;
    Signal writerIn, writerLeave;

    ASSERT_TRUE(lock.LockShared(INFINITE, FALSE)); // the first reader
    Thread writer([&] {
        ASSERT_TRUE(lock.LockExclusive(INFINITE, FALSE));
        writerAt = sequence++;
        writerIn.Set();
        writerLeave.Wait();
        ASSERT_TRUE(lock.UnlockExclusive());
    });
    ASSERT_TRUE(WaitUntil([&] { return probe.WaitingWriters() == 1; }));
    Thread reader([&] {
        ASSERT_TRUE(lock.LockShared(INFINITE, FALSE));
        readerAt = sequence++;
        ASSERT_TRUE(lock.UnlockShared());
    });
    // The second reader queues although the lock is only held shared.
    ASSERT_TRUE(WaitUntil([&] { return probe.WaitingReaders() == 1; }));
    EXPECT_EQ(1, probe.State());
    EXPECT_EQ(0, sequence.load());

    ASSERT_TRUE(lock.UnlockShared()); // hands the lock to the writer
    ASSERT_TRUE(writerIn.Wait());
    EXPECT_EQ(kExclusive, probe.State());
    EXPECT_EQ(1, probe.WaitingReaders());
    writerLeave.Set();
    writer.Join(INFINITE);
    reader.Join(INFINITE);
    EXPECT_EQ(0, writerAt);
    EXPECT_EQ(1, readerAt);
    EXPECT_EQ(0, probe.State());
    EXPECT_EQ(0, probe.WaitingReaders());
}

TEST(ReaderWriterLock, WritersHandTheLockOnWithoutFreeingIt) {
    CReaderWriterLock lock;
    CReaderWriterLockProbe probe(lock);
    std::atomic<int> sequence{0}, inside{0};
    int readerAt = -1;
    std::atomic<LONG> stateAfterFirstUnlock{-1};
    HANDLE leave = CreateEventW(nullptr, FALSE, FALSE, nullptr); // lets one writer go at a time

    ASSERT_TRUE(lock.LockExclusive(INFINITE, FALSE));
    auto writerBody = [&] {
        ASSERT_TRUE(lock.LockExclusive(INFINITE, FALSE));
        EXPECT_EQ(0, inside++);
        int at = sequence++;
        WaitForSingleObject(leave, INFINITE);
        inside--;
        ASSERT_TRUE(lock.UnlockExclusive());
        if (at == 0) stateAfterFirstUnlock = probe.State();
    };
    Thread w1(writerBody), w2(writerBody);
    ASSERT_TRUE(WaitUntil([&] { return probe.WaitingWriters() == 2; }));
    Thread reader([&] {
        ASSERT_TRUE(lock.LockShared(INFINITE, FALSE));
        readerAt = sequence++;
        ASSERT_TRUE(lock.UnlockShared());
    });
    ASSERT_TRUE(WaitUntil([&] { return probe.WaitingReaders() == 1; }));

    ASSERT_TRUE(lock.UnlockExclusive());
    // Passed straight on: still exclusive, one writer counted out.
    EXPECT_EQ(kExclusive, probe.State());
    EXPECT_EQ(1, probe.WaitingWriters());
    ASSERT_TRUE(WaitUntil([&] { return sequence.load() == 1; }));

    SetEvent(leave); // first writer leaves, the second enters
    ASSERT_TRUE(WaitUntil([&] { return sequence.load() == 2; }));
    EXPECT_EQ(-1, readerAt) << "a reader woke while a writer waited";
    EXPECT_EQ(kExclusive, probe.State());
    // The first writer reads the state behind its unlock while the second
    // still holds the lock: let it finish reading before the second leaves.
    ASSERT_TRUE(WaitUntil([&] { return stateAfterFirstUnlock.load() != -1; }));

    SetEvent(leave);
    w1.Join(INFINITE);
    w2.Join(INFINITE);
    reader.Join(INFINITE);
    CloseHandle(leave);
    EXPECT_EQ(kExclusive, stateAfterFirstUnlock.load());
    EXPECT_EQ(2, readerAt);
    EXPECT_EQ(0, probe.State());
}

TEST(ReaderWriterLock, AReaderAboutToWaitKeepsItsWakeUp) {
    CReaderWriterLock lock;
    CReaderWriterLockProbe probe(lock);
    ASSERT_TRUE(lock.LockExclusive(INFINITE, FALSE));
    probe.AddWaitingReader(1);
    ASSERT_TRUE(lock.UnlockExclusive()); // wakes the counted reader
    // Another reader comes and goes before the counted one starts waiting.
    ASSERT_TRUE(lock.LockShared(INFINITE, FALSE));
    ASSERT_TRUE(lock.UnlockShared());
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(probe.ReadersEvent(), 0))
        << "the reader would wait for ever on a free lock";
    probe.AddWaitingReader(-1);
}

TEST(ReaderWriterLock, UnbalancedUnlocksAreRefused) {
    CReaderWriterLock lock;
    CReaderWriterLockProbe probe(lock);
    EXPECT_FALSE(lock.UnlockShared());
    EXPECT_FALSE(lock.UnlockExclusive());
    ASSERT_TRUE(lock.LockShared(5000, TRUE)); // a timeout is only warned about
    EXPECT_FALSE(lock.UnlockExclusive());
    EXPECT_TRUE(lock.UnlockShared());
    ASSERT_TRUE(lock.LockExclusive(5000, TRUE));
    EXPECT_FALSE(lock.UnlockShared());
    EXPECT_TRUE(lock.UnlockExclusive());
    EXPECT_EQ(0, probe.State());
}

// Readers and writers on many threads for a bounded time: never a writer
// with anyone else inside, and every thread gets through to the end.
void Stress(CLockable& lock) {
    std::atomic<int> readers{0}, writers{0}, violations{0};
    std::atomic<long> reads{0}, writes{0};
    std::atomic<bool> stop{false};
    Signal go;
    auto reader = [&](BOOL pump) {
        go.Wait();
        while (!stop) {
            if (!lock.LockShared(INFINITE, pump)) {
                ++violations;
                return;
            }
            ++readers;
            if (writers.load() != 0) ++violations;
            for (volatile int spin = 0; spin < 200; spin = spin + 1) {}
            --readers;
            ++reads;
            lock.UnlockShared();
        }
    };
    auto writer = [&](BOOL pump) {
        go.Wait();
        while (!stop) {
            if (!lock.LockExclusive(INFINITE, pump)) {
                ++violations;
                return;
            }
            if (writers++ != 0 || readers.load() != 0) ++violations;
            for (volatile int spin = 0; spin < 200; spin = spin + 1) {}
            if (readers.load() != 0) ++violations;
            --writers;
            ++writes;
            lock.UnlockExclusive();
        }
    };
    std::vector<std::unique_ptr<Thread>> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back(new Thread([&, i] { reader(i % 2); }));
    for (int i = 0; i < 4; ++i) threads.emplace_back(new Thread([&, i] { writer(i % 2); }));
    go.Set();
    Sleep(1500); // the run's length, not a synchronisation
    stop = true;
    for (auto& t : threads) ASSERT_EQ(WAIT_OBJECT_0, t->Join(20000)) << "a thread never got through";
    EXPECT_EQ(0, violations.load());
    EXPECT_GT(reads.load(), 0);
    EXPECT_GT(writes.load(), 0);
    // Free again for both kinds.
    EXPECT_TRUE(lock.LockExclusive(INFINITE, FALSE));
    EXPECT_TRUE(lock.UnlockExclusive());
}

TEST(LockStress, ReaderWriterLock) {
    CReaderWriterLock lock;
    Stress(lock);
    CReaderWriterLockProbe probe(lock);
    EXPECT_EQ(0, probe.State());
    EXPECT_EQ(0, probe.WaitingReaders());
    EXPECT_EQ(0, probe.WaitingWriters());
}

TEST(LockStress, SharedGroupLock) {
    CSharedGroupLock lock;
    Stress(lock);
}

} // namespace
