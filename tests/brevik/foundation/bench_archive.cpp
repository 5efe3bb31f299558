// Side-by-side timings of the memory archive against memcpy of the same
// bytes and against a hand-written tagged encoder and decoder over
// std::vector<BYTE>, as a host sees them through the import library.
//
//   brevik_bench_archive.exe [repeats]
//
// One operation is a whole pass: 1 MiB of mixed records (bool, long, DWORD,
// double, GUID, a 12-character string, an 8-character wide string and a
// 32-byte blob), or one 1 MiB blob. "Reused" writes into an archive (or
// vector) that held the bytes before: Reset, then write again. "Fresh"
// starts from a new one each pass, and a fresh archive hands its buffer out
// at the end (GetMemory) as a saver does. Each figure is the median of
// `repeats` rounds, the library and its peer taking turns; the ratio is
// library / peer, so below 1 means the library is faster.
//
// The archive over a VARIANT's byte array saves the same records, fresh, and
// hands its array out at the end, against a fresh memory archive that hands
// out its buffer.
//
// The file archive reads the same records back from a file, against the
// memory archive reading them from its buffer.
//
// Then the object layer's road: an object whose save writes the same records
// goes into a memory stream through the stream archive, pre-sized with the
// object's measured size, against the COM stream archive writing the records
// into a pre-sized HGLOBAL IStream of the system's; the same save into an
// empty memory stream; and the memory archive over a reused buffer.
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <string>
#include <vector>
#include "bench_support.h"
#include "dvFileArchive.h"
#include "dvMemoryArchive.h"
#include "dvSerializable.h"
#include "dvStreamArchive.h"
#include "dvStreamImpl.h"
#include "dvVariantArchive.h"

using namespace bench_support;
using dvLib::CArchive;
using dvLib::CMemory;
using dvLib::CMemoryArchive;
using dvLib::CMemoryStreamImpl;

