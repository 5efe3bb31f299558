// The index value collection's list: positions, appends and its persisted
// form.
#include "dvIndexValueCollection.h"
#include "dvCatch.h"
#include "dvLockGuard.h"
#include "dvTraceProvider.h"
#include <vector>

// Keeps an ordered list of typed value cells, addressed by zero-based position, and writes it to
// and reads it from an archive. Appends build a value in a separate cell and hand it to PushBack,
// which swaps it onto the end of the list; copying and loading likewise fill a local list first
// and then swap its contents in. The public operations hold the collection's lock while they touch
// the list, and some call each other while holding it, so the same thread must be able to take
// that lock again. Changes to the list mark the collection dirty.
DV_SOURCE_UNIT("dvTalIndexValueCollection");
// {495ad4bd-b00a-42b4-8e19-a97c4096c913}
DV_TRACE_UNIT(0x495ad4bd, 0xb00a, 0x42b4, 0x8e, 0x19, 0xa9, 0x7c, 0x40, 0x96, 0xc9, 0x13);

namespace dvLib {

namespace {
// Numbering starts at 1 and follows the order here, so a message inserted in the middle changes
// the number of every one after it.
enum : USHORT {
    MsgInvalidPosition = 1,
    MsgNullArgument,
    MsgAppendFailed,
    MsgCountTooLarge,
    MsgWriteFailed,
    MsgItemSaveFailed,
    MsgHeaderFailed,
    MsgVersionReadFailed,
    MsgWrongVersion,
    MsgCountReadFailed,
    MsgCountBeyondStream,
    MsgResizeFailed,
    MsgItemLoadFailed,
    MsgCopyIncomplete,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CIndexValueCollection)

CIndexValueCollection::CIndexValueCollection() {}

// The base starts out default-constructed and gets its state from the assignment inside
// AssignFrom. The dirty flag is cleared last, so that nothing done during the copy leaves the new
// collection marked as changed.
CIndexValueCollection::CIndexValueCollection(const CIndexValueCollection& other) : CValueCollection() {
    AssignFrom(other);
    SetDirty(false);
}

CIndexValueCollection::~CIndexValueCollection() { Clear(); }

CIndexValueCollection& CIndexValueCollection::operator=(const CIndexValueCollection& other) {
    AssignFrom(other);
    return *this;
}

// Appends to copies under the source's lock. A cell that fails to copy still keeps its slot, so
// the cells after it stay at their positions, while an exception ends the loop and leaves the list
// shorter. Both cases return false, and the trace gives the reached and the expected count.
bool CIndexValueCollection::CopyCells(CIndexValueCollection& source, std::deque<CValueCell>& copies) {
    bool complete = true;
    CLockGuard guard(*source.GetLock());
    // The source's setting, not the target's, decides whether objects are cloned.
    const bool clone = source.m_bCloneObjects;
    CExceptionInfo info;
    try {
        for (const CValueCell& cell : source.m_cells) {
            copies.emplace_back();
            if (!copies.back().Copy(cell, clone)) complete = false;
        }
    }
    DV_CATCH_ALLOC_ATL_AT(info, 83)
    if (info.HasException()) complete = false;
    if (!complete) DV_TRACE_ERROR(MsgCopyIncomplete, (ULONGLONG)copies.size(), (ULONGLONG)source.m_cells.size());
    return complete;
}

// The other's items are copied under its lock alone into a list of this
// call's own, which then takes the place of this one's under this lock: two
// lists assigned to each other from two threads never wait for each other.
bool CIndexValueCollection::AssignFrom(const CIndexValueCollection& other) {
    if (&other == this) return true;
    std::deque<CValueCell> copies;
    const bool complete = CopyCells(const_cast<CIndexValueCollection&>(other), copies);
    CValueCollection::operator=(other);
    CLockGuard guard(*GetLock());
    m_cells.swap(copies);
    // The old items go while the lock is held, as Clear lets them go.
    copies.clear();
    return complete;
}

ULONGLONG CIndexValueCollection::GetCount() {
    CLockGuard lock(GetLock());
    return m_cells.size();
}

// The pointer handed out goes into the list itself and outlives the lock taken here. Appending to
// a deque leaves it valid, but Remove shifts another value into the cell or destroys it, and Clear
// destroys it. With exists set, a position past the end is an expected answer and is not traced.
// On failure *cell is left untouched.
bool CIndexValueCollection::Find(ULONGLONG position, CValueCell** cell, bool exists) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(GetLock());
    if (position >= m_cells.size()) {
        if (!exists) DV_TRACE_ERROR(MsgInvalidPosition, position, (ULONGLONG)m_cells.size());
        return false;
    }
    *cell = &m_cells[(size_t)position];
    return true;
}

// Does not extend the list: the position must already exist, and its old value is cleared before
// the cell is handed out for refilling.
bool CIndexValueCollection::GetOrCreate(ULONGLONG position, CValueCell** cell) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    CLockGuard lock(GetLock());
    if (position >= m_cells.size()) {
        DV_TRACE_ERROR(MsgInvalidPosition, position, (ULONGLONG)m_cells.size());
        return false;
    }
    CValueCell& found = m_cells[(size_t)position];
    found.Clear();
    SetDirty(true);
    *cell = &found;
    return true;
}

