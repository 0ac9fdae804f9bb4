/*
 * Two Boost.JSON memory resources and two serializers for text that may hold secrets.
 * WipingResource takes blocks from global operator new and overwrites each with OPENSSL_cleanse
 * before deleting it; SecureResource passes every block to the secure pool. Each resource is a
 * function-local static handed out through a storage_ptr that does not own it. The serializers
 * write in pieces into a buffer that doubles whenever it fills.
 */
#include "platform/util/wiping_json.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <new>

#include "platform/util/secure_memory.h"

namespace Groundwork {
namespace {

class WipingResource final : public boost::json::memory_resource {
 private:
  // Boost.JSON asks for at most the default alignment, which plain new
  // gives; the aligned forms are there for anything stricter.
  static bool Plain(std::size_t align) { return align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__; }

  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // Alignments above the default use the aligned form, and `do_deallocate` must pick the same
    // form for the same block.
    return Plain(align) ? ::operator new(bytes) : ::operator new(bytes, std::align_val_t(align));
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t align) override {
    // `bytes` is the size that was requested in `do_allocate`, so the whole block is wiped.
    OPENSSL_cleanse(p, bytes);
    if (Plain(align)) {
      ::operator delete(p);
    } else {
      ::operator delete(p, std::align_val_t(align));
    }
  }
  // Equal only to itself, so Boost.JSON never frees a block through another instance.
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

class SecureResource final : public boost::json::memory_resource {
 private:
  void* do_allocate(std::size_t bytes, std::size_t align) override {
    // SecureAllocate promises alignment only for fundamental types, so stricter requests are
    // refused rather than misaligned.
    if (align > alignof(std::max_align_t)) throw std::bad_alloc();
    return SecureAllocate(bytes);
  }
  void do_deallocate(void* p, std::size_t bytes, std::size_t) override { SecureRelease(p, bytes); }
  bool do_is_equal(const memory_resource& other) const noexcept override { return this == &other; }
};

}  // namespace

boost::json::storage_ptr SecureJsonStorage() {
  static SecureResource resource;
  return boost::json::storage_ptr(&resource);
}

boost::json::storage_ptr WipingJsonStorage() {
  static WipingResource resource;
  return boost::json::storage_ptr(&resource);
}

std::string SerializeWiping(const boost::json::value& value) {
  boost::json::serializer serializer;
  serializer.reset(&value);
  std::string out;
  // For example, a 600-byte text fills these 512 bytes, then grows to 1024 with the old buffer
  // wiped, and takes the last 88 bytes in a second read.
  out.resize(512);
  size_t used = 0;
  while (!serializer.done()) {
    if (used == out.size()) {
      std::string bigger;
      bigger.resize(out.size() * 2);
      // Only the used prefix is copied.
      bigger.replace(0, used, out.data(), used);
      OPENSSL_cleanse(out.data(), out.size());
      out.swap(bigger);
    }
    // `read` returns the part it wrote, which advances `used`.
    used += serializer.read(out.data() + used, out.size() - used).size();
  }
  out.resize(used);
  return out;
}

void AppendJson(const boost::json::value& value, SecureText& out) {
  boost::json::serializer serializer;
  serializer.reset(&value);
  // Writing starts after what `out` already holds, so the text is appended.
  size_t used = out.size();
  while (!serializer.done()) {
    // An empty `out` grows to 512 bytes first.
    if (used == out.size()) out.resize(std::max<size_t>(512, out.size() * 2));
    used += serializer.read(out.data() + used, out.size() - used).size();
  }
  // Drops the unwritten tail left by the last growth.
  out.resize(used);
}

}  // namespace Groundwork
