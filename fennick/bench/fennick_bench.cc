// What the message path costs beside the LibTomCrypt calls it cannot avoid.
// Each "message" benchmark builds an "encrypt" or "decrypt" message as the
// browser would, delivers it to the loaded module and takes the reply; each
// "bare" benchmark runs only PBKDF2 (1000 iterations, 48 bytes) and EAX over
// the same number of bytes. The ratios of the medians are printed last.
#include <benchmark/benchmark.h>
#include <ext/stdio_filebuf.h>
#include <tomcrypt.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "pepper/browser/module_host.h"
#include "pepper/browser/var_store.h"

namespace {

using pepper::browser::ModuleHost;
using pepper::browser::ScopedVar;
using pepper::browser::VarStore;

// The bare codec runs are measured with the module's own password, so this
// must stay equal to the one in helper_functions.cc.
const char kPassword[] = "zztn* itephm = hbrlkm_fsmo<pzvl*>(sarlgq_yihi + 7";

struct Fixture {
  std::unique_ptr<ModuleHost> host;
  ScopedVar reply;
  std::map<std::string, std::string> plain;      // by size name
  std::map<std::string, std::string> encrypted;  // the module's Base64 text of plain
};
Fixture* g_fixture = nullptr;

void Die(const std::string& why) {
  std::fprintf(stderr, "fennick_bench: %s\n", why.c_str());
  std::exit(1);
}

ScopedVar Message(const char* cmd, const std::string& value) {
  VarStore& store = VarStore::Get();
  ScopedVar payload(store.MakeDictionary());
  ScopedVar text(store.MakeString(value));
  store.Set(payload.get(), "newvalue", text.get());
  ScopedVar message(store.MakeDictionary());
  ScopedVar command(store.MakeString(cmd));
  store.Set(message.get(), "cmd", command.get());
  store.Set(message.get(), "payload", payload.get());
  return message;
}

// Delivers one message and returns the reply's "newvalue", checking success.
std::string RoundTrip(const char* cmd, const std::string& value) {
  ScopedVar message = Message(cmd, value);
  g_fixture->host->HandleMessage(message.get());
  VarStore& store = VarStore::Get();
  ScopedVar result(store.Lookup(g_fixture->reply.get(), "result"));
  const std::string* text = store.StringOf(result.get());
  if (!text || *text != "success") Die(std::string(cmd) + " failed");
  ScopedVar payload(store.Lookup(g_fixture->reply.get(), "payload"));
  ScopedVar value_var(store.Lookup(payload.get(), "newvalue"));
  return *store.StringOf(value_var.get());
}

void BM_Message(benchmark::State& state, const char* cmd, const char* size) {
  const std::string& input =
      std::string(cmd) == "encrypt" ? g_fixture->plain[size] : g_fixture->encrypted[size];
  for (auto _ : state) {
    // The page has made its message before the module sees it.
    state.PauseTiming();
    ScopedVar message = Message(cmd, input);
    g_fixture->reply = ScopedVar();
    state.ResumeTiming();
    g_fixture->host->HandleMessage(message.get());
    benchmark::DoNotOptimize(g_fixture->reply.get());
  }
}

void BM_Bare(benchmark::State& state, const char* cmd, const char* size) {
  const int cipher = register_cipher(&aes_desc) == -1 ? -1 : find_cipher("aes");
  const int hash = register_hash(&sha256_desc) == -1 ? -1 : find_hash("sha256");
  if (cipher == -1 || hash == -1) Die("LibTomCrypt has no AES or SHA-256");
  const std::string& text = g_fixture->plain[size];
  const size_t len = text.size() + 1;  // the module encrypts the NUL too
  std::vector<unsigned char> salt(16, 7), input(text.begin(), text.end()), output(len), tag(16);
  input.push_back(0);
  const bool encrypt = std::string(cmd) == "encrypt";
  for (auto _ : state) {
    unsigned char derived[48];
    unsigned long derived_len = sizeof derived;
    pkcs_5_alg2(reinterpret_cast<const unsigned char*>(kPassword), sizeof kPassword - 1,
                salt.data(), 16, 1000, hash, derived, &derived_len);
    unsigned long tag_len = 16;
    int verified = 0;
    if (encrypt) {
      eax_encrypt_authenticate_memory(cipher, derived, 32, derived + 32, 16, nullptr, 0,
                                      input.data(), len, output.data(), tag.data(), &tag_len);
    } else {
      eax_decrypt_verify_memory(cipher, derived, 32, derived + 32, 16, nullptr, 0, input.data(),
                                len, output.data(), tag.data(), 16, &verified);
    }
    benchmark::DoNotOptimize(output.data());
  }
}

// Keeps the median of each benchmark to print the ratios at the end.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  explicit RatioReporter(bool color) : ConsoleReporter(color ? OO_Defaults : OO_Tabular) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        medians_[run.run_name.function_name] = run.GetAdjustedCPUTime();
      }
    }
  }
  void PrintRatios() {
    std::ostream& out = GetOutputStream();
    out << "\nmessage path / bare LibTomCrypt calls (median CPU time):\n";
    for (const char* cmd : {"encrypt", "decrypt"}) {
      for (const char* size : {"43 chars", "1 MiB"}) {
        const std::string key = std::string(cmd) + "/" + size;
        const double bare = medians_["bare/" + key];
        const double message = medians_["message/" + key];
        if (bare > 0) out << "  " << key << ": " << message / bare << "x\n";
      }
    }
  }

 private:
  std::map<std::string, double> medians_;
};

}  // namespace

