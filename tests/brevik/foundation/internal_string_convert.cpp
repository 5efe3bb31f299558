// Path trimming in a double-byte code page: the Wine prefix runs with a
// single-byte ANSI code page, so the walk is checked with Shift-JIS here.
#include <gtest/gtest.h>
#include "dvStringConvertImpl.h"
#include <string.h>

TEST(PathTrimming, TrailByteThatLooksLikeABackslashIsNoSeparator) {
    if (!IsValidCodePage(932)) GTEST_SKIP() << "code page 932 not installed";
    struct Case {
        const char* text;
        int kept;
    } cases[] = {
        {"C:\\\x95\x5C", 5},          // ends in a double-byte character whose trail is 0x5C
        {"C:\\\x95\x5C\\\\", 5},      // real backslashes behind it go
        {"C:\\dir\\", 6},
        {"\\\\", 0},
        {"", 0},
        {"\x95", 1},                  // a lone lead byte at the end counts as a character
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.kept, dvLib::detail::LengthWithoutTrailingBackslashesA(c.text, (int)strlen(c.text), 932))
            << c.text;
    // In a single-byte code page the same bytes end in a backslash.
    EXPECT_EQ(4, dvLib::detail::LengthWithoutTrailingBackslashesA("C:\\\x95\x5C", 5, 1252));
}
