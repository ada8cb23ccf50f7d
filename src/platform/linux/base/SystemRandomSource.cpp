/*
 * Draws 32-bit numbers from one shared Mersenne Twister, locked because each draw changes the
 * engine's state.
 */
#include "platform/linux/base/SystemRandomSource.h"

namespace vantrel::platform {

SystemRandomSource::SystemRandomSource() : engine_(std::random_device{}()) {}

std::uint32_t SystemRandomSource::random32() {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(engine_());
}

}  // namespace vantrel::platform
