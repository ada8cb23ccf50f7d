/*
 * Looks through a package folder for what would stop a launch or make the app misbehave, and
 * gathers the findings in one list instead of ending at the first. Info.plist comes first, then
 * the files under www/, both fetched through read(), which reports a file it cannot deliver, so
 * its callers just return. Each problem carries a severity and whether it stops the launch. An
 * exception on the way becomes a problem too.
 */
#include "host/PackageCheck.h"

#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "bridge/ServerConfiguration.h"
#include "platform/JsonText.h"
#include "platform/WebOrigin.h"
#include "platform/linux/base/DirectoryBundle.h"
#include "platform/linux/base/LinuxPlatform.h"
#include "shell/ContainerSettings.h"

namespace vantrel::host {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Nothing a package needs to read at launch comes near this; a file past
// it is not one the shell should slurp to find out.
constexpr std::uintmax_t kMaxCheckedFileBytes = 8 * 1024 * 1024;

// Serves a single run: run() moves the list of problems out of the object.
class Checker {
 public:
  explicit Checker(fs::path root) : root_(std::move(root)) {}

  std::vector<PackageProblem> run() {
    std::error_code ignored;
    if (!fs::is_directory(root_, ignored)) {
      fatal("The package folder does not exist.");
      // A member is not moved by a plain return, so without std::move the list would be copied.
      return std::move(problems_);
    }
    checkInfo();
    checkWebFiles();
    return std::move(problems_);
  }

 private:
  void fatal(std::string text) {
    problems_.push_back({PackageProblem::Severity::error, true, std::move(text)});
  }
  void error(std::string text) {
    problems_.push_back({PackageProblem::Severity::error, false, std::move(text)});
  }
  void warning(std::string text) {
    problems_.push_back({PackageProblem::Severity::warning, false, std::move(text)});
  }

  // The file's bytes, or nothing (and a problem) when it is missing, not a
  // regular file or too large.
  std::optional<std::string> read(const std::string& relative, const std::string& role,
                                  bool stopsLaunch) {
    const fs::path path = root_ / relative;
    std::error_code code;
    // status() follows symbolic links, so a link to a regular file is accepted. A path whose
    // status cannot be had counts as missing.
    const auto status = fs::status(path, code);
    if (code || !fs::exists(status)) {
      stopsLaunch ? fatal(relative + " is missing: " + role + ".")
                  : error(relative + " is missing: " + role + ".");
      return std::nullopt;
    }
    // Only a regular file is asked for its size; for a folder file_size would fail. A file of
    // exactly 8388608 bytes still passes.
    const auto size = fs::is_regular_file(status) ? fs::file_size(path, code) : 0;
    std::ifstream in(path, std::ios::binary);
    if (!fs::is_regular_file(status) || code || size > kMaxCheckedFileBytes || !in) {
      const std::string text = relative + " cannot be read as a file of at most 8 MiB.";
      stopsLaunch ? fatal(text) : error(text);
      return std::nullopt;
    }
    std::ostringstream bytes;
    // An empty file puts `bytes` into a failed state, since nothing was inserted, but str() still
    // returns the empty string, and the caller's parser judges that.
    bytes << in.rdbuf();
    return bytes.str();
  }

