// The processor identification record: nothing fills it in the library, so
// a subclass fills the fields here to check the decoding and the clearing.
#include <gtest/gtest.h>
#include "dvProcessorInfo.h"
#include <string.h>

using dvLib::CProcessorInfo;

namespace {

// Gives the tests direct access to the raw fields, so a clear can be checked on the stored data
// and not only through the public getters.
class FilledRecord : public CProcessorInfo {
public:
    void Fill(DWORD signature, DWORD features, BOOL available, BOOL signatureAvailable) {
        // Twelve characters and the terminator make 13 bytes. This and the other fill values are
        // nonzero so that a cleared field can be told from an untouched one.
        memcpy(m_szVendor, "VendorTwelve", 13);
        m_dwSignature = signature;
        m_dwFeatureFlags = features;
        memset(m_serialNumber, 0x5A, sizeof m_serialNumber);
        m_bAvailable = available;
        m_bSignatureAvailable = signatureAvailable;
        wcscpy(m_szVendorText, L"VendorTwelve");
        wcscpy(m_szSerialNumberText, L"0000-0001");
    }
    const char* Vendor() const { return m_szVendor; }
    DWORD Signature() const { return m_dwSignature; }
    DWORD Features() const { return m_dwFeatureFlags; }
    bool SerialCleared() const {
        static const BYTE zero[12] = {};
        // One byte left at 0x5A is enough to make this false, so a partial clear does not pass.
        return memcmp(zero, m_serialNumber, 12) == 0;
    }
};

} // namespace

TEST(ProcessorRecord, NewRecordIsEmptyAndClearsChangeNothing) {
    CProcessorInfo* info = new CProcessorInfo;
    // The first round ends with the clears, and the second repeats the checks to show they left
    // the empty record as it was.
    for (int round = 0; round < 2; ++round) {
        EXPECT_FALSE(info->IsAvailable());
        EXPECT_FALSE(info->HasSerialNumber());
        // The OR is 0 only when each of the six fields is 0.
        EXPECT_EQ(0u, info->GetStepping() | info->GetModel() | info->GetFamily() | info->GetType() |
                          info->GetExtendedModel() | info->GetExtendedFamily());
        EXPECT_STREQ(L"", info->GetVendorText());
        EXPECT_STREQ(L"", info->GetSerialNumberText());
        EXPECT_EQ(0, info->ClearVendor());
        EXPECT_EQ(0, info->ClearSignature());
        EXPECT_EQ(0, info->ClearFeatureFlags());
        EXPECT_EQ(0, info->ClearSerialNumber());
    }
    delete info;
}

TEST(ProcessorRecord, SignatureAndFeatureFlagsDecode) {
    // From the low end the fields are stepping (4 bits), model (4), family (4), type (2), two
    // unused bits, extended model (4) and extended family (12). So 0x000906EA gives A, E, 6, 0, 9
    // and 0. The getters return raw fields: 0x00A20F12 has family F and extended family A, which
    // are not added together.
    struct Case {
        DWORD signature;
        DWORD stepping, model, family, type, extendedModel, extendedFamily;
    } cases[] = {
        {0x000906EA, 0xA, 0xE, 0x6, 0, 0x9, 0x0},
        {0x00A20F12, 0x2, 0x1, 0xF, 0, 0x2, 0xA},
        {0x00003001, 0x1, 0x0, 0x0, 3, 0x0, 0x0},
        {0xFFFFFFFF, 0xF, 0xF, 0xF, 3, 0xF, 0xFFF},  // bits 14-15 belong to no field
    };
    for (const Case& c : cases) {
        FilledRecord record;
        record.Fill(c.signature, 0, TRUE, TRUE);
        EXPECT_EQ(c.stepping, record.GetStepping()) << std::hex << c.signature;
        EXPECT_EQ(c.model, record.GetModel()) << std::hex << c.signature;
        EXPECT_EQ(c.family, record.GetFamily()) << std::hex << c.signature;
        EXPECT_EQ(c.type, record.GetType()) << std::hex << c.signature;
        EXPECT_EQ(c.extendedModel, record.GetExtendedModel()) << std::hex << c.signature;
        EXPECT_EQ(c.extendedFamily, record.GetExtendedFamily()) << std::hex << c.signature;
    }
    FilledRecord record;
    record.Fill(0, 0x40000, TRUE, TRUE);
    EXPECT_TRUE(record.HasSerialNumber());
    // Every bit but bit 18 is set, so the answer must depend on that bit alone.
    record.Fill(0, ~0x40000u, TRUE, TRUE);
    EXPECT_FALSE(record.HasSerialNumber());
    EXPECT_TRUE(record.IsAvailable());
    EXPECT_STREQ(L"VendorTwelve", record.GetVendorText());
    EXPECT_STREQ(L"0000-0001", record.GetSerialNumberText());
}