namespace {

const size_t kMiB = 1 << 20;
const GUID kGuid = {0x00112233, 0x4455, 0x6677, {0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF}};
// Texts as callers hold them, whose lengths both sides measure.
char g_text[] = "abcdefghijkl";
wchar_t g_wide[] = L"abcdefgh";
BYTE g_blob32[32];
// 116 bytes a record: 2 + 5 + 5 + 9 + 17 + 18 + 23 + 37.
const size_t kRecordBytes = 116;
const size_t kRecords = kMiB / kRecordBytes;

bool WriteRecords(CArchive& ar) {
    bool ok = true;
    for (size_t i = 0; i < kRecords; ++i)
        ok &= ar.Write((i & 1) != 0) && ar.Write((long)i) && ar.Write((DWORD)i) && ar.Write(i * 0.5) &&
              ar.Write(kGuid) && ar.Write(g_text) && ar.Write(g_wide) && ar.Write(g_blob32, 32);
    return ok;
}

bool ReadRecords(CArchive& ar) {
    bool ok = true;
    bool b;
    long l;
    DWORD d;
    double x;
    GUID g;
    CStringA text;
    CStringW wide;
    BYTE blob[32];
    for (size_t i = 0; i < kRecords; ++i)
        ok &= ar.Read(b) && ar.Read(l) && ar.Read(d) && ar.Read(x) && ar.Read(g) && ar.Read(text) && ar.Read(wide) &&
              ar.Read(blob, 32);
    g_sink = g_sink + l + text.GetLength();
    return ok;
}

// The peer: the same tagged items, written and read by hand.
class Encoder {
public:
    explicit Encoder(std::vector<BYTE>& out) : m_out(out) {}
    void Fixed(BYTE tag, const void* value, size_t size) {
        const size_t at = m_out.size();
        m_out.resize(at + 1 + size);
        m_out[at] = tag;
        memcpy(&m_out[at + 1], value, size);
    }
    void Variable(BYTE tag, const void* data, DWORD size) {
        const size_t at = m_out.size();
        m_out.resize(at + 5 + size);
        m_out[at] = tag;
        memcpy(&m_out[at + 1], &size, 4);
        memcpy(&m_out[at + 5], data, size);
    }

private:
    std::vector<BYTE>& m_out;
};

class Decoder {
public:
    Decoder(const BYTE* data, size_t size) : m_data(data), m_size(size), m_at(0) {}
    bool Fixed(BYTE tag, void* value, size_t size) {
        if (m_size - m_at < 1 + size || m_data[m_at] != tag) return false;
        memcpy(value, m_data + m_at + 1, size);
        m_at += 1 + size;
        return true;
    }
    // The payload in place, after its tag and length are checked.
    const BYTE* Variable(BYTE tag, DWORD* size) {
        if (m_size - m_at < 5 || m_data[m_at] != tag) return nullptr;
        memcpy(size, m_data + m_at + 1, 4);
        if (m_size - m_at - 5 < *size) return nullptr;
        const BYTE* payload = m_data + m_at + 5;
        m_at += 5 + *size;
        return payload;
    }

private:
    const BYTE* m_data;
    size_t m_size;
    size_t m_at;
};

void EncodeRecords(std::vector<BYTE>& out) {
    Encoder e(out);
    for (size_t i = 0; i < kRecords; ++i) {
        const BYTE b = (i & 1) != 0;
        const long l = (long)i;
        const DWORD d = (DWORD)i;
        const double x = i * 0.5;
        e.Fixed(10, &b, 1);
        e.Fixed(6, &l, 4);
        e.Fixed(3, &d, 4);
        e.Fixed(5, &x, 8);
        e.Fixed(15, &kGuid, 16);
        e.Variable(7, g_text, (DWORD)strlen(g_text) + 1);
        e.Variable(8, g_wide, (DWORD)(2 * wcslen(g_wide) + 2));
        e.Variable(9, g_blob32, 32);
    }
}

bool DecodeRecords(const std::vector<BYTE>& in) {
    Decoder dec(in.data(), in.size());
    bool ok = true;
    BYTE b;
    long l = 0;
    DWORD d;
    double x;
    GUID g;
    std::string text;
    std::wstring wide;
    BYTE blob[32];
    for (size_t i = 0; i < kRecords && ok; ++i) {
        DWORD size = 0;
        ok = dec.Fixed(10, &b, 1) && dec.Fixed(6, &l, 4) && dec.Fixed(3, &d, 4) && dec.Fixed(5, &x, 8) &&
             dec.Fixed(15, &g, 16);
        const BYTE* p = ok ? dec.Variable(7, &size) : nullptr;
        ok = p != nullptr;
        if (ok) text.assign(reinterpret_cast<const char*>(p), strnlen(reinterpret_cast<const char*>(p), size));
        p = ok ? dec.Variable(8, &size) : nullptr;
        ok = p != nullptr;
        if (ok) wide.assign(reinterpret_cast<const wchar_t*>(p), wcsnlen(reinterpret_cast<const wchar_t*>(p), size / 2));
        p = ok ? dec.Variable(9, &size) : nullptr;
        ok = p != nullptr && size <= sizeof blob;
        if (ok) memcpy(blob, p, size);
    }
    g_sink = g_sink + l + (LONG)text.size() + (LONG)wide.size();
    return ok;
}

// An object whose persisted form is the records.
class CRecordsObject : public dvLib::CSerializableBase {
public:
    using CSerializableBase::Load;
    using CSerializableBase::Save;
    bool Save(CArchive& archive) override { return WriteRecords(archive); }
    bool Load(CArchive& archive) override { return ReadRecords(archive); }
};

// One save into a new memory stream, sized first when size is not 0.
bool SaveIntoMemoryStream(CRecordsObject& object, ULONGLONG size) {
    CMemoryStreamImpl* stream = CMemoryStreamImpl::Create();
    bool ok = stream && (size == 0 || stream->SetSize(size)) && object.Save(stream);
    if (ok) g_sink = g_sink + stream->GetMemory().GetData()[7];
    if (stream) stream->Release();
    return ok;
}

// The peer: the same records into a new HGLOBAL stream of the given size.
bool SaveIntoComStream(ULONGLONG size) {
    IStream* stream = nullptr;
    if (FAILED(CreateStreamOnHGlobal(nullptr, TRUE, &stream))) return false;
    ULARGE_INTEGER bytes;
    bytes.QuadPart = size;
    bool ok = SUCCEEDED(stream->SetSize(bytes));
    {
        dvLib::CStreamArchive archive(CArchive::ModeStore);
        ok = ok && archive.Attach(stream) && WriteRecords(archive);
    }
    HGLOBAL block = nullptr;
    if (ok && SUCCEEDED(GetHGlobalFromStream(stream, &block))) {
        g_sink = g_sink + static_cast<BYTE*>(GlobalLock(block))[7];
        GlobalUnlock(block);
    }
    stream->Release();
    return ok;
}

void Report(const char* what, double library, double peer, double target, double memcpyNs) {
    Print({what, library, peer, target, true});
    printf("%-44s %8.2fx memcpy of the same bytes\n", "", library / memcpyNs);
}

} // namespace

