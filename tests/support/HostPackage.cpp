/*
 * Writes a minimal package to disk and runs the headless shell on it. A HostPackage writes its
 * files once, at construction; each bridge call then starts a new process on the same two paths,
 * so anything one run leaves there is present for the next.
 */
#include "support/HostPackage.h"

#include "support/BuildPaths.h"

namespace vantrel::testing {

void writeHostPackage(const std::filesystem::path& package, const std::string& bundleIdentifier,
                      const std::string& shortVersion, const std::string& bundleVersion) {
  // The values go into the XML as given, so a caller has to escape characters such as & and <
  // beforehand.
  writeFile(package / "Info.plist",
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
            "<key>CFBundleIdentifier</key><string>" +
                bundleIdentifier +
                "</string>"
                "<key>CFBundleShortVersionString</key><string>" +
                shortVersion +
                "</string>"
                "<key>CFBundleVersion</key><string>" +
                bundleVersion + "</string></dict></plist>\n");
  writeFile(package / "www" / "default.js", R"({"application_mode": "internal"})");
  writeFile(package / "www" / "maintenance.html", "<html></html>");
  writeFile(package / "www" / "link_override.js", "overrideLinks();");
}

HostPackage::HostPackage(const std::string& bundleIdentifier, const std::string& shortVersion,
                         const std::string& bundleVersion) {
  // Only files under package() are written; library() is just a path that nothing here creates.
  writeHostPackage(package(), bundleIdentifier, shortVersion, bundleVersion);
}

ProcessResult HostPackage::bridge(const std::string& input,
                                  const std::vector<std::string>& extra) const {
  std::vector<std::string> argv = {shellBinary(),      "bridge",    "--package",
                                   package().string(), "--library", library().string()};
  // Extra arguments follow the fixed ones, so they cannot displace "bridge" as the first argument.
  argv.insert(argv.end(), extra.begin(), extra.end());
  return runProcess(argv, input);
}

}  // namespace vantrel::testing