TEST(ProcessorRecord, ClearingNeedsTheAvailabilityFlags) {
    // The conditions build up: the vendor needs the first flag, the signature and feature flags
    // need both, and the serial number needs both plus feature bit 18. The first row shows that
    // the second flag alone clears nothing.
    struct Case {
        BOOL available, signatureAvailable;
        DWORD features;
        bool vendorCleared, signatureCleared, serialCleared;
    } cases[] = {
        {FALSE, TRUE, 0x40000, false, false, false},
        {TRUE, FALSE, 0x40000, true, false, false},
        {TRUE, TRUE, 0x40000, true, true, true},
        {TRUE, TRUE, 0x00001, true, true, false},  // no serial number to clear
    };
    for (const Case& c : cases) {
        FilledRecord record;
        record.Fill(0x906EA, c.features, c.available, c.signatureAvailable);
        // The serial number first: clearing the flags takes its bit away.
        EXPECT_EQ(0, record.ClearSerialNumber());
        // A clear that is skipped for want of a flag still returns 0, so the result does not tell
        // whether anything was cleared; the fields below do.
        EXPECT_EQ(0, record.ClearVendor());
        EXPECT_EQ(0, record.ClearSignature());
        EXPECT_EQ(0, record.ClearFeatureFlags());
        EXPECT_EQ(c.vendorCleared, record.Vendor()[0] == 0);
        EXPECT_EQ(c.signatureCleared, record.Signature() == 0);
        // The feature flags share the signature's expectation because both depend on the same two
        // flags.
        EXPECT_EQ(c.signatureCleared, record.Features() == 0);
        EXPECT_EQ(c.serialCleared, record.SerialCleared());
        // The wide texts are no part of the clearing.
        EXPECT_STREQ(L"VendorTwelve", record.GetVendorText());
    }
}

TEST(ProcessorRecord, CopyAnsiToWide) {
    wchar_t buffer[8];
    // The filler shows how far a conversion writes into the buffer.
    wmemset(buffer, L'#', 8);
    // Byte 0xE9 becomes U+00E9 under an ANSI code page such as Windows-1252; the expected text
    // relies on such a code page.
    EXPECT_TRUE(dvLib::CopyAnsiToWide("caf\xe9", buffer));
    EXPECT_STREQ(L"caf\u00e9", buffer);
    // Four characters and the terminator fill indexes 0 to 4, so index 5 is the first that must
    // stay untouched.
    EXPECT_EQ(L'#', buffer[5]);
    EXPECT_TRUE(dvLib::CopyAnsiToWide("", buffer));
    EXPECT_EQ(L'\0', buffer[0]);
    // No text converts as the empty text.
    buffer[0] = L'#';
    EXPECT_TRUE(dvLib::CopyAnsiToWide(nullptr, buffer));
    EXPECT_EQ(L'\0', buffer[0]);
    // A missing source counts as empty text, but a missing destination is a failure.
    EXPECT_FALSE(dvLib::CopyAnsiToWide("x", nullptr));
}