int main(int argc, char** argv) {
    int repeats = argc > 1 ? atoi(argv[1]) : 31;
    if (repeats < 3) repeats = 3;
    for (size_t i = 0; i < sizeof g_blob32; ++i) g_blob32[i] = (BYTE)i;
    printf("1 MiB a pass (%u records of %u bytes; one blob), median of %d rounds, ns a pass\n", (unsigned)kRecords,
           (unsigned)kRecordBytes, repeats);

    // The bytes the records make, for memcpy of the same amount.
    std::vector<BYTE> records;
    EncodeRecords(records);
    CMemoryArchive check(CArchive::ModeStore);
    if (!WriteRecords(check) || check.GetByteCount() != records.size() ||
        memcmp(check.GetMemory().GetData(), records.data(), records.size()) != 0) {
        printf("the archive and the encoder disagree\n");
        return 1;
    }
    std::vector<BYTE> blob(kMiB, 0x5A);
    std::vector<BYTE> target(kMiB + 5);

    // memcpy of the records' bytes and of the blob, into a reused buffer.
    double memcpyRecords = Measure([&](long n) {
        for (long i = 0; i < n; ++i) memcpy(target.data(), records.data(), records.size());
        g_sink = g_sink + target[7];
    }, 20, repeats);
    double memcpyBlob = Measure([&](long n) {
        for (long i = 0; i < n; ++i) memcpy(target.data(), blob.data(), blob.size());
        g_sink = g_sink + target[7];
    }, 20, repeats);

    // The blob, reused: the archive written over again after Reset.
    CMemoryArchive reusedBlob(CArchive::ModeStore);
    reusedBlob.Write(blob.data(), (DWORD)blob.size());
    double libraryBlob, peerBlob;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                reusedBlob.Reset();
                reusedBlob.Write(blob.data(), (DWORD)blob.size());
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) memcpy(target.data(), blob.data(), blob.size());
            g_sink = g_sink + target[7];
        },
        20, repeats, libraryBlob, peerBlob);

    // The blob, fresh: a new archive each pass against new[] + memcpy.
    double freshBlob, newBlob;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                CMemoryArchive ar(CArchive::ModeStore);
                ar.Write(blob.data(), (DWORD)blob.size());
                g_sink = g_sink + ar.GetMemory().GetData()[7];
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                BYTE* fresh = new BYTE[blob.size() + 5];
                memcpy(fresh + 5, blob.data(), blob.size());
                g_sink = g_sink + fresh[7];
                delete[] fresh;
            }
        },
        20, repeats, freshBlob, newBlob);

    // Mixed records, reused.
    CMemoryArchive reused(CArchive::ModeStore);
    WriteRecords(reused);
    std::vector<BYTE> encoded;
    double libraryWrite, encoderWrite;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                reused.Reset();
                WriteRecords(reused);
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                encoded.clear();
                EncodeRecords(encoded);
            }
        },
        20, repeats, libraryWrite, encoderWrite);

    // Mixed records, fresh.
    double freshWrite, freshEncoder;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                CMemoryArchive ar(CArchive::ModeStore);
                WriteRecords(ar);
                g_sink = g_sink + ar.GetMemory().GetData()[7];
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                std::vector<BYTE> out;
                EncodeRecords(out);
                g_sink = g_sink + out[7];
            }
        },
        20, repeats, freshWrite, freshEncoder);

    // Mixed records into a VARIANT's byte array, fresh.
    {
        dvLib::CVariantArchive ar(CArchive::ModeStore);
        if (!WriteRecords(ar) || ar.GetVariant().GetCount() != records.size()) {
            printf("the VARIANT archive does not hold the records\n");
            return 1;
        }
    }
    double variantWrite, memoryWrite;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                dvLib::CVariantArchive ar(CArchive::ModeStore);
                WriteRecords(ar);
                g_sink = g_sink + (LONG)ar.GetVariant().GetCount();
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                CMemoryArchive ar(CArchive::ModeStore);
                WriteRecords(ar);
                g_sink = g_sink + (LONG)ar.GetMemory().GetSize();
            }
        },
        20, repeats, variantWrite, memoryWrite);

    // Mixed records read back.
    CMemoryArchive load(CArchive::ModeLoad);
    load.GetMemory().Set(CMemory::ModeNew, records.data(), records.size());
    if (!ReadRecords(load) || !DecodeRecords(records)) {
        printf("the records do not read back\n");
        return 1;
    }
    double libraryRead, decoderRead;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) {
                load.Reset();
                ReadRecords(load);
            }
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) DecodeRecords(records);
        },
        20, repeats, libraryRead, decoderRead);

    // The same records read back from a file, against the memory archive.
    wchar_t folder[MAX_PATH], path[MAX_PATH];
    GetTempPathW(MAX_PATH, folder);
    GetTempFileNameW(folder, L"dvb", 0, path);
    {
        HANDLE file = CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
        DWORD written = 0;
        WriteFile(file, records.data(), (DWORD)records.size(), &written, nullptr);
        CloseHandle(file);
    }
    double fileRead, memoryRead;
    {
        dvLib::CFileArchive fileLoad(CArchive::ModeLoad);
        if (!fileLoad.GetFile().Open(path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr) ||
            !ReadRecords(fileLoad)) {
            printf("the file archive does not read the records back\n");
            return 1;
        }
        MeasureInTurn(
            [&](long n) {
                for (long i = 0; i < n; ++i) {
                    fileLoad.Reset();
                    ReadRecords(fileLoad);
                }
            },
            [&](long n) {
                for (long i = 0; i < n; ++i) {
                    load.Reset();
                    ReadRecords(load);
                }
            },
            10, repeats, fileRead, memoryRead);
    }
    DeleteFileW(path);

    // The object layer's road.
    CRecordsObject object;
    ULONGLONG size = 0;
    if (!object.GetSize(&size) || size != records.size() || !SaveIntoMemoryStream(object, size) ||
        !SaveIntoComStream(size)) {
        printf("the object does not save\n");
        return 1;
    }
    double presized, comStream;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) SaveIntoMemoryStream(object, size);
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) SaveIntoComStream(size);
        },
        20, repeats, presized, comStream);
    double empty, presizedAgain;
    MeasureInTurn(
        [&](long n) {
            for (long i = 0; i < n; ++i) SaveIntoMemoryStream(object, 0);
        },
        [&](long n) {
            for (long i = 0; i < n; ++i) SaveIntoMemoryStream(object, size);
        },
        20, repeats, empty, presizedAgain);
    double measure = Measure([&](long n) {
        ULONGLONG measured = 0;
        for (long i = 0; i < n; ++i) object.GetSize(&measured);
        g_sink = g_sink + (LONG)measured;
    }, 20, repeats);

    printf("memcpy: records %.0f ns, blob %.0f ns\n", memcpyRecords, memcpyBlob);
    // The reused blob at half memcpy's throughput or better: at most twice its time.
    Report("1 MiB blob, reused archive vs memcpy", libraryBlob, peerBlob, 2.0, memcpyBlob);
    Report("1 MiB blob, fresh archive vs new[] + memcpy", freshBlob, newBlob, 2.0, memcpyBlob);
    Report("records written, reused vs encoder", libraryWrite, encoderWrite, 1.5, memcpyRecords);
    Report("records written, fresh vs encoder", freshWrite, freshEncoder, 2.0, memcpyRecords);
    Report("records read vs decoder", libraryRead, decoderRead, 5.0, memcpyRecords);
    Report("records written, VARIANT vs memory archive", variantWrite, memoryWrite, 2.0, memcpyRecords);
    Report("the file archive reading 1 MiB of small records", fileRead, memoryRead, 3.0, memcpyRecords);
    Print({"object saved, sized stream vs COM stream", presized, comStream, 1.0, true});
    Print({"object saved, empty vs sized stream", empty, presizedAgain, 2.0, true});
    printf("%-44s %8.2fx the memory archive over a reused buffer\n", "object saved into a sized stream",
           presized / libraryWrite);
    printf("%-44s %8.0f ns (%.2fx the sized save)\n", "object measured (GetSize)", measure, measure / presized);
    return 0;
}
