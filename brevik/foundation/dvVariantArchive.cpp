#include "dvVariantArchive.h"
#include "dvCatch.h"
#include "dvCopyBytes.h"
#include "dvTraceProvider.h"
#include <string.h>

DV_SOURCE_UNIT("dvVariantArchive");
// {c593dc52-bfb0-4608-a0ef-1a42cb0bf438}
DV_TRACE_UNIT(0xc593dc52, 0xbfb0, 0x4608, 0xa0, 0xef, 0x1a, 0x42, 0xcb, 0x0b, 0xf4, 0x38);

namespace dvLib {

namespace {
enum : USHORT {
    MsgNullArgument = 1,
    MsgReadBeyondEnd,
    MsgSeekBeyondEnd,
    MsgResizeEmpty,
    MsgResizeShrinks,
    MsgResizeFailed,
    MsgTooLarge,
    MsgNoRoom,
    MsgNoWindowRoom,
    MsgWindowOutside,
    MsgAccessFailed,
    MsgTrimFailed,
};

ULONGLONG SizeOf(const CVariantByteArray& array) { return array.IsValid() ? array.GetCount() : 0; }

// Copies count bytes between the array at offset and the caller's buffer,
// with the array's data accessed for the copy; false when the array does
// not hold those bytes.
bool CopyAt(CVariantByteArray& array, ULONGLONG offset, void* outside, ULONGLONG count, bool intoArray) {
    const ULONGLONG size = SizeOf(array);
    if (offset > size || size - offset < count) {
        DV_TRACE_ERROR(MsgWindowOutside, offset, count, size);
        return false;
    }
    if (!count) return true;
    BYTE* data = array.AccessData();
    if (!data) {
        DV_TRACE_ERROR(MsgAccessFailed, offset);
        return false;
    }
    if (intoArray)
        memcpy(data + offset, outside, (size_t)count);
    else
        memcpy(outside, data + offset, (size_t)count);
    array.UnaccessData();
    return true;
}
} // namespace

DV_IMPLEMENT_ALLOCATORS(CVariantArchive)

CVariantArchive::CVariantArchive(LONG mode)
    : CArchive(mode), m_nPosition(0), m_pData(nullptr), m_nCapacity(0), m_nContent(0) {}
// The wrapper clears its own VARIANT; one a caller lent it stays the caller's.
CVariantArchive::~CVariantArchive() { DetachWindows(); }

bool CVariantArchive::SeekToBegin() {
    m_nPosition = 0;
    return true;
}

bool CVariantArchive::SeekToEnd() {
    m_nPosition = GetSize();
    return true;
}

// Whether the VARIANT still holds the array this archive last grew: a
// caller who lent the archive a VARIANT of its own may have changed it.
bool CVariantArchive::Tracking() const {
    if (!m_pData) return false;
    const VARIANT* v = const_cast<CVariantByteArray&>(m_array).GetVariantPtr();
    return v && v->vt == (VT_ARRAY | VT_UI1) && v->parray && v->parray->pvData == m_pData &&
           v->parray->rgsabound[0].cElements == m_nCapacity;
}

void CVariantArchive::Untrack() {
    m_pData = nullptr;
    m_nCapacity = m_nContent = 0;
}

CVariantByteArray& CVariantArchive::GetVariant() {
    if (Tracking() && m_nContent != m_nCapacity) {
        // A copy of exactly the content; should there be no memory for it,
        // the array is cut where it stands.
        CVariantByteArray exact;
        BYTE* to = exact.CreateVector(m_nContent) ? exact.AccessData() : nullptr;
        if (to) {
            memcpy(to, m_pData, m_nContent);
            exact.UnaccessData();
        }
        if (!to || !m_array.Attach(exact)) {
            SAFEARRAYBOUND bound = {m_nContent, 0};
            const HRESULT hr = ::SafeArrayRedim(m_array.GetVariantPtr()->parray, &bound);
            if (FAILED(hr)) DV_TRACE_ERROR(MsgTrimFailed, m_nContent, m_nCapacity, hr);
        }
    }
    Untrack();
    return m_array;
}

ULONGLONG CVariantArchive::GetSize() const { return Tracking() ? m_nContent : SizeOf(m_array); }

bool CVariantArchive::ReadBytes(void* buffer, DWORD count) {
    if (Room() < count || (!buffer && count)) {
        DV_TRACE_ERROR(MsgReadBeyondEnd, m_nPosition, count);
        return false;
    }
    if (!CopyAt(m_array, m_nPosition, buffer, count, false)) return false;
    m_nPosition += count;
    return true;
}

bool CVariantArchive::GetPosition(ULONGLONG* position) {
    if (!position) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    *position = m_nPosition;
    return true;
}

bool CVariantArchive::SetPosition(ULONGLONG position) {
    if (position == m_nPosition) return true;
    if (position > GetSize()) {
        DV_TRACE_ERROR(MsgSeekBeyondEnd, position, GetSize());
        return false;
    }
    m_nPosition = position;
    return true;
}

bool CVariantArchive::Resize(ULONG count) {
    const ULONGLONG size = GetSize();
    // Exactly count bytes: the array follows its own size from here.
    const bool tracking = Tracking();
    if (size == 0) {
        DV_TRACE_ERROR(MsgResizeEmpty, count);
        return false;
    }
    if (count == size && !tracking) return true;
    if (count < size) {
        DV_TRACE_ERROR(MsgResizeShrinks, count, size);
        return false;
    }
    CVariantByteArray grown;
    if (!grown.CreateVector(count)) {
        DV_TRACE_ERROR(MsgResizeFailed, count);
        return false;
    }
    BYTE* to = grown.AccessData();
    const bool copied = to && CopyAt(m_array, 0, to, size, false);
    if (to) grown.UnaccessData();
    if (!copied || !m_array.Attach(grown)) {
        DV_TRACE_ERROR(MsgResizeFailed, count);
        return false;
    }
    Untrack();
    return true;
}

bool CVariantArchive::Grow(ULONG needed) {
    const ULONG size = (ULONG)GetSize();
    ULONG capacity = needed;
    // Loading needs no reserve; a save doubles, so that a long run of small
    // writes copies each byte a few times, not once per write.
    if (GetMode() == ModeStore) {
        const ULONG current = Tracking() ? m_nCapacity : size;
        const ULONGLONG doubled = 2ULL * current;
        if (doubled > capacity) capacity = doubled > 0xFFFFFFFF ? 0xFFFFFFFF : (ULONG)doubled;
    }
    CVariantByteArray grown;
    if (!grown.CreateVector(capacity) && (capacity == needed || !grown.CreateVector(capacity = needed))) {
        DV_TRACE_ERROR(MsgResizeFailed, needed);
        return false;
    }
    BYTE* to = grown.AccessData();
    const bool copied = to && (size == 0 || CopyAt(m_array, 0, to, size, false));
    if (to) grown.UnaccessData();
    if (!copied || !m_array.Attach(grown)) {
        DV_TRACE_ERROR(MsgResizeFailed, needed);
        return false;
    }
    // The array stays where it is until the archive grows it again or
    // hands it out: its data address holds until then.
    m_pData = static_cast<BYTE*>(m_array.GetVariantPtr()->parray->pvData);
    m_nCapacity = capacity;
    m_nContent = needed;
    return true;
}

bool CVariantArchive::EnsureRoom(ULONGLONG count) {
    if (Room() >= count) return true;
    if (count > 0xFFFFFFFF || m_nPosition + count > 0xFFFFFFFF) {
        DV_TRACE_ERROR(MsgTooLarge, m_nPosition, count);
        return false;
    }
    // Room for the position too: a caller may have cut the array below it.
    const ULONG needed = (ULONG)(m_nPosition + count);
    // The reserve takes it: its bytes are still the zeros the array was
    // made with, since nothing writes past the content.
    if (Tracking() && needed <= m_nCapacity) {
        m_nContent = needed;
        return true;
    }
    if (!Grow(needed)) {
        DV_TRACE_ERROR(MsgNoRoom, m_nPosition, count);
        return false;
    }
    return true;
}

bool CVariantArchive::WriteBytes(const void* data, DWORD count) {
    if (!data && count) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    // The common case of a save: the bytes go into the archive's own array
    // at once.
    if (Tracking() && m_nPosition <= m_nContent && m_nCapacity - m_nPosition >= count) {
        detail::CopyBytes(m_pData + m_nPosition, data, count);
        m_nPosition += count;
        if (m_nPosition > m_nContent) m_nContent = (ULONG)m_nPosition;
        return true;
    }
    if (!EnsureRoom(count) || !CopyAt(m_array, m_nPosition, const_cast<void*>(data), count, true)) return false;
    m_nPosition += count;
    return true;
}

bool CVariantArchive::CreateSubStream(DWORD size, bool store, IByteStream** stream) {
    if (!stream) {
        DV_TRACE_ERROR(MsgNullArgument);
        return false;
    }
    if (store ? !EnsureRoom(size) : Room() < size) {
        DV_TRACE_ERROR(MsgNoWindowRoom, m_nPosition, size);
        return false;
    }
    CVariantSubStream* window = nullptr;
    CExceptionInfo info;
    try {
        window = new CVariantSubStream(&m_array, m_nPosition, size);
        window->AddRef();
    }
    DV_CATCH_ALLOC_ATL(info)
    if (info.HasException() || !window) return false;
    // The window points into this archive: it must not outlive it usable.
    if (!AdoptWindow(window)) {
        window->Release();
        return false;
    }
    *stream = window;
    m_nPosition += size;
    return true;
}

CVariantSubStream::CVariantSubStream(CVariantByteArray* array, ULONGLONG start, ULONGLONG size)
    : CArchiveSubStream(size), m_pArray(array), m_nStart(start) {}

CVariantSubStream::~CVariantSubStream() {}

bool CVariantSubStream::ReadAt(void* buffer, ULONGLONG count) {
    return CopyAt(*m_pArray, m_nStart + m_nPosition, buffer, count, false);
}

bool CVariantSubStream::WriteAt(const void* data, ULONGLONG count) {
    return CopyAt(*m_pArray, m_nStart + m_nPosition, const_cast<void*>(data), count, true);
}

} // namespace dvLib