  void checkInfo() {
    const auto bytes = read("Info.plist", "it names the app and its servers", true);
    if (!bytes) return;
    const auto info = platform::propertyListToJSON(*bytes);
    if (!info || !info->is_object()) {
      fatal("Info.plist is not a property list holding a dictionary (XML or binary).");
      return;
    }
    // An absent key gives nothing and no problem, a value of another type gives nothing and an
    // error. Callers for which absence matters have to test for it themselves.
    const auto string = [&](const char* key) -> std::optional<std::string> {
      const auto found = info->find(key);
      if (found == info->end()) return std::nullopt;
      if (!found->is_string()) {
        error(std::string("Info.plist: ") + key + " must be a string.");
        return std::nullopt;
      }
      return found->get<std::string>();
    };
    // A key that is missing, not a string or empty gets one error in each case. An empty value is
    // still returned, so a caller that goes on to check its form must leave it out, or it would be
    // reported twice.
    const auto required = [&](const char* key, const char* why) {
      if (!info->contains(key)) error(std::string("Info.plist: ") + key + " is missing: " + why);
      auto value = string(key);
      if (value && value->empty()) error(std::string("Info.plist: ") + key + " is empty.");
      return value;
    };

    if (const auto id = required("CFBundleIdentifier", "it names the app and its library folder.");
        id && !id->empty() && !platform::isUsableBundleIdentifier(*id))
      error("Info.plist: CFBundleIdentifier \"" + *id +
            "\" is not a plain name (letters, digits, '.', '_' and '-', such as "
            "com.example.reader).");
    required("CFBundleShortVersionString",
             "without it a new version never replaces the copied web files.");
    required("CFBundleVersion", "without it a new build never replaces the copied web files.");

    // Absence is a warning, while a value of the wrong type is an error. A whole number is as good
    // as a string here; 1.5 or a boolean is not.
    if (const auto found = info->find("CFGlobalApplicationID"); found == info->end())
      warning(
          "Info.plist: CFGlobalApplicationID is missing: every request to the web service "
          "names no application, and the service refuses most of them.");
    else if (!found->is_string() && !found->is_number_integer())
      error("Info.plist: CFGlobalApplicationID must be a string or an integer.");

    // A key that is absent passes here without a word, so a package may name just the servers it
    // uses.
    for (const char* key :
         {"VantrelLocalServerURL", "VantrelStagingServerURL", "VantrelReleaseServerURL"}) {
      const auto url = string(key);
      std::string why;
      if (url && !ServerConfiguration::serverOrigin(*url, &why))
        error(std::string("Info.plist: ") + key + " \"" + *url + "\" is not a server: " + why);
    }
    if (!info->contains("VantrelLocalServerURL"))
      warning(
          "Info.plist: VantrelLocalServerURL is missing: the local server is this build's "
          "default, " +
          std::string("which is not the development web service (see its base URL)."));

    for (const char* key : {"VantrelBridgeObjectName", "VantrelBridgeReadyEvent"})
      if (const auto name = string(key); name && !ContainerSettings::isScriptName(*name))
        error(std::string("Info.plist: ") + key + " \"" + *name +
              "\" is not a plain script identifier.");

    // Called for the problems it reports; the strings themselves are not examined.
    if (const auto commands = info->find("VantrelEditionPageCommands"); commands != info->end())
      stringArray("VantrelEditionPageCommands", *commands);
    if (const auto origins = info->find("VantrelEditionPageOrigins"); origins != info->end())
      for (const auto& origin : stringArray("VantrelEditionPageOrigins", *origins)) {
        std::string why;
        // An entry has to pass two tests: serverOrigin() must accept it, and webOrigin() must
        // accept what that returns. The message gives the first one's reason if it refused, and
        // the fixed sentence otherwise.
        const auto base = ServerConfiguration::serverOrigin(origin, &why);
        if (!base || !platform::webOrigin(*base))
          error("Info.plist: VantrelEditionPageOrigins entry \"" + origin +
                "\" is not an origin: " + (base ? "it must be scheme, host and port only." : why));
      }
  }

  // Wrong entries are reported one by one and left out, so the caller can still check the rest:
  // ["a", 3, "b"] gives one error and the strings "a" and "b". A value that is no array gives an
  // empty list.
  std::vector<std::string> stringArray(const char* key, const json& value) {
    std::vector<std::string> strings;
    if (!value.is_array()) {
      error(std::string("Info.plist: ") + key + " must be an array of strings.");
      return strings;
    }
    for (const auto& entry : value) {
      if (entry.is_string()) {
        strings.push_back(entry.get<std::string>());
      } else {
        error(std::string("Info.plist: ") + key + " holds an entry that is not a string.");
      }
    }
    return strings;
  }

  void checkWebFiles() {
    std::error_code ignored;
    // Returning here leaves one problem for a missing folder instead of one for each file expected
    // in it.
    if (!fs::is_directory(root_ / "www", ignored)) {
      fatal("www/ is missing: it holds the web application.");
      return;
    }
    // The contents of these two files are dropped: reading them is the check. The start page stops
    // the launch when it is missing, the injected script does not.
    read("www/maintenance.html", "it is the start page every launch opens", true);
    read("www/link_override.js", "it is injected into every page of an edition", false);
    const auto settings = read("www/default.js", "it holds the packaged settings", true);
    if (!settings) return;
    std::string why;
    // The file is parsed as JSON in spite of its extension, so a script statement around the
    // object is refused. That is an error, but not one marked as stopping the launch.
    const auto parsed = platform::parseJsonText(*settings, &why);
    if (!parsed) {
      error("www/default.js is not one JSON object: " + why);
      return;
    }
    if (!parsed->is_object()) {
      error("www/default.js is not one JSON object.");
      return;
    }
    const auto mode = parsed->find("application_mode");
    // Comparing the JSON value with a string is false for any other type and does not throw, so a
    // mode that is a number or null skips the check of "user".
    if (mode != parsed->end() && *mode == "external") {
      const auto user = parsed->find("user");
      if (user == parsed->end() || !user->is_object())
        error(
            "www/default.js: \"application_mode\" is \"external\" but \"user\" is not an object.");
    }
  }

  const fs::path root_;
  std::vector<PackageProblem> problems_;
};

}  // namespace

// When an exception is caught, the problems found up to then are lost with the checker, and the
// returned list holds this one alone, marked as stopping the launch.
std::vector<PackageProblem> checkPackage(const std::filesystem::path& root) {
  try {
    return Checker(root).run();
  } catch (const std::exception& failure) {
    return {{PackageProblem::Severity::error, true,
             std::string("The package could not be checked: ") + failure.what()}};
  }
}

}  // namespace vantrel::host
