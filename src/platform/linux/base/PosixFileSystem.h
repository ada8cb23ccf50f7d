#pragma once

#include "platform/FileSystem.h"

namespace vantrel::platform {

// The file services on POSIX calls. The library directory is fixed at
// construction. Directories it creates are private to the user (0700).
// The exclude-from-backup mark is the extended attribute
// "user.vantrel.exclude-from-backup"; on file systems without user
// attributes the mark is skipped and reported as done.
class PosixFileSystem final : public FileSystem {
 public:
  explicit PosixFileSystem(fs::path libraryDirectory);

  std::vector<fs::path> libraryDirectories() const override;
  [[nodiscard]] std::optional<std::vector<fs::path>> listDirectory(const fs::path& directory,
                                                                   Error* error) const override;
  [[nodiscard]] std::optional<std::vector<std::string>> listNames(
      const fs::path& directory, Error* error, Hidden hidden = Hidden::kSkip) const override;
  [[nodiscard]] bool canListDirectory(const fs::path& directory, Error* error) const override;
  [[nodiscard]] bool enumerate(
      const fs::path& root, const std::function<void(const DirectoryEntry&)>& visit,
      const std::function<bool(const Error&, const fs::path&)>& onError) const override;
  [[nodiscard]] bool createDirectory(const fs::path& directory, bool intermediates,
                                     Error* error) const override;
  [[nodiscard]] bool setExcludedFromBackup(const fs::path& item, Error* error) const override;
  bool isExcludedFromBackup(const fs::path& item) const override;
  [[nodiscard]] bool removeItem(const fs::path& item, Error* error) const override;
  [[nodiscard]] bool removeEmptyDirectory(const fs::path& directory, Error* error) const override;
  [[nodiscard]] std::optional<std::string> readFile(const fs::path& file,
                                                    Error* error) const override;
  void readFilesIn(const fs::path& folder, const std::vector<std::string>& names,
                   const FileRead& read) const override;
  [[nodiscard]] bool readRangeInPieces(const fs::path& file, std::uint64_t offset,
                                       std::uint64_t length, std::size_t pieceSize,
                                       const std::function<bool(std::string_view)>& piece,
                                       Error* error) const override;
  [[nodiscard]] bool writeFileAtomically(const fs::path& file, std::string_view bytes,
                                         Durability durability, Error* error) const override;
  [[nodiscard]] std::unique_ptr<OpenFolder> openFolder(const fs::path& directory,
                                                       Error* error) const override;
  [[nodiscard]] bool syncFileSystem(const fs::path& anyPath, Error* error) const override;
  [[nodiscard]] std::unique_ptr<AppendingFile> openForAppending(const fs::path& file, bool truncate,
                                                                Error* error) const override;
  [[nodiscard]] std::optional<std::uint64_t> fileLength(const fs::path& file,
                                                        Error* error) const override;
  [[nodiscard]] bool moveItem(const fs::path& from, const fs::path& to,
                              Error* error) const override;
  [[nodiscard]] std::optional<std::uint64_t> availableSpace(const fs::path& anyPath,
                                                            Error* error) const override;
  bool exists(const fs::path& item) const override;
  bool isDirectory(const fs::path& item) const override;
  bool isSymbolicLink(const fs::path& item) const override;

 private:
  // The path of `item` below the library, or empty when it does not lie
  // below it (the library itself included).
  fs::path belowLibrary(const fs::path& item) const;
  // Whether `item` lies under the library and is reached through a
  // symbolic link there (the item itself may be one).
  bool reachesThroughLink(const fs::path& item) const;

  fs::path libraryDirectory_;
};

}  // namespace vantrel::platform