// The lock is declared before the removed cell and so is released after it, which means the value
// is destroyed with the lock still held.
bool CIndexValueCollection::Remove(ULONGLONG position) {
    CLockGuard lock(GetLock());
    if (position >= m_cells.size()) {
        DV_TRACE_ERROR(MsgInvalidPosition, position, (ULONGLONG)m_cells.size());
        return false;
    }
    // Later cells move down by exchanging values, which cannot fail (a copy
    // could, and would lose a value); the removed value leaves the list
    // before it goes, as releasing an object may look at the list again.
    CValueCell removed;
    removed.Swap(m_cells[(size_t)position]);
    // Removing position 1 from A B C D leaves a gap there; the swaps carry it along as A C _ D and
    // then A C D _, and pop_back drops it.
    for (size_t i = (size_t)position; i + 1 < m_cells.size(); ++i) m_cells[i].Swap(m_cells[i + 1]);
    m_cells.pop_back();
    SetDirty(true);
    return true;
}

bool CIndexValueCollection::Clear() {
    CLockGuard lock(GetLock());
    std::deque<CValueCell> old;
    // The list is already empty when the old cells are destroyed, so an object that looks back at
    // it during its release finds no half-cleared cells.
    old.swap(m_cells);
    old.clear();
    SetDirty(true);
    return true;
}

// Takes no lock, so the caller must hold it. On success the caller's cell is left with the
// contents of the fresh one; on failure both the list and the caller's cell are unchanged.
bool CIndexValueCollection::PushBack(CValueCell& cell) {
    CExceptionInfo info;
    try {
        m_cells.emplace_back();
    }
    DV_CATCH_ALLOC_ATL_AT(info, 765)
    if (info.HasException()) return false;
    m_cells.back().Swap(cell);
    SetDirty(true);
    return true;
}

// The value is made in a cell of its own and joins the list only when it is
// complete: a failed append leaves no empty or half-made item behind.
bool CIndexValueCollection::Append(EValueType type, const void* source, ULONGLONG length) {
    if (!CheckValueArguments(type, source, length)) return false;
    CLockGuard lock(GetLock());
    CValueCell value;
    if (MakeValue(type, source, length, value) && PushBack(value)) return true;
    DV_TRACE_ERROR(MsgAppendFailed, (ULONG)type);
    return false;
}

// Adds a cell of the given type for the caller to fill in through the returned pointer. *cell is
// null after a failure, and the collection is marked dirty here, before the caller writes
// anything.
bool CIndexValueCollection::AddCell(EValueType type, CValueCell** cell) {
    if (!cell) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *cell = nullptr;
    CLockGuard lock(GetLock());
    CValueCell made;
    if (!made.SetType(type) || !PushBack(made)) {
        DV_TRACE_ERROR(MsgAppendFailed, (ULONG)type);
        return false;
    }
    *cell = &m_cells.back();
    return true;
}

