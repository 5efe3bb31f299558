/*
 * Holds a text as encoded bytes and decodes it on first request, then hands out narrow or wide
 * pointers to the cached result. Both getters go through EnsureDecoded, which copies the source,
 * inverts the copy and converts it to wide characters under the lock. The source array is not
 * copied at construction, so it must stay alive until decoding has succeeded.
 */
#include "dvEncryptedString.h"
#include "dvLockGuard.h"
#include "dvCatch.h"
#include "dvTraceProvider.h"
#include <string.h>

// {0f327d83-44c1-4703-96d2-196cfcfb4a6e}
DV_TRACE_UNIT(0x0f327d83, 0x44c1, 0x4703, 0x96, 0xd2, 0x19, 0x6c, 0xfc, 0xfb, 0x4a, 0x6e);
DV_SOURCE_UNIT("dvEncryptedString");

namespace dvLib {

namespace {
enum : USHORT {
    MsgNoData = 1,
    MsgAllocationFailed,
    MsgDecodeFailed,
    MsgNotDecoded,
};
} // namespace

DV_IMPLEMENT_ALLOCATORS(CEncryptedString)

CEncryptedString::CEncryptedString(const BYTE* data, int length)
    : m_pData(data), m_nLength(length), m_bDecoded(false) {}

CEncryptedString::~CEncryptedString() {}

const BYTE* CEncryptedString::GetData() const { return m_pData; }
int CEncryptedString::GetLength() const { return m_nLength; }

// Flips every bit in place, four bytes at a time and then the rest: for a count of 7, one word
// covers bytes 0 to 3 and the tail loop bytes 4 to 6. A second pass restores the input, which is
// why Encode and Decode can share it.
void CEncryptedString::InvertBytes(BYTE* buffer, int count) {
    if (!buffer || count <= 0) return;
    const int words = count / 4;
    for (int i = 0; i < words; ++i) {
        // The buffer need not be aligned for 32-bit access.
        UINT32 word;
        memcpy(&word, buffer + i * 4, sizeof word);
        word = ~word;
        memcpy(buffer + i * 4, &word, sizeof word);
    }
    for (int i = words * 4; i < count; ++i) buffer[i] = static_cast<BYTE>(~buffer[i]);
}

bool CEncryptedString::Decode(BYTE* buffer, int count) {
    InvertBytes(buffer, count);
    return true;
}

bool CEncryptedString::Encode(BYTE* buffer, int count) {
    InvertBytes(buffer, count);
    return true;
}

bool CEncryptedString::EnsureDecoded() {
    CLockGuard guard(m_lock);
    // Once decoded, both buffers stay as they are, also for a text that
    // decodes to nothing: a pointer handed out earlier must stay valid.
    if (m_bDecoded) return !m_strDecoded.IsEmpty();
    // Null data is accepted only with length zero. A negative length must stop here, before it is
    // widened to an unsigned size.
    if ((!m_pData && m_nLength != 0) || m_nLength < 0) {
        DV_TRACE_ERROR(MsgNoData, m_nLength);
        return false;
    }
    // The block is made once; a retry after a failed decoder reuses it.
    const ULONGLONG size = static_cast<ULONGLONG>(m_nLength) + 1;
    if (m_decodedBytes.GetSize() != size && !m_decodedBytes.AllocateNew(size)) {
        DV_TRACE_ERROR(MsgAllocationFailed, m_nLength);
        return false;
    }
    BYTE* bytes = m_decodedBytes.GetData();
    ZeroMemory(bytes, static_cast<size_t>(size));
    // Each attempt starts from the source again, since inverting an already decoded buffer would
    // encode it.
    if (m_nLength) memcpy(bytes, m_pData, static_cast<size_t>(m_nLength));
    bytes[m_nLength] = 0;
    if (!Decode(bytes, m_nLength)) {
        DV_TRACE_ERROR(MsgDecodeFailed);
        return false;
    }
    CExceptionInfo info;
    try {
        // strlen ends the wide text at the first zero byte, even if m_nLength is larger.
        m_strDecoded = CStringW(reinterpret_cast<const char*>(bytes), static_cast<int>(strlen(reinterpret_cast<const char*>(bytes))),
                                CP_THREAD_ACP);
        // Set only after the conversion, so an exception there leaves the next call free to retry.
        m_bDecoded = true;
    }
    DV_CATCH_ALLOC_ATL(info)
    return !m_strDecoded.IsEmpty();
}

const char* CEncryptedString::GetStringA() {
    // The result is ignored because the narrow bytes may be usable even when the wide conversion
    // failed.
    EnsureDecoded();
    CLockGuard guard(m_lock);
    const BYTE* bytes = m_decodedBytes.GetData();
    return bytes ? reinterpret_cast<const char*>(bytes) : "";
}

const wchar_t* CEncryptedString::GetStringW() {
    // The pointer outlives the lock because a decoded string is not changed again. A text that
    // decodes to nothing takes the warning path below.
    if (EnsureDecoded()) return m_strDecoded.GetString();
    DV_TRACE_WARNING(MsgNotDecoded);
    return L"";
}

} // namespace dvLib
