#include "platform/linux/network/LibarchiveUnzipper.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/linux/base/PosixFiles.h"

namespace vantrel::platform {
namespace {

namespace fs = std::filesystem;

// Large enough that a 100 MB package costs a couple of thousand reads, small
// enough that a part of a shared unpacking, which seeks past the other
// part's entries, reads little of them along with each header it needs.
constexpr size_t kReadBlockSize = 64 * 1024;

std::string inQuotes(std::string_view text) {
  return "\xe2\x80\x9c" + std::string(text) + "\xe2\x80\x9d";
}

std::string libarchiveMessage(archive* a) {
  const char* message = archive_error_string(a);
  return message != nullptr ? message : "unknown libarchive error";
}

// libarchive converts entry names to the charset of the thread's locale
// and gives up on names it cannot convert, which in the "C" locale is every
// non-ASCII name. Package names are UTF-8 and Linux file names are bytes,
// so the calling thread switches to a UTF-8 character type for the call;
// uselocale only touches this thread.
class Utf8NamesOnThisThread {
 public:
  Utf8NamesOnThisThread() {
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (utf8 != locale_t{} && std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) {
      previous_ = uselocale(utf8);
    }
  }
  ~Utf8NamesOnThisThread() {
    if (previous_ != locale_t{}) uselocale(previous_);
  }
  Utf8NamesOnThisThread(const Utf8NamesOnThisThread&) = delete;
  Utf8NamesOnThisThread& operator=(const Utf8NamesOnThisThread&) = delete;

