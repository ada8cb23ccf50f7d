#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/linux/base/FileSecretStore.h"
#include "support/PlatformWrappers.h"
#include "support/TempDir.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;
using vantrel::testing::readFile;
using vantrel::testing::TempDir;

mode_t permissions(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mode & 0777;
}

std::vector<std::string> entries(const fs::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(directory))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileSecretStore, SetReplaceAndRemove) {
  TempDir dir;
  FileSecretStore store(dir / "secrets");
  EXPECT_EQ(store.secret("auth.token"), std::nullopt);

  Error error;
  ASSERT_TRUE(store.setSecret("auth.token", "first", &error)) << error.description;
  EXPECT_EQ(store.secret("auth.token"), "first");
  ASSERT_TRUE(store.setSecret("auth.token", "second", &error)) << error.description;
  EXPECT_EQ(store.secret("auth.token"), "second");

  ASSERT_TRUE(store.removeSecret("auth.token", &error)) << error.description;
  EXPECT_EQ(store.secret("auth.token"), std::nullopt);
  // Removing what is already gone is success.
  EXPECT_TRUE(store.removeSecret("auth.token", &error));
  // No temporary file is left behind.
  EXPECT_TRUE(entries(dir / "secrets").empty());
}

TEST(FileSecretStore, ValuesSurviveANewInstanceByteForByte) {
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"empty", ""},
      {"token", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl"},
      {"binary_with-nul.v2", std::string("\0\xff\n\r\0tail", 9)},
      {"large", std::string(100000, 'q')},
  };
  TempDir dir;
  {
    FileSecretStore store(dir / "secrets");
    for (const auto& [name, value] : secrets) ASSERT_TRUE(store.setSecret(name, value, nullptr));
  }
  FileSecretStore fresh(dir / "secrets");
  for (const auto& [name, value] : secrets) {
    auto read = fresh.secret(name);
    ASSERT_TRUE(read.has_value()) << name;
    // Compared as a boolean: a failure would print the secret.
    EXPECT_TRUE(*read == value) << name;
  }
  std::vector<std::string> names;
  for (const auto& entry : secrets) names.push_back(entry.first);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(entries(dir / "secrets"), names);
}

TEST(FileSecretStore, FoldersAndFilesArePrivate) {
  TempDir dir;
  const fs::path secrets = dir / "outer" / "secrets";
  FileSecretStore store(secrets);
  ASSERT_TRUE(store.setSecret("token", "t", nullptr));
  EXPECT_EQ(permissions(dir / "outer"), 0700u);
  EXPECT_EQ(permissions(secrets), 0700u);
  EXPECT_EQ(permissions(secrets / "token"), 0600u);

  // A store folder found open to others is narrowed on the next write.
  ASSERT_EQ(::chmod(secrets.c_str(), 0755), 0);
  ASSERT_TRUE(store.setSecret("token", "u", nullptr));
  EXPECT_EQ(permissions(secrets), 0700u);
  EXPECT_EQ(permissions(secrets / "token"), 0600u);
}

TEST(FileSecretStore, InvalidNamesAreRefusedEverywhere) {
  const std::vector<std::string> names = {
      "",
      ".",
      "..",
      "a/b",
      "../escape",
      "/absolute",
      "with space",
      "tilde~",
      "caf\xc3\xa9",
      std::string("nul\0x", 5),
      std::string(FileSecretStore::kMaxNameLength + 1, 'n'),
  };
  TempDir dir;
  FileSecretStore store(dir / "secrets");
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(FileSecretStore::isValidName(name));
    Error error;
    EXPECT_FALSE(store.setSecret(name, "value", &error));
    EXPECT_EQ(error.domain, kPosixErrorDomain);
    EXPECT_EQ(error.description.find("value"), std::string::npos) << "the value leaked";
    EXPECT_FALSE(store.removeSecret(name, nullptr));
    EXPECT_EQ(store.secret(name), std::nullopt);
  }
  // Nothing was created anywhere, not even the store's folder.
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});

  const std::vector<std::string> valid = {"a", "A.b-c_9", "...", ".hidden",
                                          std::string(FileSecretStore::kMaxNameLength, 'n')};
  for (const auto& name : valid) {
    EXPECT_TRUE(FileSecretStore::isValidName(name)) << name;
    EXPECT_TRUE(store.setSecret(name, "v", nullptr)) << name;
    EXPECT_EQ(store.secret(name), "v") << name;
  }
}

TEST(FileSecretStore, WriteFailureIsReportedAndLeavesNothing) {
  TempDir dir;
  vantrel::testing::writeFile(dir / "occupied", "a file, not a folder");
  FileSecretStore store(dir / "occupied" / "secrets");
  Error error;
  EXPECT_FALSE(store.setSecret("token", "s3cr3t-value", &error));
  EXPECT_EQ(error.domain, kPosixErrorDomain);
  EXPECT_EQ(error.code, ENOTDIR);
  EXPECT_EQ(error.description.find("s3cr3t-value"), std::string::npos);
  EXPECT_EQ(store.secret("token"), std::nullopt);
  EXPECT_EQ(readFile(dir / "occupied"), "a file, not a folder");
}

TEST(FileSecretStore, AFullDiskFailsTheWriteAndKeepsTheEarlierValue) {
  TempDir dir;
  FileSecretStore store(dir / "secrets");
  ASSERT_TRUE(store.setSecret("token", "earlier-token", nullptr));
  const std::string large(64 * 1024, 'n');
  const auto child = vantrel::testing::runWithFileSizeLimit(4096, [&] {
    for (const std::string name : {"token", "other"}) {
      Error error;
      if (store.setSecret(name, large, &error)) return 10;
      if (error.domain != kPosixErrorDomain || error.code != EFBIG) return 11;
      if (error.description.find(large) != std::string::npos) return 12;
    }
    return store.secret("token") == "earlier-token" ? 0 : 13;
  });
  ASSERT_TRUE(child.exited);
  EXPECT_EQ(child.exitCode, 0);
  EXPECT_EQ(store.secret("token"), "earlier-token");
  EXPECT_EQ(store.secret("other"), std::nullopt);
  // No temporary file was left behind.
  EXPECT_EQ(entries(dir / "secrets"), std::vector<std::string>{"token"});
}

}  // namespace
}  // namespace vantrel::platform
