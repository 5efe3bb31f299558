/*
 * Keeps the raw identification data of a processor and splits it into fields on request. The
 * constructor zeroes everything, so the getters answer zero or empty text until the members are
 * filled. The Clear methods act only when the availability flags allow it, while the field and
 * text getters don't look at those flags. CopyAnsiToWide is a separate text helper.
 */
#include "dvProcessorInfo.h"
#include "dvStringConvert.h"
#include "dvTraceProvider.h"
#include <string.h>

// {b6b250e5-4c86-45d2-9b5a-d8eb7192829e}
DV_TRACE_UNIT(0xb6b250e5, 0x4c86, 0x45d2, 0x9b, 0x5a, 0xd8, 0xeb, 0x71, 0x92, 0x82, 0x9e);

namespace dvLib {

namespace {

enum : USHORT {
    MsgNullDestination = 10,
    MsgNotConverted = 11,
};

const DWORD kSerialNumberFlag = 0x40000;

} // namespace

DV_IMPLEMENT_ALLOCATORS(CProcessorInfo)

CProcessorInfo::CProcessorInfo()
    : m_dwSignature(0), m_dwFeatureFlags(0), m_bSignatureAvailable(FALSE), m_bAvailable(FALSE) {
    ::ZeroMemory(m_szVendor, sizeof m_szVendor);
    ::ZeroMemory(m_serialNumber, sizeof m_serialNumber);
    ::ZeroMemory(m_szVendorText, sizeof m_szVendorText);
    ::ZeroMemory(m_szSerialNumberText, sizeof m_szSerialNumberText);
}

CProcessorInfo::~CProcessorInfo() {}

BOOL CProcessorInfo::IsAvailable() const { return m_bAvailable; }
// The getters from here to GetExtendedFamily return bit fields as stored, without combining them.
// A signature of 0x306C3 gives stepping 3, model 12, family 6, type 0, extended model 3 and
// extended family 0.
DWORD CProcessorInfo::GetStepping() const { return m_dwSignature & 0xF; }
DWORD CProcessorInfo::GetModel() const { return (m_dwSignature >> 4) & 0xF; }
DWORD CProcessorInfo::GetFamily() const { return (m_dwSignature >> 8) & 0xF; }
DWORD CProcessorInfo::GetType() const { return (m_dwSignature >> 12) & 0x3; }
DWORD CProcessorInfo::GetExtendedModel() const { return (m_dwSignature >> 16) & 0xF; }
DWORD CProcessorInfo::GetExtendedFamily() const { return m_dwSignature >> 20; }
BOOL CProcessorInfo::HasSerialNumber() const { return (m_dwFeatureFlags & kSerialNumberFlag) != 0; }
const wchar_t* CProcessorInfo::GetVendorText() const { return m_szVendorText; }
const wchar_t* CProcessorInfo::GetSerialNumberText() const { return m_szSerialNumberText; }

int CProcessorInfo::ClearVendor() {
    if (m_bAvailable) ::ZeroMemory(m_szVendor, sizeof m_szVendor);
    return 0;
}

int CProcessorInfo::ClearSignature() {
    if (m_bAvailable && m_bSignatureAvailable) m_dwSignature = 0;
    return 0;
}

int CProcessorInfo::ClearFeatureFlags() {
    if (m_bAvailable && m_bSignatureAvailable) m_dwFeatureFlags = 0;
    return 0;
}

// HasSerialNumber reads the feature flags, so this must run before ClearFeatureFlags; afterwards
// it would leave the number in place.
int CProcessorInfo::ClearSerialNumber() {
    if (m_bAvailable && m_bSignatureAvailable && HasSerialNumber())
        ::ZeroMemory(m_serialNumber, sizeof m_serialNumber);
    return 0;
}

// The destination's size isn't passed, so the caller must provide room for the converted text and
// its terminator: "abc" writes 4 characters, 8 bytes. On failure nothing is written.
bool CopyAnsiToWide(const char* text, wchar_t* destination) {
    if (!destination) {
        DV_TRACE_ERROR(MsgNullDestination);
        return false;
    }
    CStringW wide;
    if (!ConvertString(text, wide)) {
        DV_TRACE_ERROR(MsgNotConverted, text);
        return false;
    }
    ::memcpy(destination, wide.GetString(), ((size_t)wide.GetLength() + 1) * sizeof(wchar_t));
    return true;
}

} // namespace dvLib
