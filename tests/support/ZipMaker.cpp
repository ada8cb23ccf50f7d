/*
 * Makes a zip archive by handing the entries as JSON to a small Python script, and returns the
 * archive's bytes. All the files in between live in a scratch directory that goes when the
 * function returns or throws.
 */
#include "support/ZipMaker.h"

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "support/TempDir.h"

namespace vantrel::testing {

namespace {

// A nonzero "zeros" wins over the content: 1000000 gives a million zero bytes without carrying
// them in the JSON. Compression is named again for each entry because a ZipInfo brings its own
// setting, which is to store. The fixed date keeps the entries' timestamps the same from run to
// run.
constexpr const char* kMakeZip = R"(
import json, sys, zipfile
spec = json.load(open(sys.argv[1]))
with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as archive:
    for entry in spec:
        data = bytes(entry['zeros']) if entry['zeros'] else entry['content'].encode()
        archive.writestr(zipfile.ZipInfo(entry['name'], (2024, 1, 1, 0, 0, 0)), data,
                         compress_type=zipfile.ZIP_DEFLATED)
)";

}  // namespace

std::string makeZip(const std::vector<ZipEntry>& entries) {
  TempDir scratch;
  nlohmann::json spec = nlohmann::json::array();
  for (const auto& entry : entries)
    spec.push_back({{"name", entry.name}, {"content", entry.content}, {"zeros", entry.zeros}});
  writeFile(scratch / "spec.json", spec.dump());
  writeFile(scratch / "make_zip.py", kMakeZip);
  // The quotes keep a temporary path with spaces in it as one argument.
  const std::string command = "python3 '" + (scratch / "make_zip.py").string() + "' '" +
                              (scratch / "spec.json").string() + "' '" +
                              (scratch / "package.zip").string() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("making a zip failed");
  return readFile(scratch / "package.zip");
}

}  // namespace vantrel::testing