bool CIndexValueCollection::AddBool(bool value) { return Append(eValueBool, &value, 0); }
bool CIndexValueCollection::AddInt8(char value) { return Append(eValueInt8, &value, 0); }
bool CIndexValueCollection::AddUInt8(BYTE value) { return Append(eValueUInt8, &value, 0); }
bool CIndexValueCollection::AddInt16(short value) { return Append(eValueInt16, &value, 0); }
bool CIndexValueCollection::AddUInt16(WORD value) { return Append(eValueUInt16, &value, 0); }
bool CIndexValueCollection::AddInt32(long value) { return Append(eValueInt32, &value, 0); }
bool CIndexValueCollection::AddUInt32(DWORD value) { return Append(eValueUInt32, &value, 0); }
bool CIndexValueCollection::AddInt64(LONGLONG value) { return Append(eValueInt64, &value, 0); }
bool CIndexValueCollection::AddUInt64(ULONGLONG value) { return Append(eValueUInt64, &value, 0); }
bool CIndexValueCollection::AddDouble(double value) { return Append(eValueDouble, &value, 0); }
bool CIndexValueCollection::AddGuid(const GUID* value) { return Append(eValueGuid, value, 0); }
bool CIndexValueCollection::AddTime(const SYSTEMTIME* value) { return Append(eValueSystemTime, value, 0); }
bool CIndexValueCollection::AddStringA(const char* text) { return Append(eValueStringA, text, 0); }
bool CIndexValueCollection::AddStringW(const wchar_t* text) { return Append(eValueStringW, text, 0); }
bool CIndexValueCollection::AddBinary(const void* data, ULONGLONG length) {
    return Append(eValueBinary, data, length);
}
bool CIndexValueCollection::AddVariant(const VARIANT* value) { return Append(eValueVariant, value, 0); }
// The object pointer itself is passed as the source, not the address of a variable holding it as
// with the numeric types.
bool CIndexValueCollection::AddObjectPtr(IBase* object) { return Append(eValueObject, object, 0); }
bool CIndexValueCollection::AddStringA(const CStringA& text) { return AddStringA(text.GetString()); }
bool CIndexValueCollection::AddStringW(const CStringW& text) { return AddStringW(text.GetString()); }

bool CIndexValueCollection::AddBinary(const CMemory& memory) {
    CLockGuard lock(GetLock());
    CValueCell value;
    if (value.SetType(eValueBinary) && value.GetBinary()->Copy(memory) && PushBack(value)) return true;
    DV_TRACE_ERROR(MsgAppendFailed, (ULONG)eValueBinary);
    return false;
}

// Layout: the base data, a version of 1, the count, then a position and a value for each cell. A
// failure part way leaves what was already written in the archive.
bool CIndexValueCollection::Save(CArchive& archive) {
    CLockGuard lock(GetLock());
    if (!CValueCollection::Save(archive)) return false;
    // The count is stored as a DWORD, so 4294967295 cells is the most that fits; the cast below
    // would silently cut off a larger number.
    if (m_cells.size() > 0xFFFFFFFFULL) {
        DV_TRACE_ERROR(MsgCountTooLarge, (ULONGLONG)m_cells.size());
        return false;
    }
    if (!archive.Write((long)1) || !archive.Write((DWORD)m_cells.size())) {
        DV_TRACE_ERROR(MsgWriteFailed);
        return false;
    }
    DWORD position = 0;
    for (const CValueCell& cell : m_cells) {
        if (!archive.Write(position) || !cell.Save(archive)) {
            DV_TRACE_ERROR(MsgItemSaveFailed, position);
            return false;
        }
        ++position;
    }
    return true;
}

// The old contents go first, so a load that fails leaves an empty list and not the previous one.
bool CIndexValueCollection::Load(CArchive& archive) {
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
    // The items are read aside and the list is sized to the stored count
    // only once they are all in: a count that claims more items than the
    // stream delivers costs nothing, whatever the stream says its size is.
    std::deque<CValueCell> cells;
    std::vector<DWORD> positions;
    for (DWORD i = 0; i < count; ++i) {
        DWORD position = 0;
        // Each stored position is later used as an index into a list of count cells, so it must be
        // below count; with a count of 3 only 0 to 2 pass.
        if (!archive.Read(position) || position >= count) {
            DV_TRACE_ERROR(MsgItemLoadFailed, i, position);
            Clear();
            return false;
        }
        // After an exception the test below stops before cells.back(), which may not exist if the
        // very first cell could not be added.
        CExceptionInfo info;
        try {
            cells.emplace_back();
            positions.push_back(position);
        }
        DV_CATCH_ALLOC_ATL_AT(info, 543)
        if (info.HasException() || !cells.back().Load(this, archive)) {
            DV_TRACE_ERROR(MsgItemLoadFailed, i, position);
            Clear();
            return false;
        }
    }
    CExceptionInfo info;
    try {
        m_cells.resize(count);
    }
    DV_CATCH_ALLOC_ATL_AT(info, 543)
    if (info.HasException()) {
        DV_TRACE_ERROR(MsgResizeFailed, (ULONG)count);
        Clear();
        return false;
    }
    // A position stored twice keeps its later value.
    for (size_t i = 0; i < cells.size(); ++i) m_cells[positions[i]].Swap(cells[i]);
    if (count) SetDirty(true);
    return true;
}

} // namespace dvLib
