// Side-by-side timings of the index and key value collections against the
// standard containers, as a host sees them through the import library.
//
//   brevik_bench_value_collections.exe [repeats]
//
// List round trip: Create, 100k AddInt32, GetSize, Save into a memory
// stream already sized to take it (as the error store saves) and Load into
// a new list, against std::vector<int32_t> push_back of the same numbers and
// memcpy out and back. Also the list's Save alone into an empty stream,
// which grows with every write, against one sized to take it. Dictionary
// lookups: GetInt32 of 100k present keys in random order against
// std::map::find. Dictionary walk: GetKeyAt 0 to n - 1 over 100k keys
// against an in-order std::map walk. Each figure is the median of `repeats`
// warmed rounds, the library and its peer taking turns; the ratio is
// library / peer.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <algorithm>
#include <map>
#include <random>
#include <vector>
#include "bench_support.h"
#include "dvIndexValueCollection.h"
#include "dvKeyValueCollection.h"
#include "dvStreamImpl.h"

using namespace bench_support;
using namespace dvLib;

namespace {
const long kItems = 100000;

// One list round trip; false when a step fails.
bool ListRoundTrip(CMemoryStreamImpl* stream, bool presize) {
    CObjectPtr<CIndexValueCollectionImpl> list(CIndexValueCollectionImpl::Create());
    if (!list) return false;
    bool ok = true;
    for (long i = 0; i < kItems; ++i) ok &= list->AddInt32(i);
    ULONGLONG size = 0;
    ok &= static_cast<ISerializable*>(list.Get())->GetSize(&size);
    ok &= stream->SetSize(presize ? size : 0) && stream->SetPosition(0);
    ok &= static_cast<ISerializable*>(list.Get())->Save(stream);
    CObjectPtr<CIndexValueCollectionImpl> loaded(CIndexValueCollectionImpl::Create());
    ok &= stream->SetPosition(0) && static_cast<ISerializable*>(loaded.Get())->Load(stream);
    ok &= loaded->GetCount() == (ULONGLONG)kItems;
    return ok;
}
} // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? atoi(argv[1]) : 11;
    if (repeats < 11) repeats = 11;
    printf("median of %d rounds, ns a pass\n", repeats);
    bool ok = true;
    double library, peer;

    CObjectPtr<CMemoryStreamImpl> stream(CMemoryStreamImpl::Create());
    std::vector<int32_t> out(kItems), back(kItems);
    MeasureInTurn([&](long n) { for (long i = 0; i < n; ++i) ok &= ListRoundTrip(stream.Get(), true); },
                  [&](long n) {
                      for (long r = 0; r < n; ++r) {
                          std::vector<int32_t> numbers;
                          for (long i = 0; i < kItems; ++i) numbers.push_back(i);
                          memcpy(out.data(), numbers.data(), kItems * sizeof(int32_t));
                          std::vector<int32_t> loaded(kItems);
                          memcpy(loaded.data(), out.data(), kItems * sizeof(int32_t));
                          g_sink = g_sink + loaded[7];
                      }
                  },
                  3, repeats, library, peer);
    Print({"list: 100k AddInt32, GetSize, Save, Load", library, peer, 30.0, true});

    // The save alone: into an empty stream, which grows with every write,
    // against one sized to take it.
    CObjectPtr<CIndexValueCollectionImpl> list(CIndexValueCollectionImpl::Create());
    for (long i = 0; i < kItems; ++i) ok &= list->AddInt32(i);
    ISerializable* serializable = list.Get();
    ULONGLONG size = 0;
    ok &= serializable->GetSize(&size);
    double growing, presized;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i)
                ok &= stream->SetSize(0) && stream->SetPosition(0) && serializable->Save(stream.Get());
        },
        [&](long n) {
            for (long i = 0; i < n; ++i)
                ok &= stream->SetSize(size) && stream->SetPosition(0) && serializable->Save(stream.Get());
        },
        3, repeats, growing, presized);
    Print({"list Save: empty stream vs pre-sized", growing, presized, 10.0, true});

    // Dictionary lookups.
    CObjectPtr<CKeyValueCollectionImpl> dictionary(CKeyValueCollectionImpl::Create());
    std::map<uint64_t, int32_t> map;
    std::mt19937_64 random(120);
    std::vector<uint64_t> keys;
    while (keys.size() < (size_t)kItems) {
        const uint64_t key = random() % 0xFFFFFFFFULL;
        if (!map.emplace(key, (int32_t)keys.size()).second) continue;
        ok &= dictionary->SetInt32(key, (long)keys.size());
        keys.push_back(key);
    }
    std::shuffle(keys.begin(), keys.end(), random);
    IKeyValueCollection* keyed = dictionary.Get();
    MeasureInTurn(
        [&](long n) {
            for (long r = 0; r < n; ++r) {
                long sum = 0;
                for (uint64_t key : keys) {
                    long value = 0;
                    ok &= keyed->GetInt32(key, &value);
                    sum += value;
                }
                g_sink = g_sink + sum;
            }
        },
        [&](long n) {
            for (long r = 0; r < n; ++r) {
                long sum = 0;
                for (uint64_t key : keys) {
                    auto found = map.find(key);
                    ok &= found != map.end();
                    sum += found->second;
                }
                g_sink = g_sink + sum;
            }
        },
        3, repeats, library, peer);
    Print({"dictionary: GetInt32 of 100k random keys", library, peer, 1.5, true});

    // The walk by position.
    MeasureInTurn(
        [&](long n) {
            for (long r = 0; r < n; ++r) {
                ULONGLONG sum = 0;
                for (ULONGLONG i = 0; i < (ULONGLONG)kItems; ++i) {
                    ULONGLONG key = 0;
                    ok &= keyed->GetKeyAt(i, &key);
                    sum += key;
                }
                g_sink = g_sink + (LONG)sum;
            }
        },
        [&](long n) {
            for (long r = 0; r < n; ++r) {
                ULONGLONG sum = 0;
                for (const auto& entry : map) sum += entry.first;
                g_sink = g_sink + (LONG)sum;
            }
        },
        3, repeats, library, peer);
    Print({"dictionary: GetKeyAt 0..n-1 over 100k keys", library, peer, 3.0, true});

    if (!ok) {
        printf("a collection operation failed\n");
        return 1;
    }
    return 0;
}
