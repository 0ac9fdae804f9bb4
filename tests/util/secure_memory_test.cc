/*
 * Tests the secure allocator. Blocks from one byte up to one above the largest size class must
 * come back aligned, inside the pool and marked "dd" in /proc/self/smaps, and where locking works
 * up to 1 MiB, "lo". A released block that is handed straight back must read as zeros. The secure
 * byte and string types, including short strings and their copies, must keep their storage in the
 * pool. Four threads allocating and releasing at once must never be handed a block another thread
 * still holds.
 */
#include "platform/util/secure_memory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/util/secure_buffer.h"

namespace {

using Groundwork::SecureAllocate;
using Groundwork::SecureRelease;

// The VmFlags line of the mapping in /proc/self/smaps that holds `address`.
std::string VmFlagsOf(const void* address) {
  const auto at = reinterpret_cast<uintptr_t>(address);
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inside = false;
  while (std::getline(smaps, line)) {
    unsigned long lo = 0, hi = 0;
    // A mapping header ("lo-hi perms offset dev:..") has its first colon after its first space,
    // while field lines such as "Size:" have it before. Each header decides whether the next
    // VmFlags line belongs to `address`.
    if (sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find(' ')) {
      inside = at >= lo && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      return line;
    }
  }
  // Empty when no mapping holds the address, so every flag check on it fails.
  return "";
}

bool HasFlag(const std::string& vmflags, const char* flag) {
  std::istringstream words(vmflags);
  // Compares whole words, so a flag never matches inside a longer one.
  for (std::string word; words >> word;) {
    if (word == flag) return true;
  }
  return false;
}

// The thread sanitizer's runtime answers mlock with success and locks nothing.
#if defined(__SANITIZE_THREAD__)
constexpr bool kMlockLocks = false;
#else
constexpr bool kMlockLocks = true;
#endif

TEST(SecureMemory, EverySizeIsDontDumpAndComesBackWiped) {
  Groundwork::SecureMemoryPrepare();
  const auto before = Groundwork::GetSecureMemoryStats();
  // Each size class edge, a large class and a block above the largest class.
  for (size_t size : {size_t{1}, size_t{16}, size_t{17}, size_t{32}, size_t{4096}, size_t{4097},
                      size_t{65536}, size_t{1} << 20, (size_t{1} << 20) + 1}) {
    auto* block = static_cast<unsigned char*>(SecureAllocate(size));
    ASSERT_NE(block, nullptr) << size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % alignof(std::max_align_t), 0u) << size;
    EXPECT_TRUE(Groundwork::IsSecureMemory(block)) << size;
    EXPECT_TRUE(Groundwork::IsSecureMemory(block + size - 1)) << size;
    const std::string flags = VmFlagsOf(block);
    EXPECT_TRUE(HasFlag(flags, "dd")) << size << ": " << flags;
    if (kMlockLocks && Groundwork::SecureMemoryLocked() && size <= (size_t{1} << 20)) {
      EXPECT_TRUE(HasFlag(flags, "lo")) << size << ": " << flags;
    }
    memset(block, 0xA5, size);
    SecureRelease(block, size);
    if (size > (size_t{1} << 20)) continue;  // unmapped, not reused
    // The pool hands the block just released back first: it must hold no
    // byte of what was in it.
    auto* again = static_cast<unsigned char*>(SecureAllocate(size));
    ASSERT_EQ(again, block) << size;
    for (size_t i = 0; i < size; ++i) ASSERT_EQ(again[i], 0) << size << " at " << i;
    SecureRelease(again, size);
  }
  // Every block was released, so in-use bytes must equal the snapshot taken before the loop.
  EXPECT_EQ(Groundwork::GetSecureMemoryStats().inUseBytes, before.inUseBytes);
  int onStack = 0;
  EXPECT_FALSE(Groundwork::IsSecureMemory(&onStack));
}

TEST(SecureMemory, SecureTypesLiveInThePool) {
  Groundwork::SecureBytes key(32, 0x11);
  Groundwork::SecureString pem(std::string(3000, 'k'));
  EXPECT_TRUE(Groundwork::IsSecureMemory(key.data()));
  EXPECT_TRUE(Groundwork::IsSecureMemory(pem.data()));
  // Short texts and their copies too, not in the string's inline buffer.
  Groundwork::SecureString password("pw");
  // Copy construction and the copy assignment below must each take new storage from the pool.
  Groundwork::SecureString copy(password);
  Groundwork::SecureString assigned;
  assigned = copy;
  for (const auto* text : {&password, &copy, &assigned}) {
    EXPECT_TRUE(Groundwork::IsSecureMemory(text->data())) << text->view();
  }
  key.resize(5000, 0x22);  // grows into a large class
  EXPECT_TRUE(Groundwork::IsSecureMemory(key.data()));
}

TEST(SecureMemory, ThreadsNeverShareABlock) {
  std::vector<std::thread> threads;
  std::atomic<int> faults{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t, &faults] {
      std::vector<std::pair<unsigned char*, size_t>> live;
      for (int i = 0; i < 20000; ++i) {
        // Sizes cycle through 16, 32, ..., 512. The `t` offset starts each thread elsewhere in the
        // cycle, e.g. t=1, i=0 gives 16<<1 = 32.
        const size_t size = 16u << ((i + t) % 6);
        auto* block = static_cast<unsigned char*>(SecureAllocate(size));
        memset(block, t + 1, size);
        live.emplace_back(block, size);
        // Up to eight blocks stay live. The oldest is checked for this thread's fill byte before
        // release, so a block shared with another thread shows a foreign byte and counts a fault.
        if (live.size() > 8) {
          auto [old, oldSize] = live.front();
          for (size_t k = 0; k < oldSize; ++k) {
            if (old[k] != t + 1) ++faults;
          }
          SecureRelease(old, oldSize);
          live.erase(live.begin());
        }
      }
      // Releases the blocks still held when the loop ends.
      for (auto [block, size] : live) SecureRelease(block, size);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(faults.load(), 0);
}

}  // namespace
