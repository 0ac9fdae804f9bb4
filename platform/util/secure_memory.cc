#include "platform/util/secure_memory.h"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define ZYRD_SECURE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZYRD_SECURE_ASAN 1
#endif
#endif
#ifdef ZYRD_SECURE_ASAN
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace Groundwork {
namespace {

constexpr size_t kSlabBytes = 64 * 1024;
constexpr int kMinShift = 4;      // 16-byte blocks: room for the free-list link, max_align_t
constexpr int kSmallClasses = 9;  // 16 B .. 4 KiB
constexpr int kLargeMinShift = 13;
constexpr int kLargeClasses = 8;  // 8 KiB .. 1 MiB
constexpr size_t kLargeMax = size_t{1} << (kLargeMinShift + kLargeClasses - 1);
// Released large blocks kept mapped per class, so that a caller that takes
// and returns a buffer per request does not map and unmap each time.
constexpr size_t kLargeKeepBytes = 2 * kLargeMax;
constexpr size_t kPageBytes = 4096;

static_assert(kSecureSlabClassMax == size_t{1} << (kMinShift + kSmallClasses - 1));

struct FreeBlock {
  FreeBlock* next;
};

struct SizeClass {
  std::mutex mutex;
  FreeBlock* free = nullptr;
  char* bump = nullptr;  // small classes: the unused rest of the newest slab
  char* bumpEnd = nullptr;
  size_t keptBytes = 0;  // large classes: bytes on the free list
};

int ClassShift(size_t bytes) {
  return bytes <= (size_t{1} << kMinShift) ? kMinShift : std::bit_width(bytes - 1);
}

class Pool {
 public:
  void* Allocate(size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (bytes > kLargeMax) {
      const size_t size = (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
      if (size < bytes) throw std::bad_alloc();
      // Bulk text (a configuration export with its credentials), not key
      // material: left out of dumps but not locked, so that it neither eats
      // the memory-lock budget nor becomes resident before it is written.
      void* block = Map(size, false);
      inUse_.fetch_add(size, std::memory_order_relaxed);
      return block;
    }
    const int shift = ClassShift(bytes);
    const size_t size = size_t{1} << shift;
    const bool small = size <= kSecureSlabClassMax;
    SizeClass& sc = small ? small_[shift - kMinShift] : large_[shift - kLargeMinShift];
    void* block = nullptr;
    {
      std::lock_guard lock(sc.mutex);
      if (sc.free != nullptr) {
        FreeBlock* head = sc.free;
        UNPOISON(head, size);
        sc.free = head->next;
        head->next = nullptr;
        if (!small) sc.keptBytes -= size;
        block = head;
      } else if (small) {
        if (sc.bump == sc.bumpEnd) {
          sc.bump = Map(kSlabBytes);
          sc.bumpEnd = sc.bump + kSlabBytes;
        }
        block = sc.bump;
        sc.bump += size;
      }
    }
    if (block == nullptr) block = Map(size);
    inUse_.fetch_add(size, std::memory_order_relaxed);
    return block;
  }

  void Release(void* block, size_t bytes) noexcept {
    if (block == nullptr) return;
    if (bytes == 0) bytes = 1;
    OPENSSL_cleanse(block, bytes);
    if (bytes > kLargeMax) {
      const size_t size = (bytes + kPageBytes - 1) & ~(kPageBytes - 1);
      inUse_.fetch_sub(size, std::memory_order_relaxed);
      Unmap(block, size);
      return;
    }
    const int shift = ClassShift(bytes);
    const size_t size = size_t{1} << shift;
    const bool small = size <= kSecureSlabClassMax;
    SizeClass& sc = small ? small_[shift - kMinShift] : large_[shift - kLargeMinShift];
    inUse_.fetch_sub(size, std::memory_order_relaxed);
    {
      std::lock_guard lock(sc.mutex);
      if (small || sc.keptBytes + size <= kLargeKeepBytes) {
        auto* node = static_cast<FreeBlock*>(block);
        node->next = sc.free;
        sc.free = node;
        if (!small) sc.keptBytes += size;
        POISON(block, size);
        return;
      }
    }
    Unmap(block, size);
  }

  bool Prepare() {
    // One slab per small class up front: the first secrets need no mapping,
    // and a memory-lock limit too low for the pool shows at once.
    for (int i = 0; i < kSmallClasses; ++i) {
      SizeClass& sc = small_[i];
      std::lock_guard lock(sc.mutex);
      if (sc.bump == sc.bumpEnd && sc.free == nullptr) {
        try {
          sc.bump = Map(kSlabBytes);
          sc.bumpEnd = sc.bump + kSlabBytes;
        } catch (const std::bad_alloc&) {
          return false;
        }
      }
    }
    return Locked();
  }

  bool Locked() const { return unlocked_.load(std::memory_order_relaxed) == 0; }

  SecureMemoryStats Stats() const {
    SecureMemoryStats stats;
    stats.mappedBytes = mapped_.load(std::memory_order_relaxed);
    stats.unlockedBytes = unlocked_.load(std::memory_order_relaxed);
    stats.inUseBytes = inUse_.load(std::memory_order_relaxed);
    return stats;
  }

  bool Contains(const void* address) {
    const auto at = reinterpret_cast<uintptr_t>(address);
    std::lock_guard lock(mapMutex_);
    auto it = mappings_.upper_bound(at);
    if (it == mappings_.begin()) return false;
    --it;
    return at < it->first + it->second.size;
  }

 private:
  char* Map(size_t size, bool wantLocked = true) {
    void* p = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Both are best effort: a kernel without MADV_DONTDUMP still gets the
    // process-wide non-dumpable flag, and an unlocked page still works.
    madvise(p, size, MADV_DONTDUMP);
    const bool locked = !wantLocked || mlock(p, size) == 0;
    if (!locked) unlocked_.fetch_add(size, std::memory_order_relaxed);
    mapped_.fetch_add(size, std::memory_order_relaxed);
    std::lock_guard lock(mapMutex_);
    mappings_[reinterpret_cast<uintptr_t>(p)] = {size, locked};
    return static_cast<char*>(p);
  }

  void Unmap(void* block, size_t size) noexcept {
    bool locked = true;
    {
      std::lock_guard lock(mapMutex_);
      auto it = mappings_.find(reinterpret_cast<uintptr_t>(block));
      if (it != mappings_.end()) {
        locked = it->second.locked;
        mappings_.erase(it);
      }
    }
    munmap(block, size);
    if (!locked) unlocked_.fetch_sub(size, std::memory_order_relaxed);
    mapped_.fetch_sub(size, std::memory_order_relaxed);
  }

  SizeClass small_[kSmallClasses];
  SizeClass large_[kLargeClasses];
  std::atomic<size_t> mapped_{0};
  std::atomic<size_t> unlocked_{0};
  std::atomic<size_t> inUse_{0};
  std::mutex mapMutex_;  // guards mappings_; taken only when mapping or unmapping
  struct Mapping {
    size_t size;
    bool locked;
  };
  std::map<uintptr_t, Mapping> mappings_;
};

Pool& GetPool() {
  // Never destroyed: secrets in static objects are released after main().
  static Pool* pool = new Pool();
  return *pool;
}

}  // namespace

void* SecureAllocate(size_t bytes) { return GetPool().Allocate(bytes); }

void SecureRelease(void* block, size_t bytes) noexcept { GetPool().Release(block, bytes); }

bool SecureMemoryPrepare() { return GetPool().Prepare(); }

bool SecureMemoryLocked() { return GetPool().Locked(); }

SecureMemoryStats GetSecureMemoryStats() { return GetPool().Stats(); }

bool IsSecureMemory(const void* address) { return GetPool().Contains(address); }

}  // namespace Groundwork
