// One key value collection shared by eight threads for about two seconds:
// seven writers, each on a key range of its own, set numbers and texts,
// remove and walk keys; one reader saves the dictionary, loads every save
// into another one and clones it. Every save must load back with keys in
// order, and at the end each key holds what its writer wrote last. Two
// lists, and two dictionaries, copied into each other from two threads at
// once. A watchdog ends the process if a run deadlocks.
#include <gtest/gtest.h>
#include <map>
#include <memory>
#include <string>
#include "dvKeyValueCollection.h"
#include "stream_support.h"
#include "threads.h"
#include "value_collections.h"

using namespace dvLib;
using namespace testing_support;
using testing_threads::Thread;

namespace {

const int kWriters = 7;
const ULONGLONG kKeysPerWriter = 50;
const DWORD kRunMs = 2000;

// What a writer wrote last under a key: a number, or a text when negative
// numbers are not enough to tell them apart.
struct Last {
    bool text = false;
    long number = 0;
    bool present = false;
};

TEST(ValueCollectionStress, WritersReaderAndClonesOnOneDictionary) {
    testing_threads::Watchdog watchdog(60000);
    KeyDictionary dictionary;
    volatile LONG stop = 0, failures = 0, saves = 0;
    std::map<ULONGLONG, Last> last[kWriters];
    const DWORD start = GetTickCount();

    auto writer = [&](int w) {
        ULONGLONG walked = 0;
        for (long round = 0; !stop; ++round) {
            const ULONGLONG key = w * 1000 + (ULONGLONG)(round * 7) % kKeysPerWriter;
            Last& mine = last[w][key];
            bool done = true;
            switch (round % 5) {
            case 0:
            case 1:
                done = dictionary->SetInt32(key, round);
                mine = {false, round, true};
                break;
            case 2:
                done = dictionary->SetStringW(key, std::to_wstring(round).c_str());
                mine = {true, round, true};
                break;
            case 3:
                done = dictionary->Remove(key) == mine.present;
                mine.present = false;
                break;
            default: {
                // Positions shift under the walk as others write: a key
                // found must exist or have been removed since; either way
                // the call must answer.
                const ULONGLONG count = dictionary->GetCount();
                ULONGLONG found = 0;
                if (count && dictionary->GetKeyAt(walked++ % count, &found) && found % 1000 >= kKeysPerWriter)
                    done = false;
                break;
            }
            }
            if (!done) InterlockedIncrement(&failures);
        }
    };

    auto reader = [&] {
        KeyDictionary loaded;
        while (!stop) {
            const std::string saved = SavedBytes(dictionary);
            if (saved == "<failed>" || !LoadBytes(loaded, saved) || SavedBytes(loaded) != saved)
                InterlockedIncrement(&failures);
            ULONGLONG previous = 0;
            for (ULONGLONG i = 0; i < loaded->GetCount(); ++i) {
                ULONGLONG key = 0;
                if (!loaded->GetKeyAt(i, &key) || (i && key <= previous)) InterlockedIncrement(&failures);
                previous = key;
            }
            IBase* copy = nullptr;
            if (!dictionary.cloneable()->Clone(&copy)) InterlockedIncrement(&failures);
            if (copy) copy->Release();
            InterlockedIncrement(&saves);
        }
    };

    {
        std::unique_ptr<Thread> threads[kWriters + 1];
        for (int w = 0; w < kWriters; ++w) threads[w].reset(new Thread([&, w] { writer(w); }));
        threads[kWriters].reset(new Thread(reader));
        while (GetTickCount() - start < kRunMs) Sleep(20);
        InterlockedExchange(&stop, 1);
    }

    EXPECT_EQ(0, failures);
    EXPECT_GT(saves, 0);
    ULONGLONG expectedCount = 0;
    for (int w = 0; w < kWriters; ++w) {
        for (const auto& entry : last[w]) {
            SCOPED_TRACE(entry.first);
            const Last& wrote = entry.second;
            ASSERT_EQ(wrote.present, dictionary->Exists(entry.first));
            if (!wrote.present) continue;
            ++expectedCount;
            if (wrote.text) {
                wchar_t text[16] = {};
                ASSERT_TRUE(dictionary->GetStringW(entry.first, text, sizeof text));
                EXPECT_EQ(std::to_wstring(wrote.number), text);
            } else {
                long number = 0;
                ASSERT_TRUE(dictionary->GetInt32(entry.first, &number));
                EXPECT_EQ(wrote.number, number);
            }
        }
    }
    EXPECT_EQ(expectedCount, dictionary->GetCount());
}

// Each copy reads the other collection under that one's lock alone, so
// neither thread holds its own lock while it waits for the other's: a
// bounded number of rounds ends, and every round copies every item.
template <class Collection> void CopyIntoEachOther(Collection& a, Collection& b, ULONGLONG count) {
    const int kRounds = 3000;
    testing_threads::Watchdog watchdog(30000);
    testing_threads::Signal go;
    volatile LONG failures = 0;
    auto copies = [&](Collection& target, Collection& source) {
        if (!go.Wait()) InterlockedIncrement(&failures);
        for (int i = 0; i < kRounds; ++i)
            if (!target.cloneable()->CopyFrom(source)) InterlockedIncrement(&failures);
    };
    {
        Thread one([&] { copies(a, b); });
        Thread two([&] { copies(b, a); });
        go.Set();
    }
    EXPECT_EQ(0, failures);
    EXPECT_EQ(count, a->GetCount());
    EXPECT_EQ(count, b->GetCount());
    for (ULONGLONG i = 0; i < count; ++i) {
        long x = -1, y = -1;
        ASSERT_TRUE(a->GetInt32(i, &x));
        ASSERT_TRUE(b->GetInt32(i, &y));
        // Every value is one of the two that position started with.
        EXPECT_TRUE(x == (long)i || x == (long)(1000 + i)) << x;
        EXPECT_TRUE(y == (long)i || y == (long)(1000 + i)) << y;
    }
}

TEST(ValueCollectionStress, TwoListsCopiedIntoEachOther) {
    const ULONGLONG kItems = 50;
    IndexList a, b;
    for (ULONGLONG i = 0; i < kItems; ++i) {
        ASSERT_TRUE(a->AddInt32((long)i));
        ASSERT_TRUE(b->AddInt32((long)(1000 + i)));
    }
    CopyIntoEachOther(a, b, kItems);
}

TEST(ValueCollectionStress, TwoDictionariesCopiedIntoEachOther) {
    const ULONGLONG kEntries = 50;
    KeyDictionary a, b;
    for (ULONGLONG key = 0; key < kEntries; ++key) {
        ASSERT_TRUE(a->SetInt32(key, (long)key));
        ASSERT_TRUE(b->SetInt32(key, (long)(1000 + key)));
    }
    CopyIntoEachOther(a, b, kEntries);
}

// A copy of a collection that another thread keeps changing is one state
// that collection held. The source holds 200 consecutive numbers; a second
// thread rotates it (removes the first, adds the next), so every state it
// passes through is a run of consecutive numbers, 199 or 200 long. Each of
// 2,000 copies must answer true and be such a run.
template <class Collection, class Rotate, class Check>
void CopiesOfARotatingSource(Collection& source, Rotate rotate, Check isState) {
    const int kCopies = 2000;
    testing_threads::Watchdog watchdog(60000);
    volatile LONG stop = 0;
    int failed = 0, torn = 0;
    {
        Thread rotator([&] {
            for (long next = 200; !stop; ++next) rotate(next);
        });
        for (int i = 0; i < kCopies; ++i) {
            Collection target;
            // The target's own items go only when the copy succeeds.
            if (!target.cloneable()->CopyFrom(source)) {
                ++failed;
                continue;
            }
            if (!isState(target)) ++torn;
        }
        InterlockedExchange(&stop, 1);
    }
    EXPECT_EQ(0, failed) << "copies that answered false";
    EXPECT_EQ(0, torn) << "copies the source never was";
}

TEST(ValueCollectionStress, CopiesOfARotatingListAreStatesOfIt) {
    IndexList source;
    for (long i = 0; i < 200; ++i) ASSERT_TRUE(source->AddInt32(i));
    CopiesOfARotatingSource(
        source,
        [&](long next) {
            source->Remove(0);
            source->AddInt32(next);
        },
        [](IndexList& copy) {
            const ULONGLONG count = copy->GetCount();
            if (count != 199 && count != 200) return false;
            long first = -1, value = -1;
            if (!copy->GetInt32(0, &first)) return false;
            for (ULONGLONG i = 1; i < count; ++i)
                if (!copy->GetInt32(i, &value) || value != first + (long)i) return false;
            return true;
        });
}

TEST(ValueCollectionStress, CopiesOfARotatingDictionaryAreStatesOfIt) {
    KeyDictionary source;
    for (long i = 0; i < 200; ++i) ASSERT_TRUE(source->SetInt32(i, i));
    CopiesOfARotatingSource(
        source,
        [&](long next) {
            source->Remove(next - 200);
            source->SetInt32(next, next);
        },
        [](KeyDictionary& copy) {
            const ULONGLONG count = copy->GetCount();
            if (count != 199 && count != 200) return false;
            ULONGLONG first = 0, key = 0;
            if (!copy->GetKeyAt(0, &first)) return false;
            for (ULONGLONG i = 0; i < count; ++i) {
                long value = -1;
                if (!copy->GetKeyAt(i, &key) || key != first + i) return false;
                if (!copy->GetInt32(key, &value) || value != (long)key) return false;
            }
            return true;
        });
}

} // namespace
