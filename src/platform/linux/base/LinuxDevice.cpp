/*
 * Answers questions about the machine from three places: the kernel, asked afresh on each call; an
 * identifier file; and sizes the host supplies. The identifier travels from file to memory, or
 * from random bytes to file to memory, and is handed out only once it is stored. One mutex guards
 * the cached identifier, the screen size and the window frame.
 */
#include "platform/linux/base/LinuxDevice.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/Ascii.h"
#include "platform/linux/base/PosixFileSystem.h"

namespace vantrel::platform {

namespace {

// Gives 36 characters of upper-case hexadecimal and dashes, or nothing when the 16 bytes can't all
// be read. The masks fix the version and variant bits and leave the others random: 0xAB in byte 6
// becomes 0x4B, 0xFF in byte 8 becomes 0xBF.
std::optional<std::string> randomUUID() {
  unsigned char bytes[16];
  std::FILE* random = std::fopen("/dev/urandom", "rbe");
  if (!random) return std::nullopt;
  const bool ok = std::fread(bytes, 1, sizeof bytes, random) == sizeof bytes;
  std::fclose(random);
  if (!ok) return std::nullopt;
  bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return std::string(text);
}

bool isUUID(const std::string& text) {
  // 8-4-4-4-12 hexadecimal digits.
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : !ascii::isHexDigit(text[i])) return false;
  }
  return true;
}

utsname systemInfo() {
  utsname info{};
  ::uname(&info);
  return info;
}

}  // namespace

LinuxDevice::LinuxDevice(std::filesystem::path identifierFile, Size screen)
    : identifierFile_(std::move(identifierFile)), screen_(screen) {}

std::string LinuxDevice::name() const {
  // The last byte is never offered to gethostname, so a name cut to fit still ends in a NUL.
  char host[256] = {};
  if (::gethostname(host, sizeof host - 1) != 0) return "Linux";
  return host;
}

std::string LinuxDevice::model() const { return systemInfo().machine; }

std::string LinuxDevice::systemName() const { return systemInfo().sysname; }

std::string LinuxDevice::systemVersion() const { return systemInfo().release; }

std::optional<std::string> LinuxDevice::identifierForVendor() const {
  std::lock_guard lock(mutex_);
  if (identifier_) return identifier_;
  std::ifstream in(identifierFile_);
  std::string stored;
  // A missing, empty or malformed file falls through and is replaced below.
  if (in && std::getline(in, stored) && isUUID(stored)) return identifier_ = stored;
  auto made = randomUUID();
  if (!made) return std::nullopt;
  PosixFileSystem files(identifierFile_.parent_path());
  // The cache is set only after the write succeeds, so a failure is retried with a new value on
  // the next call.
  if (!files.createDirectory(identifierFile_.parent_path(), true, nullptr) ||
      !files.writeFileAtomically(identifierFile_, *made + "\n", Durability::Durable, nullptr))
    return std::nullopt;  // an identifier that changes at every launch is worse than none
  return identifier_ = made;
}

Rect LinuxDevice::mainScreenBounds() const {
  std::lock_guard lock(mutex_);
  return {0, 0, screen_};
}

std::optional<Rect> LinuxDevice::firstWindowFrame() const {
  std::lock_guard lock(mutex_);
  return window_;
}

long LinuxDevice::applicationIconBadgeNumber() const { return 0; }

void LinuxDevice::setMainScreenSize(Size size) {
  std::lock_guard lock(mutex_);
  screen_ = size;
}

void LinuxDevice::setFirstWindowFrame(std::optional<Rect> frame) {
  std::lock_guard lock(mutex_);
  window_ = frame;
}

}  // namespace vantrel::platform
