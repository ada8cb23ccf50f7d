#pragma once

#include "platform/Export.h"
#include "platform/TextCase.h"

namespace vantrel::platform {

// Case mapping from GLib's Unicode tables, in the neutral locale.
class VANTREL_EXPORT GLibTextCase final : public TextCase {
 public:
  std::string lowercased(std::string_view text) const override;
};

}  // namespace vantrel::platform
