// The key value collection's dictionary: keys, the walk by position and
// its persisted form.
#include "dvKeyValueCollection.h"
#include "dvCatch.h"
#include "dvLockGuard.h"
#include "dvTraceProvider.h"
#include <iterator>

DV_SOURCE_UNIT("dvTalKeyValueCollection");
// {d8cc9a8b-8770-4c5c-8319-2281eb1b4538}
DV_TRACE_UNIT(0xd8cc9a8b, 0x8770, 0x4c5c, 0x83, 0x19, 0x22, 0x81, 0xeb, 0x1b, 0x45, 0x38);

namespace dvLib {

namespace {
enum : USHORT {
    MsgMissingKey = 1,
    MsgNullArgument,
    MsgInsertFailed,
    MsgPositionBeyondEnd,
    MsgCountTooLarge,
    MsgKeyTooLarge,
    MsgWriteFailed,
    MsgEntrySaveFailed,
    MsgHeaderFailed,
    MsgVersionReadFailed,
    MsgWrongVersion,
    MsgCountReadFailed,
    MsgEntryLoadFailed,
    MsgCopyIncomplete,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CKeyValueCollection)

CKeyValueCollection::CKeyValueCollection() : m_bWalkValid(false), m_nWalkPosition(0) {}

CKeyValueCollection::CKeyValueCollection(const CKeyValueCollection& other)
    : CValueCollection(), m_bWalkValid(false), m_nWalkPosition(0) {
    AssignFrom(other);
    SetDirty(false);
}

CKeyValueCollection::~CKeyValueCollection() { Clear(); }

CKeyValueCollection& CKeyValueCollection::operator=(const CKeyValueCollection& other) {
    AssignFrom(other);
    return *this;
}

// The old entries go while the lock is held, after the dictionary let go of
// them: releasing an object may look at the dictionary again.
void CKeyValueCollection::ReplaceEntries(Entries& entries) {
    CLockGuard lock(GetLock());
    ForgetWalk();
    m_entries.swap(entries);
    entries.clear();
}

bool CKeyValueCollection::CopyEntries(CKeyValueCollection& source, Entries& copies) {
    bool complete = true;
    CLockGuard guard(*source.GetLock());
    const bool clone = source.m_bCloneObjects;
    CExceptionInfo info;
    try {
        for (const auto& entry : source.m_entries)
            if (!copies.emplace_hint(copies.end(), entry.first, CValueCell())->second.Copy(entry.second, clone))
                complete = false;
    }
    DV_CATCH_ALLOC_ATL_AT(info, 82)
    if (info.HasException()) complete = false;
    if (!complete) DV_TRACE_ERROR(MsgCopyIncomplete, (ULONGLONG)copies.size(), (ULONGLONG)source.m_entries.size());
    return complete;
}

// The other's entries are copied under its lock alone into a dictionary of
// this call's own, which then takes the place of this one's under this
// lock: two dictionaries assigned to each other from two threads never wait
// for each other.
bool CKeyValueCollection::AssignFrom(const CKeyValueCollection& other) {
    if (&other == this) return true;
    Entries copies;
    const bool complete = CopyEntries(const_cast<CKeyValueCollection&>(other), copies);
    CValueCollection::operator=(other);
    ReplaceEntries(copies);
    return complete;
}

ULONGLONG CKeyValueCollection::GetCount() {
    CLockGuard lock(GetLock());
    return m_entries.size();
}

// Callers walk positions in turn (0, 1, 2...): the walk goes on from where
// the last call stopped, or from the nearer end, so a full walk costs one
// step a position rather than growing with it.
bool CKeyValueCollection::GetKeyAt(ULONGLONG position, ULONGLONG* key) {
    if (!key) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *key = 0;
    CLockGuard lock(GetLock());
    const ULONGLONG count = m_entries.size();
    if (position >= count) {
        DV_TRACE_ERROR(MsgPositionBeyondEnd, position, count);
        return false;
    }
    ULONGLONG at = 0;
    Entries::const_iterator it = m_entries.begin();
    if (position >= count - 1 - position) {
        at = count - 1;
        it = std::prev(m_entries.end());
    }
    if (m_bWalkValid) {
        const ULONGLONG fromWalk = m_nWalkPosition > position ? m_nWalkPosition - position : position - m_nWalkPosition;
        const ULONGLONG fromEnd = at > position ? at - position : position - at;
        if (fromWalk < fromEnd) {
            at = m_nWalkPosition;
            it = m_walk;
        }
    }
    for (; at < position; ++at) ++it;
    for (; at > position; --at) --it;
    m_walk = it;
    m_nWalkPosition = position;
    m_bWalkValid = true;
    *key = it->first;
    return true;
}

bool CKeyValueCollection::Find(ULONGLONG key, CValueCell** cell, bool exists) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(GetLock());
    const Entries::iterator found = m_entries.find(key);
    if (found == m_entries.end()) {
        if (!exists) DV_TRACE_ERROR(MsgMissingKey, key);
        return false;
    }
    *cell = &found->second;
    return true;
}

bool CKeyValueCollection::GetOrCreate(ULONGLONG key, CValueCell** cell) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(GetLock());
    Entries::iterator found = m_entries.lower_bound(key);
    if (found == m_entries.end() || found->first != key) {
        CExceptionInfo info;
        try {
            found = m_entries.emplace_hint(found, key, CValueCell());
        }
        DV_CATCH_ALLOC_ATL_AT(info, 352)
        if (info.HasException()) {
            DV_TRACE_ERROR(MsgInsertFailed, key);
            return false;
        }
        ForgetWalk();
    } else {
        found->second.Clear();
    }
    SetDirty(true);
    *cell = &found->second;
    return true;
}

