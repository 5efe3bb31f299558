// Every ordinal of these families resolves in the loaded library, and a few
// called through their ordinals do what their names say.
#include <gtest/gtest.h>
#include "dvObject.h"
#include "dvStringConvert.h"

namespace {

// Both ends are inclusive, so a single ordinal has first equal to last. The family only labels a
// failure.
struct Range {
    const char* family;
    WORD first;
    WORD last;
};

// A family may take several rows, because its ordinals need not be contiguous: CArchive has 1288
// to 1297 and then 1304, and nothing between them is checked.
const Range kRanges[] = {
    {"object model", 128, 129},
    {"CArchive", 1288, 1297},
    {"CArchive", 1304, 1304},
    {"CArchive", 1311, 1353},
    {"CArchive", 1358, 1391},
    {"CArchive", 1401, 1404},
    {"CCircularBuffer", 1476, 1499},
    {"CCoInitialize", 1525, 1541},
    {"CCoInitializeDefault", 1898, 1910},
    {"shared AddRef", 281, 281},
    {"CInstalledApps", 612, 635},
    {"shared Release", 638, 638},
    {"installed-folder buffer getters", 926, 935},
    {"CStoreClient", 970, 995},
    {"CGlobalInterfaceTable", 2260, 2274},
    {"CImm32Module", 2318, 2335},
    {"CKernel32Module", 2477, 2494},
    {"CModule", 2583, 2608},
    {"COle32Module", 2682, 2699},
    {"COSInfo", 2700, 2739},
    {"CPropertyHelper", 2777, 2802},
    {"CPEBReader", 2747, 2751},
    {"CPrivilege", 2752, 2776},
    {"CPsapiModule", 2803, 2820},
    {"CSplitPath", 3221, 3262},
    {"CModuleRecord, CNtDllModule, CSystemInfo", 3337, 3404},
    {"string conversion", 3276, 3303},
    {"CToolhelpModule", 3606, 3623},
    {"CVariantArray", 3650, 3700},
    {"CVariantByteArray", 3701, 3741},
    {"CVersionInfo", 3742, 3764},
    {"CWtsApiModule", 3863, 3880},
    {"COSInfo", 3883, 3884},
    {"COSInfo allocation", 4400, 4409},
    {"CObjectRoot allocation", 4410, 4419},
    {"CRT failure-handler installers", 5200, 5265},
    {"CVersionInfo and entry allocation", 5600, 5619},
    {"CProcessRecord and CPEBReader allocation", 5500, 5519},
};

// Nothing checks that F matches the real signature, so each caller must spell out the exact
// parameter types. The result is null when the ordinal does not resolve.
template <class F> F ByOrdinal(WORD ordinal) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"brevik.dll"), MAKEINTRESOURCEA(ordinal))));
}

} // namespace

TEST(ExportOrdinals, EveryOrdinalResolves) {
    // Stops here if the library is not loaded, instead of reporting a failure for each ordinal
    // below.
    ASSERT_NE(nullptr, GetModuleHandleW(L"brevik.dll"));
    // The inner counter is a WORD, so a range must end below 65535; at that value the increment
    // would wrap to 0 and the loop would not end.
    for (const Range& r : kRanges)
        for (WORD n = r.first; n <= r.last; ++n) EXPECT_NE(nullptr, ByOrdinal<void (*)()>(n)) << r.family << " " << n;
}

TEST(ExportOrdinals, CallsThroughOrdinalsReachTheRightFunctions) {
    EXPECT_EQ(dvLib::GetLibraryObjectCount(), ByOrdinal<LONG(WINAPI*)()>(128)());
    CStringW text;
    ASSERT_EQ(S_OK, ByOrdinal<HRESULT (*)(const GUID&, CStringW&)>(3284)(GUID_NULL, text));
    EXPECT_STREQ(L"{00000000-0000-0000-0000-000000000000}", text.GetString());
    CStringA narrow;
    // U+00E9 must come out as the two UTF-8 bytes C3 A9, which tells UTF-8 from a single-byte code
    // page.
    ASSERT_EQ(S_OK, ByOrdinal<HRESULT (*)(const wchar_t*, CStringA&)>(3298)(L"\x00e9", narrow));
    EXPECT_STREQ("\xc3\xa9", narrow.GetString());
    EXPECT_TRUE(ByOrdinal<bool (*)()>(2704)());   // Is64BitWindows
    EXPECT_FALSE(ByOrdinal<bool (*)()>(2702)());  // a system a 64-bit build never meets
    VARIANT_BOOL flag = 0;
    // Any nonzero BOOL has to become VARIANT_TRUE, which is -1, so 5 must not be copied through.
    // The outer parentheses keep the commas in the template argument from splitting the macro's
    // arguments.
    EXPECT_EQ(S_OK, (ByOrdinal<HRESULT (*)(BOOL, VARIANT_BOOL* const&)>(2783)(5, &flag)));  // GetProperty of a BOOL
    EXPECT_EQ(VARIANT_TRUE, flag);
    EXPECT_EQ(E_FAIL, ByOrdinal<HRESULT (*)(LONG)>(1536)(7));  // CCoInitialize::InitializeApartment
    bool enabled = false;  // IsCurrentProcessPrivilegeEnabled
    // Windows normally enables this privilege for every user, so the test needs no special rights.
    EXPECT_TRUE(ByOrdinal<bool (*)(const wchar_t*, bool*)>(2774)(L"SeChangeNotifyPrivilege", &enabled));
    EXPECT_TRUE(enabled);
}
