// Containers for secrets (key material, plaintext, their Base64 text) that
// overwrite their memory before it is released, on every path, so that no
// copy of a secret outlives its use in freed heap or in a dead object. Their
// buffers come from the secure pool (secure_memory.h): pages left out of core
// dumps and locked out of swap.
//
// SecureBytes wipes every buffer it gives back to the allocator (growth and
// destruction). SecureString keeps even short texts in the pool and wipes
// its own small-string buffer too.
#pragma once

#include <openssl/crypto.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "platform/util/secure_memory.h"

namespace Groundwork {

// Allocates from the secure pool, which wipes every block it takes back.
// A small string's inline buffer never reaches the allocator (SecureString
// wipes that itself).
template <typename T>
struct ZeroingAllocator {
  static_assert(alignof(T) <= alignof(std::max_align_t));
  using value_type = T;

  ZeroingAllocator() noexcept = default;
  template <typename U>
  ZeroingAllocator(const ZeroingAllocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > std::numeric_limits<size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(SecureAllocate(n * sizeof(T)));
  }
  void deallocate(T* p, size_t n) noexcept { SecureRelease(p, n * sizeof(T)); }

  template <typename U>
  bool operator==(const ZeroingAllocator<U>&) const noexcept {
    return true;
  }
};

using SecureBytes = std::vector<uint8_t, ZeroingAllocator<uint8_t>>;

// Overwrites the bytes now (not only when the buffer is released) and empties it.
inline void Wipe(SecureBytes& bytes) {
  OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

// A plain string for texts that may carry secrets (request and response
// bodies): its buffer comes from the secure pool and is wiped whenever the
// allocator takes it back, growth included. Only a text short enough for the
// string's inline buffer lives in the object itself.
using SecureText = std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>>;

// Overwrites the whole buffer now (not only when it is released) and empties it.
inline void Wipe(SecureText& text) {
  OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

class SecureString {
 public:
  using Base = SecureText;

  // Short texts go to the pool as well: the string's inline buffer lies
  // wherever the object does (often an ordinary heap block), so the text is
  // never kept there. Only a moved-from string is back on its inline buffer,
  // and empty.
  static constexpr size_t kMinCapacity = 16;

  SecureString() { s_.reserve(kMinCapacity); }
  explicit SecureString(std::string_view text) { assign(text); }
  SecureString(const SecureString& other) { assign(other.view()); }
  SecureString(SecureString&& other) noexcept : s_(std::move(other.s_)) { other.Wipe(); }
  SecureString& operator=(const SecureString& other) {
    if (this != &other) assign(other.view());
    return *this;
  }
  SecureString& operator=(SecureString&& other) noexcept {
    if (this != &other) {
      Wipe();
      s_ = std::move(other.s_);
      other.Wipe();
    }
    return *this;
  }
  ~SecureString() { Wipe(); }

  void assign(std::string_view text) {
    Wipe();
    s_.reserve(text.size() < kMinCapacity ? kMinCapacity : text.size());
    s_.assign(text.data(), text.size());
  }
  void clear() { Wipe(); }
  // Overwrites the whole buffer (also the part beyond size()) and empties it.
  void Wipe() {
    OPENSSL_cleanse(s_.data(), s_.capacity());
    s_.clear();
  }

  const char* data() const { return s_.data(); }
  char* data() { return s_.data(); }
  size_t size() const { return s_.size(); }
  bool empty() const { return s_.empty(); }
  std::string_view view() const { return {s_.data(), s_.size()}; }
  Base& str() { return s_; }

  bool operator==(const SecureString& other) const { return s_ == other.s_; }

 private:
  Base s_;
};

// Overwrites a plain string that holds a secret (for interfaces that take
// one) when the guard goes away. The string must not have been reallocated
// since the secret went in, or an old buffer keeps a copy.
class WipeOnExit {
 public:
  explicit WipeOnExit(std::string& text) : text_(text) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { OPENSSL_cleanse(text_.data(), text_.capacity()); }

 private:
  std::string& text_;
};

}  // namespace Groundwork
