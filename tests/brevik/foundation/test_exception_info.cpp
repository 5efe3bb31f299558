// The exception record as hosts see it through the export table.
#include <gtest/gtest.h>
#include "dvExceptionInfo.h"

namespace {

using dvLib::CExceptionInfo;

TEST(ExceptionInfo, StartsEmpty) {
    CExceptionInfo info;
    EXPECT_FALSE(info.HasException());
    EXPECT_EQ(0, info.GetType());
    EXPECT_EQ(0, info.GetLine());
    EXPECT_EQ(nullptr, info.GetName());
    EXPECT_EQ(nullptr, info.GetFile());
    EXPECT_EQ(nullptr, info.GetContext());
    // Name, file and context are null while unset, but the description is an empty string, so it
    // can be printed without a null check.
    ASSERT_NE(nullptr, info.GetDescription());
    EXPECT_STREQ(L"", info.GetDescription());
}

TEST(ExceptionInfo, FormatPrintsNameDescriptionContextFileAndLine) {
    CExceptionInfo info;
    info.SetType(CExceptionInfo::TypeAtlException);
    info.SetName(L"CAtlException");
    info.SetDescription(L"0x80004005");
    info.SetContext(L"opening the store");
    info.SetFile(L"..\\Source\\dvFile");
    info.SetLine(417);
    EXPECT_STREQ(L"CAtlException, 0x80004005, opening the store, ..\\Source\\dvFile(417)", info.Format());
    // A second Format starts from scratch rather than appending.
    EXPECT_STREQ(L"CAtlException, 0x80004005, opening the store, ..\\Source\\dvFile(417)", info.Format());
}

TEST(ExceptionInfo, ResetKeepsOnlyTheContext) {
    CExceptionInfo info;
    info.SetContext(L"ctx");
    info.SetType(19);
    info.SetName(L"std::bad_alloc");
    info.SetDescription("bad allocation");
    info.SetFile(L"..\\Source\\dvMemory");
    info.SetLine(12);
    // Formatting before Reset leaves an old text behind, which the Format call at the end must
    // replace even though name and file are null again.
    info.Format();

    info.Reset();
    EXPECT_FALSE(info.HasException());
    EXPECT_EQ(0, info.GetLine());
    EXPECT_EQ(nullptr, info.GetName());
    EXPECT_EQ(nullptr, info.GetFile());
    EXPECT_STREQ(L"", info.GetDescription());
    EXPECT_STREQ(L"ctx", info.GetContext());
    // Only the context is searched for, so the layout around missing fields is left open here.
    EXPECT_NE(nullptr, wcsstr(info.Format(), L"ctx"));
}

TEST(ExceptionInfo, SetDescriptionCopiesBothWidths) {
    CExceptionInfo info;
    char narrow[] = "out of memory";
    info.SetDescription(narrow);
    // Changing the source after the call tells a copy from a kept pointer.
    narrow[0] = 'X';
    EXPECT_STREQ(L"out of memory", info.GetDescription());

    wchar_t wide[] = L"wide text";
    info.SetDescription(wide);
    wide[0] = L'X';
    EXPECT_STREQ(L"wide text", info.GetDescription());

    // The cast picks the wide overload; null clears the text rather than leaving the old one or
    // giving a null description.
    info.SetDescription(static_cast<const wchar_t*>(nullptr));
    EXPECT_STREQ(L"", info.GetDescription());
    // Gives the narrow null something to clear, since the description is already empty at this
    // point.
    info.SetDescription("x");
    info.SetDescription(static_cast<const char*>(nullptr));
    EXPECT_STREQ(L"", info.GetDescription());
}

TEST(ExceptionInfo, HeapObjectsUseTheClassAllocators) {
    CExceptionInfo* info = new CExceptionInfo;
    info->SetType(21);
    // Setting the type is enough to count as an exception; no name or description is needed.
    EXPECT_TRUE(info->HasException());
    delete info;
    // The array form goes through different operators from the single object, so new[] has to be
    // paired with delete[].
    CExceptionInfo* many = new CExceptionInfo[3];
    EXPECT_FALSE(many[2].HasException());
    delete[] many;
}

} // namespace
