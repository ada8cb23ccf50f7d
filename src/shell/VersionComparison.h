#pragma once

#include <string_view>

#include "platform/Export.h"

namespace vantrel {

// Whether `candidate` is a later version than `stored`, comparing runs of
// digits by their numeric value and other characters literally: "1.10" is
// later than "1.9", "10" later than "9"; equal texts are not later.
VANTREL_EXPORT bool isLaterVersion(std::string_view candidate, std::string_view stored);

}  // namespace vantrel
