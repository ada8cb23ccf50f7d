/*
 * Turns an errno value into an Error: ENOENT becomes the Cocoa no-such-file code, and any other
 * value keeps its number under the POSIX domain.
 */
#include "platform/Error.h"

#include <cerrno>
#include <cstring>

namespace vantrel {

Error errorFromErrno(int errnoValue, const std::string& path) {
  if (errnoValue == ENOENT) {
    return {kCocoaErrorDomain, kFileNoSuchFileError,
            "The file \xe2\x80\x9c" + path +
                "\xe2\x80\x9d couldn\xe2\x80\x99t be opened because there is no such file."};
  }
  return {kPosixErrorDomain, errnoValue, std::string(std::strerror(errnoValue)) + ": " + path};
}

}  // namespace vantrel
