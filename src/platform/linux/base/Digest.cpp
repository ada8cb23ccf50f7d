#include "platform/Digest.h"

#include <glib.h>

#include <memory>

namespace vantrel::platform {

// GLib's digest rather than a crypto library's: GLib is loaded by every
// launch anyway, while a crypto library for this one digest would cost each
// launch its loading and relocation.
std::string md5Hex(std::string_view bytes) {
  std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(bytes.data()),
                                  bytes.size()),
      g_free);
  return digest ? std::string(digest.get()) : std::string();
}

}  // namespace vantrel::platform
