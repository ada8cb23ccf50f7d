/*
 * Starts the development server as a child and holds the constructor until the child has printed
 * the three values a test needs to reach it and sign in. Its standard error goes to a file in the
 * temporary folder, which the startup failure message and errorLog both read back.
 */
#include "support/DevServer.h"

#include <stdexcept>

#include "support/BuildPaths.h"

namespace vantrel::testing {

// dir_ is declared before data_, so the temporary folder already exists when the default path is
// built from it.
DevServer::DevServer(std::vector<std::string> arguments,
                     std::map<std::string, std::string> environment, std::filesystem::path data)
    : data_(data.empty() ? dir_.path() / "data" : std::move(data)) {
  std::vector<std::string> argv = {vantrel::testing::devserverBinary(), "--port", "0", "--data",
                                   dataFolder().string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  process_ = std::make_unique<ChildProcess>(argv, dir_.path() / "stderr", environment);
  // It announces itself in "label: value" lines before it serves.
  const std::map<std::string, std::string*> wanted = {
      {"base URL", &baseURL_}, {"demo user", &demoEmail_}, {"demo password", &demoPassword_}};
  // Reading stops at the third wanted line; whatever the server prints later is left for
  // process().readLine().
  for (std::size_t found = 0; found < wanted.size();) {
    const auto line = process_->readLine();
    if (!line)
      throw std::runtime_error("vantrel-devserver did not start: " + readFile(dir_ / "stderr"));
    // The first ": " splits the line, so a value may hold another one: "base URL: x" gives colon
    // 8, the label before it and the value from index 10.
    const auto colon = line->find(": ");
    if (colon == std::string::npos) continue;
    announced_[line->substr(0, colon)] = line->substr(colon + 2);
    const auto target = wanted.find(line->substr(0, colon));
    if (target == wanted.end()) continue;
    *target->second = line->substr(colon + 2);
    ++found;
  }
}

std::string DevServer::errorLog() const { return readFile(dir_.path() / "stderr"); }

}  // namespace vantrel::testing
