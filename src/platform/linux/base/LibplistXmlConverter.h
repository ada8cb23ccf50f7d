#pragma once

#include "platform/Export.h"
#include "platform/PropertyList.h"

namespace vantrel::platform::plist {

// XML property lists read by libplist, guarded against the input that
// would make it abort or misread.
class VANTREL_EXPORT LibplistXmlConverter final : public XmlConverter {
 public:
  std::optional<std::string> binaryFromXml(std::string_view xml,
                                           std::string& problem) const override;
};

}  // namespace vantrel::platform::plist
