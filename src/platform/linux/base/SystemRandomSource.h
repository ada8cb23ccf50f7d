#pragma once

#include <mutex>
#include <random>

#include "platform/RandomSource.h"

namespace vantrel::platform {

// A generator seeded once from the kernel's random source.
class SystemRandomSource final : public RandomSource {
 public:
  SystemRandomSource();
  std::uint32_t random32() override;

 private:
  std::mutex mutex_;
  std::mt19937 engine_;
};

}  // namespace vantrel::platform
