// Test support for the record store: its identifiers, whole-file bytes,
// headers composed by hand (for files that the store itself would never
// write: left by a crash, damaged, or larger than 4 GiB), and the snapshots
// that probes leave for the independent reader (check_datastore.py).
#pragma once
#include <windows.h>
#include <stdio.h>
#include <string.h>
#include <string>
#include <vector>
#include "dvCrc32.h"
#include "dvDataStore.h"
#include "scratch_folder.h"

namespace datastore_support {

using Bytes = std::vector<BYTE>;
using dvLib::CDataStore;

const DWORD kFileId1 = 0xD5A7A001, kFileId2 = 2, kRecordId1 = 0xD5A7B001, kRecordId2 = 4;

inline Bytes ReadAll(const std::wstring& path) {
    const std::string bytes = testing_support::ReadFileBytes(path);
    return Bytes(bytes.begin(), bytes.end());
}

inline bool WriteAll(const std::wstring& path, const Bytes& bytes) {
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD put = 0;
    BOOL ok = bytes.empty() || WriteFile(h, bytes.data(), (DWORD)bytes.size(), &put, nullptr);
    CloseHandle(h);
    return ok && put == bytes.size();
}

// A header's CRC: over its bytes with the CRC field at crcOffset zeroed.
inline DWORD HeaderCrc(const BYTE* header, size_t size, size_t crcOffset) {
    std::vector<BYTE> copy(header, header + size);
    memset(copy.data() + crcOffset, 0, 4);
    return dvLib::Crc32(copy.data(), (DWORD)size);
}

inline CDataStore::FileHeader MakeFileHeader(ULONGLONG length, DWORD fixedAreaSize, DWORD fixedAreaCrc) {
    CDataStore::FileHeader h = {kFileId1, kFileId2, length, fixedAreaSize, fixedAreaCrc, 0, 0};
    h.dwHeaderCrc = HeaderCrc(reinterpret_cast<BYTE*>(&h), sizeof h, 24);
    return h;
}

inline CDataStore::RecordHeader MakeRecordHeader(ULONGLONG offset, ULONGLONG previous, DWORD allocated, DWORD used,
                                                 DWORD dataCrc) {
    CDataStore::RecordHeader h = {kRecordId1, kRecordId2, offset, previous, allocated, used, dataCrc, 0};
    h.dwHeaderCrc = HeaderCrc(reinterpret_cast<BYTE*>(&h), sizeof h, 36);
    return h;
}

template <typename T>
void Put(Bytes& file, ULONGLONG offset, const T& value) {
    if (file.size() < offset + sizeof value) file.resize((size_t)(offset + sizeof value));
    memcpy(file.data() + offset, &value, sizeof value);
}

inline CDataStore::FileHeader GetFileHeader(const Bytes& file) {
    CDataStore::FileHeader h = {};
    if (file.size() >= sizeof h) memcpy(&h, file.data(), sizeof h);
    return h;
}

inline CDataStore::RecordHeader GetRecordHeader(const Bytes& file, ULONGLONG offset) {
    CDataStore::RecordHeader h = {};
    if (file.size() >= offset + sizeof h) memcpy(&h, file.data() + offset, sizeof h);
    return h;
}

// The bytes of a file as a crash leaves them: length field and fixed-area
// CRC 0, as an open for writing leaves them.
inline Bytes AsLeftByACrash(Bytes file) {
    Put(file, 0, MakeFileHeader(0, GetFileHeader(file).dwFixedAreaSize, 0));
    return file;
}

inline Bytes Text(const char* text) { return Bytes(text, text + strlen(text)); }

// Deterministic bytes of a given length, different for every seed.
inline Bytes Pattern(size_t length, unsigned seed) {
    Bytes b(length);
    for (size_t i = 0; i < length; ++i) b[i] = (BYTE)(seed * 131 + i * 7 + (i >> 8));
    return b;
}

inline std::string Hex(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    s.reserve(bytes.size() * 2);
    for (BYTE b : bytes) {
        s += digits[b >> 4];
        s += digits[b & 15];
    }
    return s;
}

// A record's used bytes, read whole (and so checked against its data CRC);
// empty when the read fails.
inline Bytes RecordBytes(CDataStore& store, ULONGLONG offset) {
    dvLib::CMemory m;
    if (!store.ReadRecord(offset, m)) return Bytes();
    return Bytes(m.GetData(), m.GetData() + m.GetSize());
}

// The validated header at offset; a zeroed one when there is none.
inline CDataStore::RecordHeader HeaderAt(CDataStore& store, ULONGLONG offset) {
    ULONGLONG size = 0;
    CDataStore::RecordHeader h = {};
    store.ReadRecordHeader(offset, size, h);
    return h;
}

// Every record of an open store in file order, through the walking calls.
inline bool Walk(CDataStore& store, std::vector<CDataStore::RecordHeader>& records) {
    records.clear();
    ULONGLONG size = 0;
    CDataStore::RecordHeader h;
    if (!store.GetFirstRecord(size, h)) return false;
    while (h.qwOffset) {
        records.push_back(h);
        CDataStore::RecordHeader next;
        if (!store.GetNextRecord(h, size, next)) return false;
        h = next;
    }
    return true;
}

// ------------------------------------------------------------ snapshots

// A probe's account of what went wrong with a store; answers false.
inline bool Failed(const char* what, const CDataStore& store, ULONGLONG value = 0) {
    printf("failed: %s (%llu, error %lu)\n", what, value, store.GetLastError());
    return false;
}

// parent\name, emptied: where one run leaves its snapshots.
inline std::wstring SnapshotFolder(const std::wstring& parent, const wchar_t* name) {
    CreateDirectoryW(parent.c_str(), nullptr);
    const std::wstring folder = parent + L"\\" + name;
    testing_support::RemoveTree(folder);
    CreateDirectoryW(folder.c_str(), nullptr);
    return folder;
}

// Closes the store (through its own Close) and leaves a copy of its file as
// folder\NNN.dvs beside the manifest NNN.json: the keys of every mode
// (mode, ids, checksums, statistics), then members, the mode's own keys as
// JSON ("\"key\": value", comma-separated).
template <class Store>
bool Snapshot(Store& store, const std::wstring& work, const std::wstring& folder, int n, const char* mode,
              const std::string& members) {
    CDataStore::Statistics s;
    if (!store.GetStatistics(s)) return Failed("statistics", store);
    std::string json = std::string("{\"mode\": \"") + mode + "\", \"ids\": [" + std::to_string(kFileId1) + ", " +
                       std::to_string(kFileId2) + ", " + std::to_string(kRecordId1) + ", " +
                       std::to_string(kRecordId2) + "],\n \"checksums\": " +
                       (store.GetUseChecksums() ? "true" : "false") + ",\n \"statistics\": [";
    const ULONGLONG* values = &s.qwFullCount;
    for (int i = 0; i < 8; ++i) json += (i ? ", " : "") + std::to_string(values[i]);
    json += "],\n " + members + "}\n";
    if (!store.Close()) return Failed("close", store);
    wchar_t name[16];
    swprintf(name, 16, L"%03d", n);
    const std::wstring stem = folder + L"\\" + name;
    return CopyFileW(work.c_str(), (stem + L".dvs").c_str(), FALSE) &&
           WriteAll(stem + L".json", Bytes(json.begin(), json.end()));
}

} // namespace datastore_support
