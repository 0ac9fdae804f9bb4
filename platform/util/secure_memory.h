// Memory for secrets that never reaches a core file or swap.
//
// Blocks come from page mappings marked MADV_DONTDUMP (left out of core
// dumps) and locked with mlock (never written to swap) where RLIMIT_MEMLOCK
// allows; where it does not, the block is still handed out and left out of
// dumps, and SecureMemoryLocked() turns false. Every block is overwritten
// before it goes back to the pool, so freed secret memory holds no secret.
//
// Small blocks (up to kSecureSlabClassMax bytes) are carved from 64 KiB slabs
// mapped once and kept for the life of the process, one free list per size
// class (powers of two); the common path is a mutex and a list pop, never a
// system call. Larger blocks are whole mappings of a power-of-two page count,
// a few of which are kept for reuse per class; anything above 1 MiB (bulk
// text such as a configuration export, not key material) is mapped and
// unmapped on each use and left out of dumps but not locked.
//
// All functions are thread-safe and may be called before main() and after it
// returns (the pool is created on first use and never destroyed).
#pragma once

#include <cstddef>

namespace Groundwork {

constexpr size_t kSecureSlabClassMax = 4096;

// Returns `bytes` bytes (at least 1) of dont-dump memory, aligned for any
// fundamental type. Throws std::bad_alloc when no memory can be mapped.
void* SecureAllocate(size_t bytes);

// Overwrites the first `bytes` bytes and returns the block to the pool.
// `bytes` must be the size it was allocated with. Null is ignored.
void SecureRelease(void* block, size_t bytes) noexcept;

// Maps the first slab and tries to lock it. Returns false when the pages
// cannot be locked (RLIMIT_MEMLOCK too low): the caller warns once and goes on.
bool SecureMemoryPrepare();

// False while the pool holds a mapping that mlock refused.
bool SecureMemoryLocked();

struct SecureMemoryStats {
  size_t mappedBytes = 0;    // all mappings the pool holds
  size_t unlockedBytes = 0;  // part of mappedBytes that mlock refused
  size_t inUseBytes = 0;     // size-class bytes handed out and not released
};
SecureMemoryStats GetSecureMemoryStats();

// True when `address` lies in a mapping the pool made (for tests and checks).
bool IsSecureMemory(const void* address);

}  // namespace Groundwork
