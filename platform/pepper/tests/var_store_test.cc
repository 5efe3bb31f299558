// The browser's var store: what the module relies on when it makes and
// passes vars (UTF-8 refusal, references, dictionary semantics).
#include "pepper/browser/var_store.h"

#include <gtest/gtest.h>

#include <string>

namespace pepper::browser {
namespace {

TEST(Utf8, StrictValidation) {
  struct Case {
    const char* name;
    std::string bytes;
    bool valid;
  };
  const Case cases[] = {
      {"empty", "", true},
      {"ascii", "plain text, long enough for the 16-byte path", true},
      {"embedded NUL", std::string("a\0b", 3), true},
      {"two-byte", "\xC3\xA9", true},
      {"three-byte", "\xE2\x82\xAC", true},
      {"four-byte, last code point", "\xF4\x8F\xBF\xBF", true},
      {"non-ASCII after 16 ASCII bytes", "0123456789abcdef\xC3\xA9", true},
      {"lone continuation", "\x80", false},
      {"truncated two-byte at end", "abc\xC3", false},
      {"truncated four-byte", "\xF0\x9F\x98", false},
      {"bad continuation", "\xE2\x28\xA1", false},
      {"overlong slash", "\xC0\xAF", false},
      {"overlong three-byte", "\xE0\x80\xAF", false},
      {"surrogate", "\xED\xA0\x80", false},
      {"past U+10FFFF", "\xF4\x90\x80\x80", false},
      {"0xFF", "\xFF", false},
      {"invalid byte after 16 ASCII bytes", "0123456789abcdef\xFE", false},
      {"invalid byte inside a 16-byte run", "0123456\xFE" "89abcdefgh", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.bytes), c.valid) << c.name;
    ScopedVar var(VarStore::Get().MakeString(c.bytes));
    EXPECT_EQ(var.get().type, c.valid ? PP_VARTYPE_STRING : PP_VARTYPE_NULL) << c.name;
  }
}

class VarStoreTest : public ::testing::Test {
 protected:
  VarStore& store = VarStore::Get();
  const size_t baseline = store.live_vars();
  void TearDown() override { EXPECT_EQ(store.live_vars(), baseline) << "vars leaked"; }
};

TEST_F(VarStoreTest, ReleasingAContainerReleasesWhatItHolds) {
  {
    ScopedVar dict(store.MakeDictionary());
    ScopedVar array(store.MakeArray());
    ScopedVar text(store.MakeString("x"));
    ASSERT_TRUE(store.Append(array.get(), text.get()));
    ASSERT_TRUE(store.Set(dict.get(), "list", array.get()));
    ASSERT_TRUE(store.Set(dict.get(), "text", text.get()));
    EXPECT_EQ(store.live_vars(), baseline + 3);
  }
  // A structure nested far deeper than any stack frame budget still dies.
  ScopedVar outer(store.MakeArray());
  PP_Var inner = outer.get();
  for (int i = 0; i < 100000; ++i) {
    ScopedVar next(store.MakeArray());
    store.Append(inner, next.get());
    inner = next.get();
  }
}

TEST_F(VarStoreTest, DictionarySemantics) {
  ScopedVar dict(store.MakeDictionary());
  ScopedVar first(store.MakeString("first"));
  ScopedVar second(store.MakeString("second"));
  store.Set(dict.get(), "b", first.get());
  store.Set(dict.get(), "a", IntVar(1));
  store.Set(dict.get(), "c", NullVar());

  // Absent is undefined, stored null stays null.
  EXPECT_EQ(store.Lookup(dict.get(), "missing").type, PP_VARTYPE_UNDEFINED);
  EXPECT_EQ(store.Lookup(dict.get(), "c").type, PP_VARTYPE_NULL);
  EXPECT_EQ(store.Lookup(dict.get(), "B").type, PP_VARTYPE_UNDEFINED);

  // Replacing keeps the key's place and drops the old value's reference.
  store.Set(dict.get(), "b", second.get());
  first = ScopedVar();
  EXPECT_EQ(store.live_vars(), baseline + 2);
  const auto& entries = store.DictionaryOf(dict.get())->entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].first, "b");
  EXPECT_EQ(*store.StringOf(entries[0].second), "second");
  EXPECT_EQ(entries[1].first, "a");
  EXPECT_EQ(entries[2].first, "c");
  ScopedVar looked_up(store.Lookup(dict.get(), "b"));
  EXPECT_EQ(looked_up.get().value.as_id, second.get().value.as_id);

  // Setting into something that is not a dictionary changes nothing.
  EXPECT_FALSE(store.Set(second.get(), "k", IntVar(1)));
  EXPECT_FALSE(store.Set(NullVar(), "k", IntVar(1)));
}

}  // namespace
}  // namespace pepper::browser
