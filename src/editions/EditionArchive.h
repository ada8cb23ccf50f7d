#pragma once

#include <optional>
#include <string>

#include "editions/VNTEdition.h"
#include "platform/Error.h"
#include "platform/Export.h"

namespace vantrel {

// The edition record's keyed-archive form (class "VNTEdition", 17 keys), as
// the edition metadata file holds it.
VANTREL_EXPORT std::optional<std::string> archiveEdition(const VNTEdition& edition, Error* error);

// Reads an edition metadata file's bytes into a record of its own, as the
// catalogue keeps it; null with the error when they hold none. Decoding
// applies no validation and no orientation mapping; missing keys give 0,
// false or nothing.
VANTREL_EXPORT EditionPtr unarchiveEdition(std::string_view bytes, Error* error);

}  // namespace vantrel
