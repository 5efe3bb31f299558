// A processor identification record in the layout of the CPUID vendor and
// signature leaves, with accessors that decode the signature. The library
// never fills it: a new record holds zeros, and every accessor answers 0,
// FALSE or an empty text until a subclass fills the fields.
#pragma once
#include "dvBase.h"

namespace dvLib {

class CProcessorInfo {
    DV_DECLARE_ALLOCATORS();

public:
    CProcessorInfo();
    virtual ~CProcessorInfo();

    BOOL IsAvailable() const;
    // Fields of the signature (CPUID leaf 1, EAX).
    DWORD GetStepping() const;        // bits 0-3
    DWORD GetModel() const;           // bits 4-7
    DWORD GetFamily() const;          // bits 8-11
    DWORD GetType() const;            // bits 12-13
    DWORD GetExtendedModel() const;   // bits 16-19
    DWORD GetExtendedFamily() const;  // bits 20-31
    // Bit 18 of the feature flags (CPUID leaf 1, EDX).
    BOOL HasSerialNumber() const;
    const wchar_t* GetVendorText() const;
    const wchar_t* GetSerialNumberText() const;

    // Each clears its field only while identification is available (and,
    // but for the vendor, the signature too); each answers 0.
    int ClearVendor();
    int ClearSignature();
    int ClearFeatureFlags();
    // Only when the feature flags say the processor has a serial number.
    int ClearSerialNumber();

protected:
    char m_szVendor[13];
    DWORD m_dwSignature;
    DWORD m_dwFeatureFlags;
    BYTE m_serialNumber[12];
    BOOL m_bSignatureAvailable;
    BOOL m_bAvailable;
    wchar_t m_szVendorText[13];
    wchar_t m_szSerialNumberText[30];
};

// ANSI text through the ANSI code page into the caller's buffer, terminator
// included. The buffer must hold the whole converted text: its size is not
// known here. A failed conversion answers false and leaves the buffer alone.
bool CopyAnsiToWide(const char* text, wchar_t* destination);

} // namespace dvLib
