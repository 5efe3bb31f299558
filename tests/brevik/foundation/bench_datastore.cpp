// CRC-32 against zlib's crc32 (zlib1.dll beside the programs), and the
// record store's 64-byte adds and reads against CFile writes and reads of
// the same payloads, appended and read back in order.
//
//   brevik_bench_datastore.exe [repeats]
//
// Medians of repeated timed loops. The ratio is a speed ratio: the peer's
// time over the library's, so 1.0x means as fast as the peer.
#include <stdio.h>
#include <stdlib.h>
#include <random>
#include <string>
#include <vector>
#include "bench_support.h"
#include "dvCrc32.h"
#include "dvDataStore.h"
#include "scratch_folder.h"
#include "zlib_witness.h"

using namespace dvLib;
using bench_support::MeasureInTurn;

namespace {

// Times CRC-32 at three buffer sizes, then 64-byte record adds and reads, each library loop paired
// with its peer through MeasureInTurn. One buffer of pseudo-random bytes feeds both halves. Order
// matters in the second half: the add loop collects the offsets that the read loop follows, and
// the write loop fills the raw file that is read back. CRCs and read results accumulate in this
// volatile, so those calls cannot be dropped as unused.
volatile DWORD g_sink;

void Print(const char* what, double library, double peer, double target) {
    bench_support::Print({what, library, peer, target, false, true});
}

} // namespace

int main(int argc, char** argv) {
    // A count below 3, or text that atoi turns into 0, falls back to 9 rounds.
    const int repeats = argc > 1 && atoi(argv[1]) >= 3 ? atoi(argv[1]) : 9;
    testing_support::ZlibWitness zlib;
    if (!zlib.IsLoaded()) {
        fprintf(stderr, "zlib1.dll is not beside the program\n");
        return 1;
    }

    // The 64 spare bytes leave room for shifted starts: a 1 MiB CRC begins up to 7 bytes in, a
    // 64-byte payload up to 63.
    std::vector<BYTE> data((1 << 20) + 64);
    std::mt19937 random(7);
    for (BYTE& b : data) b = (BYTE)random();
    struct Size {
        const char* what;
        DWORD size;
        long iterations;
    };
    // Iterations fall as sizes grow, which bounds the bytes per round: 128 MB at 64 B, about 410
    // MB at 4 KiB and 419 MB at 1 MiB.
    const Size sizes[] = {{"Crc32 vs zlib crc32, 64 B", 64, 2000000},
                          {"Crc32 vs zlib crc32, 4 KiB", 4096, 100000},
                          {"Crc32 vs zlib crc32, 1 MiB", 1 << 20, 400}};
    for (const Size& s : sizes) {
        double library = 0, peer = 0;
        MeasureInTurn(
            [&](long n) {
                for (long i = 0; i < n; ++i) g_sink = g_sink + Crc32(data.data() + (i & 7), s.size);
            },
            [&](long n) {
                for (long i = 0; i < n; ++i) g_sink = g_sink + zlib.Crc(data.data() + (i & 7), s.size);
            },
            s.iterations, repeats, library, peer);
        Print(s.what, library, peer, 1.0);
    }

    testing_support::ScratchFolder scratch(L"dvStoreBench");
    const long records = 20000;
    const BYTE* payload = data.data();
    CDataStore store(1, 2, 3, 4);
    CFile file;
    if (!store.Open(scratch.Path(L"bench.dvs").c_str(), TRUE, 0) ||
        !file.Open(scratch.Path(L"bench.raw").c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0,
                   nullptr)) {
        fprintf(stderr, "cannot create the files\n");
        return 1;
    }
    std::vector<ULONGLONG> offsets;
    double add = 0, write = 0;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                ULONGLONG offset = 0;
                store.AddRecord(payload + (i & 63), 64, offset);
                // Later rounds keep appending records, but the read loop indexes only the first
                // 20000 offsets.
                if ((long)offsets.size() < records) offsets.push_back(offset);
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) file.Write(payload + (i & 63), 64);
        },
        records, repeats, add, write);
    Print("AddRecord vs CFile::Write, 64 B", add, write, 0.4);

    BYTE buffer[64];
    double read = 0, raw = 0;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) g_sink = g_sink + store.ReadRecord(offsets[i % records], buffer, 64);
        },
        [&](long n) {
            // The writes left the file pointer at the end, and 20000 reads move it by 1,280,000
            // bytes, so each round must rewind.
            file.SeekToBegin();
            for (long i = 0; i < n; ++i) g_sink = g_sink + file.Read(buffer, 64);
        },
        records, repeats, read, raw);
    Print("ReadRecord vs CFile::Read, 64 B", read, raw, 0.3);
    store.Close();
    file.Close();
    return 0;
}
