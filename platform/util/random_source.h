// The RandomSource seam: logic that draws random numbers (the spread of
// periodic work over time) takes one, so that tests can fix the draws.
#pragma once

#include <cstdint>

namespace Groundwork {

class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // A number drawn uniformly from [0, bound); 0 when `bound` is 0.
  // Thread-safe.
  virtual uint64_t Below(uint64_t bound) = 0;
};

// Draws from OpenSSL's generator, which the operating system seeds, so that
// hosts started at the same instant draw differently. Thread-safe, lives for
// the process.
RandomSource& SystemRandom();

}  // namespace Groundwork
