#pragma once

#include <cstdint>

namespace vantrel::platform {

// Unpredictable numbers for spreading retries, not for secrets.
class RandomSource {
 public:
  virtual ~RandomSource() = default;

  // A uniformly distributed 32-bit number. Any thread; never fails.
  virtual std::uint32_t random32() = 0;
};

}  // namespace vantrel::platform
