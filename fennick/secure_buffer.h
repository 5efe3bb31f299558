// Owners for the codec's buffers: C-allocated buffers that are handed to
// callers who free() them, and fixed-size secrets on the stack. Both wipe
// what may be secret before the memory goes back, with a wipe the compiler
// may not drop as a dead store.
#ifndef FENNICK_SECURE_BUFFER_H_
#define FENNICK_SECURE_BUFFER_H_

#include <string.h>

#include <cstddef>
#include <cstdlib>
#include <string>
#include <utility>

namespace fennick {

enum class Wipe { kNo, kYes };

class MallocBuffer {
 public:
  MallocBuffer() = default;
  // Never a null pointer for size 0 when memory is there: callers pass the
  // buffer on to functions that refuse null outright.
  MallocBuffer(size_t size, Wipe wipe)
      : data_(static_cast<unsigned char*>(std::malloc(size ? size : 1))),
        size_(data_ ? size : 0),
        wipe_(wipe) {}
  // Takes over a buffer that a codec function returned, only to free it:
  // its size is not known here, so it cannot be wiped.
  static MallocBuffer Adopt(void* data) {
    MallocBuffer owned;
    owned.data_ = static_cast<unsigned char*>(data);
    return owned;
  }
  MallocBuffer(MallocBuffer&& other) noexcept { *this = std::move(other); }
  MallocBuffer& operator=(MallocBuffer&& other) noexcept {
    if (this != &other) {
      reset();
      std::swap(data_, other.data_);
      std::swap(size_, other.size_);
      wipe_ = other.wipe_;
    }
    return *this;
  }
  MallocBuffer(const MallocBuffer&) = delete;
  MallocBuffer& operator=(const MallocBuffer&) = delete;
  ~MallocBuffer() { reset(); }

  unsigned char* get() const { return data_; }
  char* chars() const { return reinterpret_cast<char*>(data_); }
  explicit operator bool() const { return data_ != nullptr; }

  // Hands the buffer to a caller who will free() it.
  unsigned char* release() {
    size_ = 0;
    return std::exchange(data_, nullptr);
  }

 private:
  void reset() {
    if (data_ && wipe_ == Wipe::kYes) explicit_bzero(data_, size_);
    std::free(std::exchange(data_, nullptr));
    size_ = 0;
  }

  unsigned char* data_ = nullptr;
  size_t size_ = 0;
  Wipe wipe_ = Wipe::kNo;
};

// A secret of N bytes that is wiped on every way out of its scope.
template <size_t N>
struct SecretBytes {
  unsigned char data[N];
  static constexpr size_t size = N;
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { explicit_bzero(data, N); }
};

// Wipes a string's text before it is dropped, whichever way the scope ends.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string* text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() {
    if (text_) explicit_bzero(text_->data(), text_->size());
  }

 private:
  std::string* text_;
};

}  // namespace fennick

#endif
