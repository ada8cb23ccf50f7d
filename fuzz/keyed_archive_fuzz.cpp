// Build and run (needs clang with its fuzzer runtime: apt-get install clang):
//   CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DVANTREL_FUZZ=ON
//   cmake --build build-fuzz --target keyed_archive_fuzz
//   mkdir -p corpus && cp ../shared/fixtures/keyed-archives/* corpus/
//   build-fuzz/keyed_archive_fuzz -jobs=1 -max_total_time=600 corpus
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>

#include "platform/KeyedArchive.h"
#include "platform/linux/base/LibplistXmlConverter.h"

namespace {

[[noreturn]] void broken(const char* what, const vantrel::Error& error) {
  std::fprintf(stderr, "%s: %s\n", what, error.description.c_str());
  std::abort();
}

}  // namespace

// Whatever the bytes, reading must end with a value or an error. A value that
// was read must be writable and must read back equal, since the app rewrites
// archives it has read.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel::platform::keyed;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  static const vantrel::platform::plist::LibplistXmlConverter xml;

  vantrel::Error error;
  if (!describePlist(bytes, &error, &xml) && error.description.empty()) {
    broken("describePlist failed without an error", error);
  }

  error = {};
  std::optional<Value> value = unarchive(bytes, &error, &xml);
  if (!value) {
    if (error.description.empty()) broken("unarchive failed without an error", error);
    return 0;
  }
  toJson(*value, nullptr);

  std::optional<std::string> written = archive(*value, &error);
  if (!written) broken("a value that was read could not be written", error);
  std::optional<Value> again = unarchive(*written, &error);
  if (!again) broken("an archive that was written could not be read", error);
  if (!(*again == *value)) broken("a value changed through archive and unarchive", error);
  return 0;
}
