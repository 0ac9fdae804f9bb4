#include "platform/util/random_source.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <limits>

#include "platform/util/hostinfo.h"

namespace Groundwork {
namespace {

class OpensslRandom final : public RandomSource {
 public:
  uint64_t Below(uint64_t bound) override {
    if (bound == 0) return 0;
    // Draws in the incomplete stretch at the top of the range are dropped,
    // so that every result is equally likely.
    constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
    const uint64_t limit = kMax - kMax % bound;
    uint64_t draw;
    do {
      if (RAND_bytes(reinterpret_cast<unsigned char*>(&draw), sizeof draw) != 1) {
        // Only a spread depends on it: the clock's nanoseconds still differ
        // from host to host.
        ERR_clear_error();
        draw = Hostinfo_SystemTimerNS();
      }
    } while (draw >= limit);
    return draw % bound;
  }
};

}  // namespace

RandomSource& SystemRandom() {
  static OpensslRandom random;
  return random;
}

}  // namespace Groundwork
