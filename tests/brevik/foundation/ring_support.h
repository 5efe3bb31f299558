// Test support for the ring of records in a data-store file: its records
// oldest first, read as a client reads them (the ring header, then the
// store's own walking and reading calls), and the ring header as the file's
// bytes hold it.
#pragma once
#include <string.h>
#include <vector>
#include "datastore_support.h"
#include "dvCircularBuffer.h"

namespace ring_support {

using datastore_support::Bytes;
using dvLib::CDataStore;
using dvLib::CSharedCircularBuffer;

class Ring : public CSharedCircularBuffer {
public:
    Ring()
        : CSharedCircularBuffer(datastore_support::kFileId1, datastore_support::kFileId2,
                                datastore_support::kRecordId1, datastore_support::kRecordId2) {}
};

struct Entry {
    ULONGLONG offset;
    Bytes data;
    bool operator==(const Entry& other) const { return offset == other.offset && data == other.data; }
};

// Oldest first: the record at the next write position and those after it
// to the end of the file, then those from the first record up to the
// newest. A ring header never written stands for the first record.
inline bool WalkOldestFirst(CSharedCircularBuffer& ring, std::vector<Entry>& entries) {
    entries.clear();
    CSharedCircularBuffer::RingHeader header;
    ULONGLONG size = 0;
    if (!ring.ReadRingHeader(header) || !ring.GetFileSize(size)) return false;
    const ULONGLONG first = CDataStore::FileHeaderSize + ring.GetFixedAreaSize();
    const ULONGLONG next = header.qwNextWrite ? header.qwNextWrite : first;
    const ULONGLONG newest = header.qwNewestRecord ? header.qwNewestRecord : first;
    auto take = [&](const CDataStore::RecordHeader& h) {
        entries.push_back({h.qwOffset, datastore_support::RecordBytes(ring, h.qwOffset)});
        return !entries.back().data.empty();
    };
    CDataStore::RecordHeader h, after;
    if (next < size) {
        if (!ring.ReadRecordHeader(next, size, h)) return false;
        while (h.qwOffset) {
            if (!take(h) || !ring.GetNextRecord(h, size, after)) return false;
            h = after;
        }
    }
    if (newest < size) {
        if (!ring.GetFirstRecord(size, h)) return false;
        while (h.qwOffset && h.qwOffset <= newest) {
            if (!take(h)) return false;
            if (h.qwOffset == newest) break;
            if (!ring.GetNextRecord(h, size, after)) return false;
            h = after;
        }
    }
    return true;
}

// The two offsets at the start of the fixed area, from the file's bytes.
inline void RingHeaderIn(const Bytes& file, ULONGLONG& nextWrite, ULONGLONG& newest) {
    nextWrite = newest = 0;
    if (file.size() < CDataStore::FileHeaderSize + 16) return;
    memcpy(&nextWrite, file.data() + CDataStore::FileHeaderSize, 8);
    memcpy(&newest, file.data() + CDataStore::FileHeaderSize + 8, 8);
}

} // namespace ring_support
