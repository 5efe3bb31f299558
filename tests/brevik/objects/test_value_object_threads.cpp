// The string and memory objects shared between threads: four threads set,
// read, save, clone and cross-copy two strings and two memory objects at
// once (half of them copying the first object into the second, half the
// second into the first). None may crash or wait for ever, and every saved
// stream must load as one of the values written.
#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>
#include "dvMemoryImpl.h"
#include "dvStringImpl.h"
#include "lifetime_support.h"
#include "stream_support.h"
#include "threads.h"

using namespace dvLib;
using testing_support::Bytes;
using testing_threads::Thread;

namespace {

const int kThreads = 4;
// Four threads give two for each copy direction, and the run ends after 4 * 1500 = 6000 counted
// rounds.
const int kRounds = 1500;

// The value lists and sets are filled before the threads start and only read afterwards, so they
// need no lock. During the run only the four objects and the two interlocked counters change.
struct Shared {
    // The test body sets these pointers before the threads start and releases them after the run;
    // the workers borrow them.
    CStringImpl* strings[2] = {};
    CMemoryImpl* blobs[2] = {};
    std::vector<std::wstring> wideTexts, ansiTexts;
    std::vector<std::string> blobValues;
    std::set<std::wstring> texts;  // every text written, as wide text
    std::set<std::string> bytes;   // every blob written
    volatile LONG failures = 0;
    volatile LONG rounds = 0;
};

void Fail(Shared& shared) { InterlockedIncrement(&shared.failures); }

// Saves an object, loads the bytes into a new one of its class and answers
// the loaded value.
bool SavedText(CStringImpl* text, std::wstring& value) {
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    // Saving leaves the stream position behind the written bytes, so it must go back to 0 before
    // the load.
    if (!text->Save(stream.Get()) || !stream->SetPosition(0)) return false;
    CObjectPtr<CStringImpl> loaded(CStringImpl::Create());
    if (!loaded->Load(stream.Get())) return false;
    value = loaded->GetStringW();
    return true;
}

bool SavedBlob(CMemoryImpl* blob, std::string& value) {
    CObjectPtr<ISerializable> serializable;
    serializable.QueryFrom(static_cast<IMemory*>(blob), IID_ISerializable);
    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    if (!serializable->Save(stream.Get()) || !stream->SetPosition(0)) return false;
    CObjectPtr<CMemoryImpl> loaded(CMemoryImpl::Create());
    CObjectPtr<ISerializable> target;
    target.QueryFrom(static_cast<IMemory*>(loaded.Get()), IID_ISerializable);
    if (!target->Load(stream.Get())) return false;
    const void* data = loaded->GetPointer();
    // A null pointer must not reach the string constructor. The explicit size keeps blobs that
    // contain zero bytes whole.
    value = data ? std::string(static_cast<const char*>(data), (size_t)loaded->GetSize()) : std::string();
    return true;
}

// Threads 0 and 2 copy the second object into the first, threads 1 and 3 the first into the
// second, so opposite copies can overlap.
void Work(Shared& shared, int thread) {
    const int to = thread % 2, from = 1 - to;
    ULONG seed = 0x9E3779B9u * (thread + 1);
    for (int round = 0; round < kRounds; ++round) {
        seed = seed * 1664525u + 1013904223u;
        // Multiplier and increment are both odd, so the lowest bit of the seed simply flips every
        // round. Dropping the low 8 bits keeps that pattern out of the choices.
        const ULONG pick = seed >> 8;
        CStringImpl* text = shared.strings[pick & 1];
        CMemoryImpl* blob = shared.blobs[pick & 1];
        // One pick decides everything: bit 0 the object, the bits above it the action, those from
        // bit 4 the value. A pick of 43 takes the second string, action 21 % 7 = 0 and wide text 2
        // % 4 = 2, the 200 letters.
        switch ((pick >> 1) % 7) {
        case 0: {
            const std::wstring& w = shared.wideTexts[(pick >> 4) % shared.wideTexts.size()];
            if (!text->SetStringW(w.c_str())) Fail(shared);
            break;
        }
        case 1: {
            const std::wstring& a = shared.ansiTexts[(pick >> 4) % shared.ansiTexts.size()];
            if (!text->SetStringA(CStringA(a.c_str()).GetString())) Fail(shared);
            break;
        }
        case 2: {
            const std::string& b = shared.blobValues[(pick >> 4) % shared.blobValues.size()];
            blob->Assign(b.data(), b.size());
            break;
        }
        case 3:
            if (!shared.strings[to]->CopyFrom(static_cast<IString*>(shared.strings[from]))) Fail(shared);
            break;
        case 4:
            // An empty source is refused: that is the memory object's answer.
            shared.blobs[to]->CopyFrom(static_cast<IMemory*>(shared.blobs[from]));
            break;
        case 5: {
            std::wstring value;
            // Other threads may write at any moment, so no particular value can be expected, only
            // one from the set. A mixture of two values would not be found there.
            if (!SavedText(text, value) || !shared.texts.count(value)) Fail(shared);
            IBase* clone = nullptr;
            if (!text->Clone(&clone)) Fail(shared);
            if (clone) clone->Release();
            // The text may change between these two calls, so each is checked only against limits
            // that hold for every value.
            if (text->GetLength() < 0 || text->GetType() > eStringWide) Fail(shared);
            break;
        }
        default: {
            std::string value;
            if (!SavedBlob(blob, value) || !shared.bytes.count(value)) Fail(shared);
            // 1000 is the longest entry of blobValues; a longer one there needs a higher limit
            // here.
            if (blob->GetSize() > 1000) Fail(shared);
            break;
        }
        }
        InterlockedIncrement(&shared.rounds);
    }
}

} // namespace

TEST(ValueObjectThreads, SetReadSaveAndCrossCopy) {
    Shared shared;
    shared.wideTexts = {L"", L"alpha", std::wstring(200, L'w'), L"\u00e9t\u00e9"};
    shared.ansiTexts = {L"beta", std::wstring(150, L'a')};
    // Each blob has its own length and fill letter, so one value's length with another's content
    // matches no entry.
    shared.blobValues = {"", std::string(10, 'x'), std::string(300, 'y'), std::string(1000, 'z')};
    for (const std::wstring& t : shared.wideTexts) shared.texts.insert(t);
    for (const std::wstring& t : shared.ansiTexts) shared.texts.insert(t);
    // The starting value can be saved before any thread has written, so it counts as valid too.
    shared.texts.insert(L"start");
    for (const std::string& b : shared.blobValues) shared.bytes.insert(b);
    shared.bytes.insert("start");
    for (int i = 0; i < 2; ++i) {
        shared.strings[i] = CStringImpl::CreateW(L"start");
        shared.blobs[i] = CMemoryImpl::Create();
        shared.blobs[i]->Assign("start", 5);
    }

    lifetime_support::MustFinishWithin(30000, [&] {
        std::vector<std::unique_ptr<Thread>> threads;
        for (int t = 0; t < kThreads; ++t) threads.emplace_back(new Thread([&shared, t] { Work(shared, t); }));
        // The threads must have ended here, because the counters are read and the objects released
        // right after.
        threads.clear();
    });
    EXPECT_EQ(kThreads * kRounds, shared.rounds);
    EXPECT_EQ(0, shared.failures);
    for (int i = 0; i < 2; ++i) {
        shared.strings[i]->Release();
        shared.blobs[i]->Release();
    }
}
