// The browser's var store: what the module relies on when it makes and
// passes vars (UTF-8 refusal, references, dictionary semantics).
#include "pepper/browser/var_store.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

// Memory that runs out on demand: once armed, operator new fails after the
// given number of further allocations.
namespace {
long g_allocations_left = -1;  // -1: never fails
}  // namespace

void* operator new(std::size_t size) {
  if (g_allocations_left == 0) throw std::bad_alloc();
  if (g_allocations_left > 0) --g_allocations_left;
  if (void* block = std::malloc(size ? size : 1)) return block;
  throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }

namespace pepper::browser {
namespace {

class MemoryFailsAfter {
 public:
  explicit MemoryFailsAfter(long allocations) { g_allocations_left = allocations; }
  MemoryFailsAfter(const MemoryFailsAfter&) = delete;
  MemoryFailsAfter& operator=(const MemoryFailsAfter&) = delete;
  ~MemoryFailsAfter() { g_allocations_left = -1; }
};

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

// A message of every kind of var, as a page's JSON makes one: a dictionary
// of strings (long enough to live on the heap), nested arrays and a
// dictionary inside. Built through the store's calls, as the host builds it.
void BuildMessage(VarStore& store, const PP_Var& root) {
  for (int i = 0; i < 20; ++i) {
    ScopedVar text(store.MakeString("a string of more than fifteen bytes, number " + std::to_string(i)));
    ASSERT_TRUE(store.Set(root, "key number " + std::to_string(i), text.get()));
  }
  ScopedVar list(store.MakeArray());
  PP_Var inner = list.get();
  for (int i = 0; i < 40; ++i) {
    ScopedVar next(i % 2 ? store.MakeArray() : store.MakeDictionary());
    ScopedVar text(store.MakeString("an element of more than fifteen bytes"));
    if (store.ArrayOf(inner)) {
      store.Append(inner, text.get());
      store.Append(inner, next.get());
    } else {
      store.Set(inner, "text", text.get());
      store.Set(inner, "next", next.get());
    }
    inner = next.get();
  }
  ASSERT_TRUE(store.Set(root, "list", list.get()));
  ASSERT_TRUE(store.Set(root, "key number 3", IntVar(3)));  // a replacement
}

TEST_F(VarStoreTest, DroppingTheLastReferenceNeedsNoMemory) {
  // Vars die in destructors, often while a bad_alloc unwinds: a release
  // that allocates would end the process there.
  EXPECT_EXIT(
      {
        ScopedVar root(store.MakeDictionary());
        BuildMessage(store, root.get());
        {
          const MemoryFailsAfter none(0);
          root = ScopedVar();
        }
        std::exit(store.live_vars() == baseline ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(VarStoreTest, MemoryFailureAtEveryAllocationLeavesTheStoreWhole) {
  // Fail the Nth allocation of building a message, for every N: what was
  // built stays consistent (every key found is where the index says) and
  // everything dies with its last reference.
  for (long n = 0;; ++n) {
    ScopedVar root(store.MakeDictionary());
    bool failed = false;
    {
      const MemoryFailsAfter limit(n);
      try {
        BuildMessage(store, root.get());
      } catch (const std::bad_alloc&) {
        failed = true;
      }
    }
    const Dictionary* dict = store.DictionaryOf(root.get());
    ASSERT_NE(dict, nullptr);
    size_t found = 0;
    for (const auto& entry : dict->entries()) {
      const PP_Var* value = dict->Find(entry.first);
      ASSERT_TRUE(value) << "n = " << n << ": key " << entry.first << " not in the index";
      EXPECT_EQ(value, &entry.second) << "n = " << n;
      ++found;
    }
    for (int i = 0; i < 20; ++i) {
      const std::string key = "key number " + std::to_string(i);
      if (const PP_Var* value = dict->Find(key)) {
        bool in_entries = false;
        for (const auto& entry : dict->entries()) {
          in_entries = in_entries || (&entry.second == value && entry.first == key);
        }
        ASSERT_TRUE(in_entries) << "n = " << n << ": the index sends " << key << " elsewhere";
      }
    }
    root = ScopedVar();
    ASSERT_EQ(store.live_vars(), baseline) << "n = " << n << ": vars leaked";
    if (!failed) break;
  }
}

}  // namespace
}  // namespace pepper::browser
