// The module file loaded in-process the way the browser loads it: which
// PPB_Var versions it can live with, load failures, and that a whole
// conversation leaves no var behind.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "pepper/browser/module_host.h"
#include "pepper/browser/var_store.h"

namespace {

using pepper::browser::ModuleHost;
using pepper::browser::ScopedVar;
using pepper::browser::VarStore;

ScopedVar Text(const std::string& text) { return ScopedVar(VarStore::Get().MakeString(text)); }

// The items may be temporaries that end with the caller's statement, as in Send, so the dictionary
// has to keep the values alive by itself.
ScopedVar Dict(const std::vector<std::pair<std::string, ScopedVar>>& items) {
  ScopedVar dict(VarStore::Get().MakeDictionary());
  for (const auto& item : items) VarStore::Get().Set(dict.get(), item.first, item.second.get());
  return dict;
}

// The marker keeps a value that is no string from looking like an empty text.
std::string StringAt(const PP_Var& dict, const std::string& key) {
  ScopedVar value(VarStore::Get().Lookup(dict, key));
  const std::string* text = VarStore::Get().StringOf(value.get());
  return text ? *text : "<not a string>";
}

class Conversation {
 public:
  // The callback holds this object's address, so a Conversation must stay in place and outlive the
  // host it loads. It retains each reply because Send reads it after the callback has returned.
  std::unique_ptr<ModuleHost> Load(unsigned versions, std::string* error) {
    return ModuleHost::Load(
        FENNICK_MODULE_PATH, [this](const PP_Var& reply) { replies.push_back(ScopedVar::Retain(reply)); },
        error, versions);
  }
  // Sends one message and returns the payload's "newvalue" and the "result"
  // of the one reply it must bring.
  std::pair<std::string, std::string> Send(ModuleHost& host, const char* cmd,
                                           const std::string& value) {
    replies.clear();
    ScopedVar message = Dict({{"cmd", Text(cmd)}, {"payload", Dict({{"newvalue", Text(value)}})}});
    // The reply has to arrive during this call, since the replies are counted right after it.
    host.HandleMessage(message.get());
    // A wrong count is returned as text, so the caller's comparison fails and shows it, and
    // replies[0] is not read when there is none.
    if (replies.size() != 1) return {"<" + std::to_string(replies.size()) + " replies>", ""};
    ScopedVar payload(VarStore::Get().Lookup(replies[0].get(), "payload"));
    return {StringAt(payload.get(), "newvalue"), StringAt(replies[0].get(), "result")};
  }
  std::vector<ScopedVar> replies;
};

TEST(Module, WorksWithEveryPPBVarVersion) {
  // Counted before any load, so each round must come back to the same number.
  const size_t baseline = VarStore::Get().live_vars();
  for (unsigned versions : {pepper::browser::kVar_1_0, pepper::browser::kVar_1_1,
                            pepper::browser::kVar_1_2, pepper::browser::kAllVarVersions}) {
    SCOPED_TRACE(versions);
    Conversation conversation;
    std::string error;
    testing::internal::CaptureStdout();
    auto host = conversation.Load(versions, &error);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "CreateModule.\n");
    ASSERT_TRUE(host) << error;

    testing::internal::CaptureStdout();
    const auto encrypted = conversation.Send(*host, "encrypt", "h\xC3\xA9llo");
    const auto decrypted = conversation.Send(*host, "decrypt", encrypted.first);
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "received message\nreceived message\n");
    EXPECT_EQ(encrypted.second, "success");
    // The text, its NUL and the 32 header bytes make 6 + 1 + 32 = 39 bytes, which is 13 Base64
    // groups of 3 and so 52 characters. That is below the 76 of a full line, so no delimiter is
    // added.
    EXPECT_EQ(encrypted.first.size(), 52u);  // 6 bytes of text make a 39-byte blob
    EXPECT_EQ(decrypted, std::make_pair(std::string("h\xC3\xA9llo"), std::string("success")));

    host.reset();
    // The last reply is still held here and would count as a leak; the host goes first, so vars it
    // held are released before the count too.
    conversation.replies.clear();
    EXPECT_EQ(VarStore::Get().live_vars(), baseline) << "vars leaked";
  }
}

TEST(Module, LoadFailuresAreExplained) {
  Conversation conversation;
  std::string error;
  testing::internal::CaptureStdout();
  EXPECT_FALSE(conversation.Load(0, &error));  // a browser without PPB_Var
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_NE(error.find("PPP_InitializeModule"), std::string::npos) << error;

  error.clear();
  // The null callback is never needed, because there is no file to load. The error must name the
  // path.
  EXPECT_FALSE(ModuleHost::Load("/nonexistent/fennick.so", nullptr, &error));
  EXPECT_NE(error.find("/nonexistent/fennick.so"), std::string::npos) << error;

  // After a failed load the module loads again.
  testing::internal::CaptureStdout();
  // The same Conversation is used as for the refused load.
  auto host = conversation.Load(pepper::browser::kAllVarVersions, &error);
  std::fflush(stdout);
  testing::internal::GetCapturedStdout();
  EXPECT_TRUE(host) << error;
}

}  // namespace