int main(int argc, char** argv) {
  // The module writes a line per message to standard output: send it away
  // and keep the real standard output for the report.
  std::fflush(stdout);
  const int report_fd = dup(STDOUT_FILENO);
  if (report_fd < 0 || !std::freopen("/dev/null", "w", stdout)) Die("cannot redirect output");
  __gnu_cxx::stdio_filebuf<char> report_buffer(report_fd, std::ios::out);
  std::ostream report(&report_buffer);

  Fixture fixture;
  g_fixture = &fixture;
  std::string error;
  fixture.host = ModuleHost::Load(
      FENNICK_MODULE_PATH, [](const PP_Var& reply) { g_fixture->reply = ScopedVar::Retain(reply); },
      &error);
  if (!fixture.host) Die(error);
  fixture.plain["43 chars"] = std::string("The quick brown fox jumps over the lazy dog");
  std::string mib(1 << 20, ' ');
  for (size_t i = 0; i < mib.size(); ++i) mib[i] = static_cast<char>('a' + i % 26);
  fixture.plain["1 MiB"] = mib;
  for (const auto& item : fixture.plain) {
    fixture.encrypted[item.first] = RoundTrip("encrypt", item.second);
    if (RoundTrip("decrypt", fixture.encrypted[item.first]) != item.second) Die("no round trip");
  }

  for (const char* cmd : {"encrypt", "decrypt"}) {
    for (const char* size : {"43 chars", "1 MiB"}) {
      const std::string suffix = std::string(cmd) + "/" + size;
      for (auto* bench : {benchmark::RegisterBenchmark(("message/" + suffix).c_str(), BM_Message, cmd, size),
                          benchmark::RegisterBenchmark(("bare/" + suffix).c_str(), BM_Bare, cmd, size)}) {
        bench->Unit(benchmark::kMillisecond)->MinTime(0.1)->Repetitions(15)->ReportAggregatesOnly(true);
      }
    }
  }
  // Repetitions of the benchmarks run interleaved, so that a message and
  // its bare calls see the same load of a shared machine.
  std::vector<char*> args(argv, argv + argc);
  char interleave[] = "--benchmark_enable_random_interleaving=true";
  args.insert(args.begin() + 1, interleave);
  int args_count = static_cast<int>(args.size());
  benchmark::Initialize(&args_count, args.data());
  RatioReporter reporter(isatty(report_fd) == 1);
  reporter.SetOutputStream(&report);
  reporter.SetErrorStream(&std::cerr);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  report.flush();
  fixture.reply = ScopedVar();
  fixture.host.reset();
  benchmark::Shutdown();
  return 0;
}