 private:
  locale_t previous_{};
};

// ---------------------------------------------------------------------------
// The central directory, read before libarchive: its zip reader turns fifo
// entries into plain files (a work-around for Info-ZIP archiving pipes), so
// only the raw external attributes can tell that an archive carries one.
// Anything this scan cannot make sense of is left for libarchive to judge.

std::uint16_t le16(const unsigned char* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t le32(const unsigned char* p) {
  return le16(p) | static_cast<std::uint32_t>(le16(p + 2)) << 16;
}
std::uint64_t le64(const unsigned char* p) {
  return le32(p) | static_cast<std::uint64_t>(le32(p + 4)) << 32;
}

// Reads through a window so that scanning a central directory of thousands
// of headers costs a handful of system calls.
class WindowReader {
 public:
  WindowReader(int fd, std::uint64_t fileSize) : fd_(fd), fileSize_(fileSize), window_(kSize) {}

  // The `length` bytes at `offset`, valid until the next call; null when
  // the file ends first or cannot be read.
  const unsigned char* read(std::uint64_t offset, std::size_t length) {
    if (length > window_.size() || offset > fileSize_ || length > fileSize_ - offset)
      return nullptr;
    if (offset < start_ || offset - start_ + length > filled_) {
      start_ = offset;
      filled_ = 0;
      const std::size_t wanted = std::min<std::uint64_t>(window_.size(), fileSize_ - offset);
      while (filled_ < wanted) {
        const ssize_t got = pread(fd_, window_.data() + filled_, wanted - filled_,
                                  static_cast<off_t>(offset + filled_));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        filled_ += static_cast<std::size_t>(got);
      }
      if (filled_ < length) return nullptr;
    }
    return window_.data() + (offset - start_);
  }

 private:
  // Holds the largest end record with its comment, and any one header.
  static constexpr std::size_t kSize = 128 * 1024;
  int fd_;
  std::uint64_t fileSize_;
  std::vector<unsigned char> window_;
  std::uint64_t start_ = 0;
  std::size_t filled_ = 0;
};

struct CentralDirectory {
  std::uint64_t entries = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
};

std::optional<CentralDirectory> locateCentralDirectory(WindowReader& reader,
                                                       std::uint64_t fileSize) {
  constexpr std::uint64_t kEndRecordSize = 22;
  constexpr std::uint64_t kLocatorSize = 20;
  constexpr std::uint64_t kEnd64RecordSize = 56;
  if (fileSize < kEndRecordSize) return std::nullopt;
  const std::uint64_t tailStart =
      fileSize > kEndRecordSize + 0xFFFF ? fileSize - kEndRecordSize - 0xFFFF : 0;
  const std::size_t tailSize = static_cast<std::size_t>(fileSize - tailStart);
  const unsigned char* tail = reader.read(tailStart, tailSize);
  if (tail == nullptr) return std::nullopt;

  // The last record whose comment fits wins, as a comment may itself hold
  // the signature.
  for (std::size_t at = tailSize - kEndRecordSize + 1; at-- > 0;) {
    const unsigned char* record = tail + at;
    if (std::memcmp(record, "PK\5\6", 4) != 0) continue;
    if (kEndRecordSize + le16(record + 20) > tailSize - at) continue;
    CentralDirectory directory{le16(record + 10), 0, le32(record + 12)};
    std::uint64_t recordStart = tailStart + at;
    if (le16(record + 10) == 0xFFFF || le32(record + 12) == 0xFFFFFFFF ||
        le32(record + 16) == 0xFFFFFFFF) {
      if (recordStart < kLocatorSize) return std::nullopt;
      const unsigned char* locator = reader.read(recordStart - kLocatorSize, kLocatorSize);
      if (locator == nullptr || std::memcmp(locator, "PK\6\7", 4) != 0) return std::nullopt;
      recordStart = le64(locator + 8);
      const unsigned char* record64 = reader.read(recordStart, kEnd64RecordSize);
      if (record64 == nullptr || std::memcmp(record64, "PK\6\6", 4) != 0) return std::nullopt;
      directory.entries = le64(record64 + 32);
      directory.size = le64(record64 + 40);
    }
    // Where the directory really is: the recorded offset is off by the
    // length of anything prepended to the archive.
    if (directory.size > recordStart) return std::nullopt;
    directory.start = recordStart - directory.size;
    return directory;
  }
  return std::nullopt;
}

bool isDeviceFifoOrSocket(std::uint32_t mode) {
  switch (mode & S_IFMT) {
    case S_IFIFO:
    case S_IFCHR:
    case S_IFBLK:
    case S_IFSOCK:
      return true;
    default:
      return false;
  }
}

constexpr std::size_t kCentralHeaderSize = 46;
constexpr unsigned kMadeOnUnix = 3;

// Calls `visit(header, at)` with each entry's fixed-size central header and
// its offset, in order, while `visit` answers true. Answers whether every
// header was read: false when one is missing, lacks its signature or runs
// past the directory (`visit` has seen that last one already).
template <typename Visit>
bool forEachCentralHeader(WindowReader& reader, const CentralDirectory& directory, Visit visit) {
  std::uint64_t at = directory.start;
  const std::uint64_t end = directory.start + directory.size;
  for (std::uint64_t index = 0; index < directory.entries; ++index) {
    if (end - at < kCentralHeaderSize) return false;
    const unsigned char* header = reader.read(at, kCentralHeaderSize);
    if (header == nullptr || std::memcmp(header, "PK\1\2", 4) != 0) return false;
    if (!visit(header, at)) return true;
    const std::uint64_t next =
        at + kCentralHeaderSize + le16(header + 28) + le16(header + 30) + le16(header + 32);
    if (next > end) return false;
    at = next;
  }
  return true;
}

// The Unix file type an entry records, if it was made on Unix.
std::optional<std::uint32_t> unixFileType(const unsigned char* header) {
  if (header[5] != kMadeOnUnix) return std::nullopt;
  return (le32(header + 38) >> 16) & S_IFMT;
}

// The name of the first entry recorded as a device, fifo or socket.
std::optional<std::string> findSpecialEntry(WindowReader& reader,
                                            const CentralDirectory& directory) {
  std::optional<std::string> special;
  forEachCentralHeader(reader, directory, [&](const unsigned char* header, std::uint64_t at) {
    const auto type = unixFileType(header);
    if (!type || !isDeviceFifoOrSocket(*type)) return true;
    const std::size_t nameLength = le16(header + 28);
    const unsigned char* name = reader.read(at + kCentralHeaderSize, nameLength);
    special = name == nullptr ? std::string()
                              : std::string(reinterpret_cast<const char*>(name), nameLength);
    return false;
  });
  return special;
}

// Whether any entry made on Unix is a symbolic link. Links make the order
// of entries matter (a file written through a link made earlier is refused),
// so an archive holding one is unpacked in order by one thread. An
// unreadable header counts as a link: it takes the careful way.
bool hasLinkEntry(WindowReader& reader, const CentralDirectory& directory) {
  bool link = false;
  const bool read =
      forEachCentralHeader(reader, directory, [&](const unsigned char* header, std::uint64_t) {
        link = unixFileType(header) == S_IFLNK;
        return !link;
      });
  return link || !read;
}

// The sum of the entries' unpacked sizes; nothing when a header cannot be
// read. Sizes too large for the classic field are in the zip64 extra field.
std::optional<std::uint64_t> sumUnpackedSizes(WindowReader& reader,
                                              const CentralDirectory& directory) {
  constexpr std::uint16_t kZip64ExtraField = 0x0001;
  std::uint64_t total = 0;
  bool readable = true;
  const bool read =
      forEachCentralHeader(reader, directory, [&](const unsigned char* header, std::uint64_t at) {
        const std::size_t nameLength = le16(header + 28);
        const std::size_t extraLength = le16(header + 30);
        std::uint64_t size = le32(header + 24);
        if (size == 0xFFFFFFFF) {
          const unsigned char* extra =
              reader.read(at + kCentralHeaderSize + nameLength, extraLength);
          bool found = false;
          for (std::size_t offset = 0; extra != nullptr && offset + 4 <= extraLength && !found;) {
            const std::size_t fieldLength = le16(extra + offset + 2);
            if (le16(extra + offset) == kZip64ExtraField && fieldLength >= 8 &&
                offset + 4 + fieldLength <= extraLength) {
              size = le64(extra + offset + 4);
              found = true;
            }
            offset += 4 + fieldLength;
          }
          if (!found) return readable = false;
        }
        if (total + size < total) return readable = false;
        total += size;
        return true;
      });
  if (!read || !readable) return std::nullopt;
  return total;
}

// ---------------------------------------------------------------------------
// Lexical path checks. Entries are placed by these answers rather than by
// what is on disk, and libarchive's secure flags refuse to write through any
// symbolic link on disk, so the two agree on where an entry lands.

std::vector<std::string_view> components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    if (end > begin) parts.push_back(path.substr(begin, end - begin));
    begin = end + 1;
  }
  return parts;
}

// `name` resolved against the destination ("" for the destination itself),
// or nothing when ".." climbs above it.
std::optional<std::string> resolveEntryPath(std::string_view name) {
  std::vector<std::string_view> resolved;
  for (std::string_view part : components(name)) {
    if (part == ".") continue;
    if (part == "..") {
      if (resolved.empty()) return std::nullopt;
      resolved.pop_back();
    } else {
      resolved.push_back(part);
    }
  }
  std::string path;
  for (std::string_view part : resolved) {
    if (!path.empty()) path += '/';
    path += part;
  }
  return path;
}

// Whether the relative link `target`, followed from the folder of the link
// at `linkPath`, stays inside the destination. A ".." after a name is
// refused even when it cancels lexically: if that name is itself a link,
// the kernel climbs from the link's target instead, so "s/.." can leave the
// destination although it reads as "".
bool linkTargetStaysInside(std::string_view linkPath, std::string_view target) {
  if (target.empty() || target.front() == '/') return false;
  std::vector<std::string_view> folder = components(linkPath);
  folder.pop_back();
  bool descended = false;
  for (std::string_view part : components(target)) {
    if (part == ".") continue;
    if (part == "..") {
      if (descended || folder.empty()) return false;
      folder.pop_back();
    } else {
      descended = true;
    }
  }
  return true;
}

// Readable for the shell whatever the archive says, never more open than
// 0644/0755, never setuid or setgid.
mode_t sanePermissions(mode_t archived, bool folder) {
  return folder ? ((archived & 0755) | 0700) : ((archived & 0644) | 0600);
}

// ---------------------------------------------------------------------------

struct ArchiveReadFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};

