#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace vantrel::testing {

// vantrel-devserver running on a free loopback port with its data in a
// temporary folder, serving the repository's sample editions unless told
// otherwise. Stopped when the object goes.
class DevServer {
 public:
  // `arguments` are added to the command line; `environment` to the
  // process's environment (VANTREL_DEMO_PASSWORD, say); `data` replaces
  // the temporary data folder (to start again on the same data).
  explicit DevServer(std::vector<std::string> arguments = {},
                     std::map<std::string, std::string> environment = {},
                     std::filesystem::path data = {});

  const std::string& baseURL() const { return baseURL_; }
  const std::string& demoEmail() const { return demoEmail_; }
  const std::string& demoPassword() const { return demoPassword_; }
  const std::filesystem::path& dataFolder() const { return data_; }
  std::filesystem::path database() const { return dataFolder() / "devserver.sqlite"; }
  // The value of a "label: value" line it printed before the demo password
  // (such as "signing public key"); empty when there was none.
  std::string announced(const std::string& label) const {
    const auto found = announced_.find(label);
    return found == announced_.end() ? std::string() : found->second;
  }
  // What it wrote on standard error so far.
  std::string errorLog() const;

  ChildProcess& process() { return *process_; }

 private:
  TempDir dir_;
  std::filesystem::path data_;
  std::unique_ptr<ChildProcess> process_;
  std::string baseURL_;
  std::string demoEmail_;
  std::string demoPassword_;
  std::map<std::string, std::string> announced_;
};

}  // namespace vantrel::testing
