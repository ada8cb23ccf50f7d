/*
 * Compares the plug-in's own table of command names with the names that regular expressions pull
 * out of three text files, and fails on a name that only one side has. Each file is first cut down
 * to the section about this plug-in and then reduced to a set, so order and repeats do not matter.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "bridge/WIPPlugin.h"
#include "support/BuildPaths.h"
#include "support/TempDir.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// The names `pattern`'s first group finds in `text`.
std::set<std::string> namesIn(const std::string& text, const std::regex& pattern) {
  std::set<std::string> names;
  for (auto match = std::sregex_iterator(text.begin(), text.end(), pattern);
       match != std::sregex_iterator(); ++match)
    names.insert((*match)[1].str());
  return names;
}

// The result begins with `start` itself and stops before `end`. Without `start` it is empty;
// without `end` it runs to the end of the text.
std::string between(const std::string& text, const std::string& start, const std::string& end) {
  const auto from = text.find(start);
  if (from == std::string::npos) return {};
  const auto to = text.find(end, from + start.size());
  return text.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// The plug-in's table, the client, its declarations and the reference name
// the same commands: none can gain or lose one alone.
TEST(DocsDriftTest, EveryCommandIsInTheClientTheDeclarationsAndTheReference) {
  const auto commands = WIPPlugin::commandNames();
  ASSERT_GE(commands.size(), 20u);
  const std::set<std::string> table(commands.begin(), commands.end());
  const fs::path source = testing::sourceDir();
  const fs::path js = source / "examples" / "sample-app" / "www" / "js";

  const std::string declarations = between(testing::readFile(js / "vantrel-client.d.ts"),
                                           "namespace wip {", "namespace storage {");
  const std::string client =
      between(testing::readFile(js / "vantrel-client.js"), "var wip = {", "var storage = {");
  const std::string reference = between(testing::readFile(source / "docs" / "bridge-reference.md"),
                                        "## WIPPlugin", "## Other services");
  // A renamed section marker would leave its cut empty. Stopping here reports that, rather than
  // every command as missing.
  ASSERT_FALSE(declarations.empty());
  ASSERT_FALSE(client.empty());
  ASSERT_FALSE(reference.empty());

  struct Source {
    const char* name;
    std::set<std::string> commands;
  };
  // Each pattern follows the layout of its own file, so a command written in another style there
  // counts as missing.
  const Source sources[] = {
      {"vantrel-client.d.ts", namesIn(declarations, std::regex(R"(function (\w+)\s*[<(])"))},
      {"vantrel-client.js", namesIn(client, std::regex(R"(\n\s*(\w+): function)"))},
      {"docs/bridge-reference.md", namesIn(reference, std::regex(R"(\n### `(\w+)`)"))},
  };
  for (const auto& [name, found] : sources) {
    SCOPED_TRACE(name);
    // Both directions are needed: the first loop finds commands a file lacks, the second names the
    // table lacks.
    for (const auto& command : table) EXPECT_TRUE(found.count(command)) << command << " is missing";
    for (const auto& extra : found) EXPECT_TRUE(table.count(extra)) << extra << " is no command";
  }
}

}  // namespace
}  // namespace vantrel