// Whether each unpacked file is handed to the disk as soon as it is
// complete, so that its writing overlaps the unpacking of the next ones.
enum class WriteBack { Start, Leave };

// Smaller files wait for the caller's final sync: handing one over reopens
// it, which costs more than the overlap gains.
constexpr la_int64_t kWriteBackFrom = 64 * 1024;

// Starts writing the file at `path` to the disk without waiting for it. A
// file that cannot be opened is left to the caller's final sync.
void startWriteBack(const std::string& path) {
  posix::UniqueFd file(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (file.get() >= 0) sync_file_range(file.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

// Which entries one unpacking takes: those whose name hashes to `index`
// modulo `count`. Entries of the same name share a part, so the last of
// them still wins as it does in order.
struct Part {
  std::size_t index = 0;
  std::size_t count = 1;
};

// Whether a link can be met on disk under the destination while unpacking.
// libarchive's guard against writing through one walks every component of
// every entry's absolute path, opening each folder on the way: for a
// package of a few thousand files that is most of the system time of an
// unpacking. When the destination starts empty and the archive's central
// directory lists no link, the unpacking itself only ever makes plain
// files and folders there, so the walk cannot find anything and is left
// out; an entry that turns out to be a link all the same is refused.
enum class Links { Possible, None };

class Unpacking {
 public:
  Unpacking(const fs::path& archivePath, Error* error, const std::atomic<bool>* stop = nullptr,
            WriteBack writeBack = WriteBack::Leave, Part part = {},
            std::atomic<bool>* partFailed = nullptr, Links links = Links::Possible)
      : archiveName_(archivePath.string()),
        error_(error),
        stop_(stop),
        writeBack_(writeBack),
        part_(part),
        partFailed_(partFailed),
        links_(links) {}

  bool run(const fs::path& destination) {
    posix::UniqueFd file(open(archiveName_.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info {};
    if (file.get() < 0 || fstat(file.get(), &info) != 0) {
      const std::string reason = std::strerror(errno);
      return fail(kZipErrorCannotOpen, "The archive " + inQuotes(archiveName_) +
                                           " couldn\xe2\x80\x99t be opened: " + reason + ".");
    }
    if (!S_ISREG(info.st_mode)) {
      return fail(kZipErrorCannotOpen,
                  "The archive " + inQuotes(archiveName_) + " is not a regular file.");
    }

    const auto fileSize = static_cast<std::uint64_t>(info.st_size);
    WindowReader scan(file.get(), fileSize);
    const std::optional<CentralDirectory> directory = locateCentralDirectory(scan, fileSize);
    if (directory) {
      if (std::optional<std::string> special = findSpecialEntry(scan, *directory)) {
        return failEntry(kZipErrorUnsafeEntry, *special, "is a device, fifo or socket.");
      }
    }

    // libarchive does not recognise an archive without entries.
    if (directory && directory->entries == 0 && directory->size == 0) {
      return prepareDestination(destination);
    }

    std::unique_ptr<archive, ArchiveReadFree> reader(archive_read_new());
    // Beware: archive_write_disk_new() reads the umask by setting it to 0
    // and back, so a file another thread creates at that instant misses it.
    std::unique_ptr<archive, ArchiveWriteFree> writer(archive_write_disk_new());
    if (!reader || !writer) return fail(kZipErrorCannotWrite, "Out of memory.");
    archive_read_support_format_zip_seekable(reader.get());
    // Reading the descriptor already open keeps the scanned file and the
    // unpacked file the same even if the path is replaced meanwhile.
    if (archive_read_open_fd(reader.get(), file.get(), kReadBlockSize) != ARCHIVE_OK) {
      return failArchive(reader.get());
    }
    if (!prepareDestination(destination)) return false;
    // No ARCHIVE_EXTRACT_SECURE_NOABSOLUTEPATHS: entries go to absolute
    // paths under the destination (the alternative, chdir, is per process),
    // and absolute entry names are refused before they get here.
    archive_write_disk_set_options(
        writer.get(), (links_ == Links::Possible ? ARCHIVE_EXTRACT_SECURE_SYMLINKS : 0) |
                          ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_TIME);
    reader_ = reader.get();
    writer_ = writer.get();

    for (;;) {
      archive_entry* entry = nullptr;
      if (stopped()) return failStopped();
      const int status = archive_read_next_header(reader_, &entry);
      if (status == ARCHIVE_EOF) break;
      if (status != ARCHIVE_OK) return failArchive(reader_, entry);
      if (!ours(entry)) continue;  // the next header skips its data
      if (!unpackEntry(entry)) return false;
    }
    // Folder modes and times are applied here, after their contents.
    if (archive_write_close(writer_) < ARCHIVE_WARN) {
      return fail(kZipErrorCannotWrite, "Unpacking " + inQuotes(archiveName_) + " into " +
                                            inQuotes(root_) +
                                            " failed: " + libarchiveMessage(writer_) + ".");
    }
    return true;
  }

 private:
  bool prepareDestination(const fs::path& destination) {
    // Folders the shell makes follow the platform's one rule (private).
    Error creation;
    std::error_code failure;
    if (!posix::createPrivateDirectories(destination, posix::ExistingFolder::Keep, &creation))
      failure = std::error_code(static_cast<int>(creation.code), std::generic_category());
    fs::path canonical;
    if (!failure) canonical = fs::canonical(destination, failure);
    if (!failure && !fs::is_directory(canonical)) {
      failure = std::make_error_code(std::errc::not_a_directory);
    }
    if (failure) {
      return fail(kZipErrorCannotWrite,
                  "The destination " + inQuotes(destination.string()) +
                      " couldn\xe2\x80\x99t be created: " + failure.message() + ".");
    }
    // Canonical, so that libarchive's check for links on the way meets
    // none in the destination's own path.
    root_ = canonical.string();
    if (root_.back() != '/') root_ += '/';
    return true;
  }

  bool ours(archive_entry* entry) const {
    if (part_.count == 1) return true;
    const char* name = archive_entry_pathname(entry);
    const std::string_view text = name != nullptr ? name : "";
    return std::hash<std::string_view>{}(text) % part_.count == part_.index;
  }

  bool unpackEntry(archive_entry* entry) {
    const char* rawName = archive_entry_pathname(entry);
    if (rawName == nullptr) return failEntry(kZipErrorCorrupt, "", "has no readable name.");
    const std::string name = rawName;
    if (!name.empty() && name.front() == '/')
      return failEntry(kZipErrorUnsafeEntry, name, "has an absolute path.");
    const std::optional<std::string> path = resolveEntryPath(name);
    if (!path) return failEntry(kZipErrorUnsafeEntry, name, "climbs out of the destination.");

    const mode_t type = archive_entry_filetype(entry);
    const char* hardlink = archive_entry_hardlink(entry);
    if ((hardlink != nullptr || type == AE_IFLNK) && links_ == Links::None)
      return failEntry(kZipErrorUnsafeEntry, name,
                       "is a link that the archive\xe2\x80\x99s central directory does not list.");
    if (hardlink != nullptr) {
      std::optional<std::string> linked;
      if (hardlink[0] != '/') linked = resolveEntryPath(hardlink);
      if (!linked || linked->empty()) {
        return failEntry(kZipErrorUnsafeEntry, name, "is a link leading outside the destination.");
      }
      archive_entry_copy_hardlink(entry, (root_ + *linked).c_str());
    } else if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (path->empty() || target == nullptr || !linkTargetStaysInside(*path, target)) {
        return failEntry(kZipErrorUnsafeEntry, name, "is a link leading outside the destination.");
      }
    } else if (type == AE_IFREG || type == AE_IFDIR) {
      if (path->empty()) {
        if (type == AE_IFDIR) return true;
        return failEntry(kZipErrorUnsafeEntry, name, "has no file name.");
      }
      archive_entry_set_perm(entry, sanePermissions(archive_entry_perm(entry), type == AE_IFDIR));
    } else {
      return failEntry(kZipErrorUnsafeEntry, name, "is a device, fifo or socket.");
    }

    const std::string target = root_ + *path;
    archive_entry_copy_pathname(entry, target.c_str());
    if (archive_write_header(writer_, entry) < ARCHIVE_WARN) return failWrite(name);
    if (type == AE_IFREG && !copyData(name, target)) return false;
    if (archive_write_finish_entry(writer_) < ARCHIVE_WARN) return failWrite(name);
    if (type == AE_IFREG && writeBack_ == WriteBack::Start &&
        archive_entry_size(entry) >= kWriteBackFrom)
      startWriteBack(target);
    return true;
  }

  bool copyData(const std::string& name, const std::string& target) {
    for (;;) {
      if (stopped()) {
        failStopped();
        archive_write_finish_entry(writer_);
        unlink(target.c_str());
        return false;
      }
      const void* block = nullptr;
      std::size_t size = 0;
      la_int64_t offset = 0;
      const int status = archive_read_data_block(reader_, &block, &size, &offset);
      if (status == ARCHIVE_EOF) return true;
      // ARCHIVE_WARN included: a CRC or size mismatch only warns.
      if (status != ARCHIVE_OK) {
        failEntry(kZipErrorCorrupt, name,
                  "couldn\xe2\x80\x99t be read: " + libarchiveMessage(reader_) + ".");
        archive_write_finish_entry(writer_);
        unlink(target.c_str());
        return false;
      }
      if (archive_write_data_block(writer_, block, size, offset) != ARCHIVE_OK) {
        return failWrite(name);
      }
    }
  }

  bool fail(long code, std::string description) {
    setError(error_, {kZipErrorDomain, code, std::move(description)});
    if (partFailed_ != nullptr) partFailed_->store(true, std::memory_order_relaxed);
    return false;
  }

  bool stopped() const {
    return (stop_ != nullptr && stop_->load(std::memory_order_relaxed)) ||
           (partFailed_ != nullptr && partFailed_->load(std::memory_order_relaxed));
  }

  bool failStopped() {
    return fail(kZipErrorStopped, "Unpacking " + inQuotes(archiveName_) + " was stopped.");
  }

  bool failEntry(long code, const std::string& name, const std::string& problem) {
    return fail(code, "The entry " + inQuotes(name) + " of the archive " + inQuotes(archiveName_) +
                          " " + problem);
  }

  bool failWrite(const std::string& name) {
    return failEntry(kZipErrorCannotWrite, name,
                     "couldn\xe2\x80\x99t be written: " + libarchiveMessage(writer_) + ".");
  }

  bool failArchive(archive* reader, archive_entry* entry = nullptr) {
    const char* name = entry != nullptr ? archive_entry_pathname(entry) : nullptr;
    if (name != nullptr) {
      return failEntry(kZipErrorCorrupt, name,
                       "couldn\xe2\x80\x99t be read: " + libarchiveMessage(reader) + ".");
    }
    return fail(kZipErrorCorrupt,
                "The archive " + inQuotes(archiveName_) +
                    " is damaged or not a zip archive: " + libarchiveMessage(reader) + ".");
  }

  const std::string archiveName_;
  Error* const error_;
  const std::atomic<bool>* const stop_;
  const WriteBack writeBack_;
  const Part part_;
  std::atomic<bool>* const partFailed_;  // set by any part that fails; stops the others
  const Links links_;
  std::string root_;  // the canonical destination, with a trailing '/'
  archive* reader_ = nullptr;
  archive* writer_ = nullptr;
};

// What the central directory says of how to unpack an archive.
struct Shape {
  // Inflating is most of an unpacking's time, so a large package is shared
  // between two threads (the machines this runs on have at least two
  // cores); a small one is not worth a thread.
  bool worthTwoThreads = false;
  // Its directory reads whole and lists no link.
  bool listsNoLink = false;
};

Shape shapeOf(const fs::path& archive) {
  constexpr std::uint64_t kMinimumEntries = 64;
  constexpr std::uint64_t kMinimumBytes = 4 << 20;
  posix::UniqueFd file(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return {};
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  WindowReader reader(file.get(), fileSize);
  const std::optional<CentralDirectory> directory = locateCentralDirectory(reader, fileSize);
  if (!directory || hasLinkEntry(reader, *directory)) return {};
  return {fileSize >= kMinimumBytes && directory->entries >= kMinimumEntries, true};
}

// Whether `folder` is missing or holds nothing.
bool missingOrEmpty(const fs::path& folder) {
  DIR* listing = opendir(folder.c_str());
  if (listing == nullptr) return errno == ENOENT;
  bool empty = true;
  while (const dirent* entry = readdir(listing)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  closedir(listing);
  return empty;
}

Links linksOf(const Shape& shape, const fs::path& destination) {
  return shape.listsNoLink && missingOrEmpty(destination) ? Links::None : Links::Possible;
}

std::optional<Error> unpackInBackground(const fs::path& archive, const fs::path& destination,
                                        const std::atomic<bool>* stop) {
  Utf8NamesOnThisThread utf8Names;
  Error error;
  const Shape shape = shapeOf(archive);
  const Links links = linksOf(shape, destination);
  if (!shape.worthTwoThreads) {
    if (!Unpacking(archive, &error, stop, WriteBack::Start, {}, nullptr, links).run(destination))
      return error;
    return std::nullopt;
  }
  // Each part runs every check on its own entries; the first part to fail
  // stops the other, whose "stopped" is then not the failure to report.
  std::atomic<bool> partFailed{false};
  Error otherError;
  bool otherDone = false;
  std::thread other([&] {
    Utf8NamesOnThisThread otherNames;
    otherDone = Unpacking(archive, &otherError, stop, WriteBack::Start, {1, 2}, &partFailed, links)
                    .run(destination);
  });
  const bool done = Unpacking(archive, &error, stop, WriteBack::Start, {0, 2}, &partFailed, links)
                        .run(destination);
  other.join();
  if (done && otherDone) return std::nullopt;
  if (done) return otherError;
  if (!otherDone && error.code == kZipErrorStopped && otherError.code != kZipErrorStopped)
    return otherError;
  return error;
}

}  // namespace

// One thread, one queue of jobs. Answers are posted to the main queue with
// the job's `done` moved into them, so that `done` and what it holds are
// destroyed on the main thread.
struct LibarchiveUnzipper::Worker {
  struct Job {
    fs::path archive;
    fs::path destination;
    UnzipDone done;
  };

  explicit Worker(std::shared_ptr<MainQueue> queue) : mainQueue(std::move(queue)) {
    thread = std::thread([this] { run(); });
  }

  ~Worker() {
    {
      std::lock_guard lock(mutex);
      stopping = true;
    }
    wake.notify_all();
    thread.join();
    // Jobs never started are let go on this (the main) thread.
  }

  void add(Job job) {
    {
      std::lock_guard lock(mutex);
      jobs.push_back(std::move(job));
    }
    wake.notify_one();
  }

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mutex);
        wake.wait(lock, [this] { return stopping.load() || !jobs.empty(); });
        if (stopping) return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      std::optional<Error> failure = unpackInBackground(job.archive, job.destination, &stopping);
      if (stopping) {
        // Nobody waits for the answer; `done` still goes on the main thread.
        mainQueue->post([done = std::move(job.done)] {});
        return;
      }
      mainQueue->post(
          [done = std::move(job.done), failure = std::move(failure)] { done(failure); });
    }
  }

  std::shared_ptr<MainQueue> mainQueue;
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::atomic<bool> stopping{false};
  std::thread thread;
};

LibarchiveUnzipper::LibarchiveUnzipper(std::shared_ptr<MainQueue> mainQueue)
    : mainQueue_(std::move(mainQueue)) {}

LibarchiveUnzipper::~LibarchiveUnzipper() = default;

bool LibarchiveUnzipper::unzip(const std::filesystem::path& archive,
                               const std::filesystem::path& destination, Error* error) const {
  Utf8NamesOnThisThread utf8Names;
  return Unpacking(archive, error, nullptr, WriteBack::Leave, {}, nullptr,
                   linksOf(shapeOf(archive), destination))
      .run(destination);
}

std::optional<std::uint64_t> LibarchiveUnzipper::unpackedSize(const std::filesystem::path& archive,
                                                              Error* error) const {
  posix::UniqueFd file(open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat info {};
  if (file.get() < 0 || fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    const std::string reason = file.get() < 0 ? std::strerror(errno) : "not a regular file";
    setError(error, {kZipErrorDomain, kZipErrorCannotOpen,
                     "The archive " + inQuotes(archive.string()) +
                         " couldn\xe2\x80\x99t be opened: " + reason + "."});
    return std::nullopt;
  }
  const auto fileSize = static_cast<std::uint64_t>(info.st_size);
  WindowReader reader(file.get(), fileSize);
  const std::optional<CentralDirectory> directory = locateCentralDirectory(reader, fileSize);
  std::optional<std::uint64_t> total;
  if (directory) total = sumUnpackedSizes(reader, *directory);
  if (!total)
    setError(error, {kZipErrorDomain, kZipErrorCorrupt,
                     "The archive " + inQuotes(archive.string()) +
                         " is damaged or not a zip archive: its central directory is unreadable."});
  return total;
}

void LibarchiveUnzipper::unzipInBackground(const std::filesystem::path& archive,
                                           const std::filesystem::path& destination,
                                           UnzipDone done) {
  if (!mainQueue_) {
    done(unpackInBackground(archive, destination, nullptr));
    return;
  }
  if (!worker_) worker_ = std::make_unique<Worker>(mainQueue_);
  worker_->add({archive, destination, std::move(done)});
}

}  // namespace vantrel::platform
