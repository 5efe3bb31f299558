// fennick-host: the browser's side of the module, on a terminal. Loads the
// module file, makes one instance, reads one JSON message per line from
// standard input and delivers each one; every message the module posts back
// is written to standard output as one line of compact JSON. The module's
// own diagnostic lines share standard output; the host's errors go to
// standard error, and a bad line never stops the host.
#include <errno.h>
#include <limits.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "json_bridge.h"
#include "pepper/browser/module_host.h"
#include "pepper/browser/var_store.h"

namespace {

constexpr size_t kMaxLineBytes = 16u << 20;  // far above the largest real message
constexpr char kModuleFileName[] = "fennick.so";

void Usage(FILE* to) {
  std::fprintf(to,
               "usage: fennick-host [--module PATH]\n"
               "Loads the module (default: %s beside this program), reads one JSON\n"
               "message per line from standard input and writes each reply as one\n"
               "line of JSON to standard output.\n",
               kModuleFileName);
}

std::string DefaultModulePath() {
  char self[PATH_MAX];
  const ssize_t len = readlink("/proc/self/exe", self, sizeof self - 1);
  if (len <= 0) return kModuleFileName;
  std::string path(self, static_cast<size_t>(len));
  const size_t slash = path.rfind('/');
  return (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + kModuleFileName;
}

// Reads lines of standard input without ever holding more than the limit
// of one line: the rest of a longer line is read and dropped, and so is
// the rest of a line whose memory cannot be had.
class LineReader {
 public:
  enum class Status { kLine, kTooLong, kNoMemory, kEnd, kError };

  explicit LineReader(int fd) : fd_(fd), buffer_(1 << 16) {}

  Status Next(std::string* line) {
    line->clear();
    Status dropped = Status::kLine;  // or why the rest of the line is dropped
    bool any = false;
    for (;;) {
      if (begin_ == end_) {
        const ssize_t got = read(fd_, buffer_.data(), buffer_.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return Status::kError;
        if (got == 0) return any ? dropped : Status::kEnd;  // a last line without its line end counts
        begin_ = 0;
        end_ = static_cast<size_t>(got);
      }
      any = true;
      const char* start = buffer_.data() + begin_;
      const void* newline = std::memchr(start, '\n', end_ - begin_);
      const size_t take = newline ? static_cast<const char*>(newline) - start : end_ - begin_;
      if (dropped == Status::kLine && line->size() + take > kMaxLineBytes) {
        dropped = Status::kTooLong;
        std::string().swap(*line);
      }
      if (dropped == Status::kLine) {
        try {
          line->append(start, take);
        } catch (const std::bad_alloc&) {
          dropped = Status::kNoMemory;
          std::string().swap(*line);
        }
      }
      begin_ += take;
      if (newline) {
        ++begin_;
        return dropped;
      }
    }
  }

 private:
  int fd_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

bool IsBlank(const std::string& line) {
  return line.find_first_not_of(" \t\r") == std::string::npos;
}

void WriteReply(const PP_Var& message) {
  std::string line = fennick::host::VarToJson(message);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string module_path;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--module" && i + 1 < argc) {
      module_path = argv[++i];
    } else if (arg == "--help" || arg == "-h") {
      Usage(stdout);
      return 0;
    } else {
      std::fprintf(stderr, "fennick-host: unknown or incomplete argument '%s'\n", argv[i]);
      Usage(stderr);
      return 2;
    }
  }
  if (module_path.empty()) module_path = DefaultModulePath();

  std::string error;
  auto module = pepper::browser::ModuleHost::Load(module_path, WriteReply, &error);
  std::fflush(stdout);
  if (!module) {
    std::fprintf(stderr, "fennick-host: %s\n", error.c_str());
    return 1;
  }

  LineReader reader(STDIN_FILENO);
  std::string line;
  for (size_t number = 1;; ++number) {
    const LineReader::Status status = reader.Next(&line);
    if (status == LineReader::Status::kEnd) break;
    if (status == LineReader::Status::kError) {
      std::fprintf(stderr, "fennick-host: cannot read standard input: %s\n", std::strerror(errno));
      return 1;
    }
    if (status == LineReader::Status::kTooLong) {
      std::fprintf(stderr, "fennick-host: line %zu: longer than %zu bytes, skipped\n", number,
                   kMaxLineBytes);
      continue;
    }
    if (status == LineReader::Status::kNoMemory) {
      std::fprintf(stderr, "fennick-host: line %zu: out of memory, skipped\n", number);
      continue;
    }
    if (IsBlank(line)) continue;
    // Whatever one line costs, the next one is still read and answered.
    try {
      pepper::browser::ScopedVar message;
      if (!fennick::host::JsonToVar(line, &message, &error)) {
        std::fprintf(stderr, "fennick-host: line %zu: not a JSON message: %s\n", number,
                     error.c_str());
        continue;
      }
      module->HandleMessage(message.get());
    } catch (const std::bad_alloc&) {
      std::fprintf(stderr, "fennick-host: line %zu: out of memory, skipped\n", number);
    }
    std::fflush(stdout);
  }
  return 0;
}
