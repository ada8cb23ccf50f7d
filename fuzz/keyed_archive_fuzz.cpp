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

// Reads every field of an archived object in each of the three ways. Where
// unarchive() read the whole `object`, each must read as its fields do.
void readFieldByField(std::string_view bytes, const vantrel::platform::keyed::Object* object) {
  using namespace vantrel::platform::keyed;
  static const vantrel::platform::plist::LibplistXmlConverter xml;
  vantrel::Error error;
  std::optional<ArchivedObject> opened = ArchivedObject::open(bytes, &error, &xml);
  if (!opened) {
    if (error.description.empty()) broken("opening an object failed without an error", error);
    if (object) broken("an object that unarchive() read could not be opened", error);
    return;
  }
  for (const std::string& name : opened->fieldNames()) {
    const Value value = opened->field(name);
    const std::optional<nlohmann::json> json = opened->json(name);
    const std::optional<std::vector<std::string>> texts = opened->texts(name);
    if (!object) continue;
    if (opened->failure()) broken("a field that unarchive() read failed", *opened->failure());
    const Value* whole = object->field(name);
    if (!whole || !(*whole == value)) broken("a field read alone differs", error);
    // Compared as text, where NaN is null, since NaN equals nothing.
    const std::optional<nlohmann::json> wholeJson = toJson(*whole, nullptr);
    if (json.has_value() != wholeJson.has_value() || (json && json->dump() != wholeJson->dump()))
      broken("a field's JSON differs", error);
    std::optional<std::vector<std::string>> expected;
    if (whole->isArray()) {
      expected.emplace();
      for (const Value& item : whole->items()) {
        if (item.isUrl()) expected->push_back(item.asUrl().absoluteString());
        if (item.isString()) expected->push_back(item.asString());
      }
    }
    if (texts != expected) broken("a field's texts differ", error);
  }
}

}  // namespace

// Whatever the bytes, reading must end with a value or an error. A value that
// was read must be writable and must read back equal, since the app rewrites
// archives it has read; an object read field by field must read the same.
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
    readFieldByField(bytes, nullptr);
    return 0;
  }
  toJson(*value, nullptr);
  readFieldByField(bytes, value->isObject() ? &value->asObject() : nullptr);

  std::optional<std::string> written = archive(*value, &error);
  if (!written) broken("a value that was read could not be written", error);
  std::optional<Value> again = unarchive(*written, &error);
  if (!again) broken("an archive that was written could not be read", error);
  if (!(*again == *value)) broken("a value changed through archive and unarchive", error);
  return 0;
}
