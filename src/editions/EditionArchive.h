#pragma once

#include <optional>
#include <string>

#include "editions/VNTEdition.h"
#include "platform/Error.h"

namespace vantrel {

// The edition record's keyed-archive form (class "VNTEdition", 17 keys), as
// the edition metadata file holds it.
std::optional<std::string> archiveEdition(const VNTEdition& edition, Error* error);

// Reads an edition metadata file's bytes. Decoding applies no validation and
// no orientation mapping; missing keys give 0, false or nothing.
std::optional<VNTEdition> unarchiveEdition(std::string_view bytes, Error* error);

}  // namespace vantrel