bool CKeyValueCollection::Remove(ULONGLONG key) {
    CLockGuard lock(GetLock());
    const Entries::iterator found = m_entries.find(key);
    if (found == m_entries.end()) {
        DV_TRACE_ERROR(MsgMissingKey, key);
        return false;
    }
    ForgetWalk();
    CValueCell removed;
    removed.Swap(found->second);
    m_entries.erase(found);
    SetDirty(true);
    return true;
}

bool CKeyValueCollection::Clear() {
    Entries none;
    ReplaceEntries(none);
    SetDirty(true);
    return true;
}

bool CKeyValueCollection::Save(CArchive& archive) {
    CLockGuard lock(GetLock());
    if (!CValueCollection::Save(archive)) return false;
    if (m_entries.size() > 0xFFFFFFFFULL) {
        DV_TRACE_ERROR(MsgCountTooLarge, (ULONGLONG)m_entries.size());
        return false;
    }
    if (!archive.Write((long)1) || !archive.Write((DWORD)m_entries.size())) {
        DV_TRACE_ERROR(MsgWriteFailed);
        return false;
    }
    for (const auto& entry : m_entries) {
        if (entry.first > 0xFFFFFFFFULL) {
            DV_TRACE_ERROR(MsgKeyTooLarge, entry.first);
            return false;
        }
        if (!archive.Write((DWORD)entry.first) || !entry.second.Save(archive)) {
            DV_TRACE_ERROR(MsgEntrySaveFailed, entry.first);
            return false;
        }
    }
    return true;
}

bool CKeyValueCollection::Load(CArchive& archive) {
    CLockGuard lock(GetLock());
    Clear();
    if (!CValueCollection::Load(archive)) {
        DV_TRACE_ERROR(MsgHeaderFailed);
        return false;
    }
    long version = 0;
    if (!archive.Read(version)) {
        DV_TRACE_ERROR(MsgVersionReadFailed);
        return false;
    }
    if (version != 1) {
        DV_TRACE_ERROR(MsgWrongVersion, version);
        Clear();
        return false;
    }
    DWORD count = 0;
    if (!archive.Read(count)) {
        DV_TRACE_ERROR(MsgCountReadFailed);
        Clear();
        return false;
    }
    // Entries are inserted as they are read: a damaged count runs out of
    // stream long before it runs out of memory.
    for (DWORD i = 0; i < count; ++i) {
        DWORD key = 0;
        CValueCell* cell = nullptr;
        if (!archive.Read(key) || !GetOrCreate(key, &cell) || !cell->Load(this, archive)) {
            DV_TRACE_ERROR(MsgEntryLoadFailed, i, key);
            Clear();
            return false;
        }
    }
    return true;
}

} // namespace dvLib
