/*
 * Passes the archive to the unzipper of the installed platform context, which must exist first,
 * and fails with code 1 when the host supplies no unzipper.
 */
#include "editions/VNTZipUtilities.h"

#include "platform/Context.h"

namespace vantrel {

bool VNTZipUtilities::unzipDataAtURL(const std::filesystem::path& archive,
                                     const std::filesystem::path& directory, Error* error) {
  const auto& unzipper = Context::current().platform().unzipper;
  if (!unzipper) {
    setError(error, {"VantrelZipErrorDomain", 1, "No unpacker is available."});
    return false;
  }
  return unzipper->unzip(archive, directory, error);
}

}  // namespace vantrel
