// The helpers through which the failure analyzers and the report write time
// and text values into an error instance's properties.
#include <gtest/gtest.h>
#include "dvErrorInstanceInternal.h"
#include "dvStringImpl.h"

using namespace dvLib;

namespace {

// One conversion: signed 32-bit seconds counted from 1970-01-01 UTC, and the complete SYSTEMTIME
// they must give.
struct TimeCase {
    LONG seconds;
    SYSTEMTIME expected;
};

TEST(ErrorProperties, UnixTimeBecomesUtcSystemTime) {
    // SYSTEMTIME puts the day of week before the day, so {1970, 1, 4, 1} is Thursday, 1 January.
    // The last two rows are the ends of the LONG range; negative seconds count back from 1970.
    const TimeCase cases[] = {
        {0, {1970, 1, 4, 1, 0, 0, 0, 0}},
        {-1, {1969, 12, 3, 31, 23, 59, 59, 0}},
        {0x7FFFFFFF, {2038, 1, 2, 19, 3, 14, 7, 0}},
        {(LONG)0x80000000, {1901, 12, 5, 13, 20, 45, 52, 0}},
    };
    for (const TimeCase& c : cases) {
        SYSTEMTIME got;
        // The 0xCC fill makes a field left unwritten, such as wMilliseconds, differ from the
        // expected 0.
        memset(&got, 0xCC, sizeof(got));
        ASSERT_EQ(S_OK, UnixTimeToSystemTime(c.seconds, &got)) << c.seconds;
        // SYSTEMTIME is eight WORDs without padding, so a byte comparison covers exactly its
        // fields.
        EXPECT_EQ(0, memcmp(&c.expected, &got, sizeof(got)))
            << c.seconds << ": " << got.wYear << "-" << got.wMonth << "-" << got.wDay << " " << got.wDayOfWeek
            << " " << got.wHour << ":" << got.wMinute << ":" << got.wSecond << "." << got.wMilliseconds;
    }
    EXPECT_EQ(E_INVALIDARG, UnixTimeToSystemTime(0, nullptr));
}

TEST(ErrorProperties, StringPropertyStoresAnIStringCopy) {
    CKeyValueCollectionImpl* properties = CKeyValueCollectionImpl::Create();
    ASSERT_NE(nullptr, properties);
    wchar_t text[] = L"app.exe";
    ASSERT_EQ(S_OK, CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageName, text));
    text[0] = L'X';  // the stored value is a copy

    // The text is held as an object, so reading it back takes GetObjectPtr and then QueryInterface
    // for IString.
    EXPECT_EQ(eValueObject, properties->GetType(ErrorPropImageName));
    IBase* object = nullptr;
    ASSERT_TRUE(properties->GetObjectPtr(ErrorPropImageName, &object));
    IString* value = nullptr;
    ASSERT_EQ(DV_S_OK, object->QueryInterface(IID_IString, (void**)&value));
    EXPECT_STREQ(L"app.exe", GetStringWFromIString(value));
    // Both calls handed out a reference, so each pointer is released, after the text has been
    // compared.
    value->Release();
    object->Release();

    // Null text stores nothing, also over an existing value.
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::SetStringProperty(properties, ErrorPropDescription, nullptr));
    EXPECT_FALSE(properties->Exists(ErrorPropDescription));
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::SetStringProperty(properties, ErrorPropImageName, nullptr));
    // Only the image name remains: the refused null writes neither removed it nor added a
    // description.
    EXPECT_EQ(1u, properties->GetCount());
    EXPECT_EQ(E_INVALIDARG, CErrorInstanceImpl::SetStringProperty(nullptr, ErrorPropImageName, L"x"));
    properties->Release();
}

} // namespace
