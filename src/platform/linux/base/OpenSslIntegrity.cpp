/*
 * Computes digests and checks Ed25519 signatures through a table of libcrypto functions that is
 * filled by dlopen and dlsym on first use. SHA-256 and signature checks fetch that table through
 * crypto() and must find it usable before calling through it; otherwise they report the stored
 * load failure. A running SHA-256 is handed out as an object that owns its context and reaches the
 * same table for its whole life. MD5 goes through GLib and never touches the table.
 */
#include "platform/linux/base/OpenSslIntegrity.h"

#include <dlfcn.h>
#include <glib.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <string>

namespace vantrel::platform {

namespace {

// The few EVP functions used, bound once for the process from the library
// OpenSSL 3 installs under this name. Their types come from OpenSSL's own
// header, so a binding cannot disagree with the function it reaches.
struct Crypto {
  // decltype uses only the function's type and never evaluates its address, so these members add
  // no link-time reference to libcrypto.
  decltype(&EVP_MD_CTX_new) mdNew = nullptr;
  decltype(&EVP_MD_CTX_free) mdFree = nullptr;
  decltype(&EVP_MD_CTX_copy_ex) mdCopy = nullptr;
  decltype(&EVP_sha256) sha256 = nullptr;
  decltype(&EVP_DigestInit_ex) digestInit = nullptr;
  decltype(&EVP_DigestUpdate) digestUpdate = nullptr;
  decltype(&EVP_DigestFinal_ex) digestFinal = nullptr;
  decltype(&EVP_PKEY_new_raw_public_key) newPublicKey = nullptr;
  decltype(&EVP_PKEY_free) keyFree = nullptr;
  decltype(&EVP_DigestVerifyInit) verifyInit = nullptr;
  decltype(&EVP_DigestVerify) verify = nullptr;
  decltype(&ERR_clear_error) clearErrors = nullptr;
  // Empty exactly when the library loaded and every name below was found.
  std::string failure;

  bool usable() const { return failure.empty(); }
};

// Keeps only the first failure: if EVP_sha256 and EVP_DigestVerify were both absent, the text
// would be "libcrypto lacks EVP_sha256", since that one is bound earlier.
template <class Function>
void bind(void* library, const char* name, Function& function, std::string& failure) {
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (!function && failure.empty()) failure = std::string("libcrypto lacks ") + name;
}

// The static is initialised once, even when threads race to the first call. A failed load is kept
// too: later calls answer the same failure without trying again.
const Crypto& crypto() {
  static const Crypto bound = [] {
    Crypto made;
    // Stays loaded for the process: the digests handed out point into it.
    void* library = dlopen("libcrypto.so.3", RTLD_NOW | RTLD_LOCAL);
    if (!library) {
      const char* why = dlerror();
      made.failure = std::string("cannot load libcrypto: ") + (why ? why : "unknown reason");
      return made;
    }
    bind(library, "EVP_MD_CTX_new", made.mdNew, made.failure);
    bind(library, "EVP_MD_CTX_free", made.mdFree, made.failure);
    bind(library, "EVP_MD_CTX_copy_ex", made.mdCopy, made.failure);
    bind(library, "EVP_sha256", made.sha256, made.failure);
    bind(library, "EVP_DigestInit_ex", made.digestInit, made.failure);
    bind(library, "EVP_DigestUpdate", made.digestUpdate, made.failure);
    bind(library, "EVP_DigestFinal_ex", made.digestFinal, made.failure);
    bind(library, "EVP_PKEY_new_raw_public_key", made.newPublicKey, made.failure);
    bind(library, "EVP_PKEY_free", made.keyFree, made.failure);
    bind(library, "EVP_DigestVerifyInit", made.verifyInit, made.failure);
    bind(library, "EVP_DigestVerify", made.verify, made.failure);
    bind(library, "ERR_clear_error", made.clearErrors, made.failure);
    return made;
  }();
  return bound;
}

Error unavailable(const std::string& why) {
  return {kIntegrityErrorDomain, kIntegrityErrorUnavailable,
          "The system's cryptography library cannot be used: " + why + "."};
}

// Takes over a context on which digestInit has already succeeded, and frees it on destruction.
// Copying is deleted because two owners would free the same context.
class EvpSha256 final : public Sha256 {
 public:
  explicit EvpSha256(EVP_MD_CTX* context) : context_(context) {}
  ~EvpSha256() override { crypto().mdFree(context_); }
  EvpSha256(const EvpSha256&) = delete;
  EvpSha256& operator=(const EvpSha256&) = delete;

  void update(std::string_view bytes) override {
    // An empty view may carry a null pointer, and adding no bytes leaves the hash unchanged, so
    // the call is skipped.
    if (!bytes.empty()) crypto().digestUpdate(context_, bytes.data(), bytes.size());
  }

  // May be called midway: after update("a"), digest() gives the hash of "a", and after a further
  // update("b") it gives that of "ab".
  Sha256Digest digest() const override {
    Sha256Digest out{};
    // Finishing ends a context: a copy finishes, the original goes on.
    EVP_MD_CTX* copy = crypto().mdNew();
    unsigned int length = 0;
    if (copy && crypto().mdCopy(copy, context_) == 1)
      crypto().digestFinal(copy, out.data(), &length);
    crypto().mdFree(copy);
    return out;
  }

 private:
  EVP_MD_CTX* context_;
};

}  // namespace

std::string OpenSslIntegrity::md5Hex(std::string_view bytes) const {
  // GLib allocates the hex string, so it must be released with g_free rather than delete.
  std::unique_ptr<gchar, decltype(&g_free)> digest(
      g_compute_checksum_for_data(G_CHECKSUM_MD5, reinterpret_cast<const guchar*>(bytes.data()),
                                  bytes.size()),
      g_free);
  return digest ? std::string(digest.get()) : std::string();
}

std::unique_ptr<Sha256> OpenSslIntegrity::sha256(Error* error) const {
  const Crypto& c = crypto();
  if (!c.usable()) {
    setError(error, unavailable(c.failure));
    return nullptr;
  }
  EVP_MD_CTX* context = c.mdNew();
  if (!context || c.digestInit(context, c.sha256(), nullptr) != 1) {
    // The context may be null here, which EVP_MD_CTX_free accepts.
    c.mdFree(context);
    setError(error, unavailable("SHA-256 could not be started"));
    return nullptr;
  }
  return std::make_unique<EvpSha256>(context);
}

bool OpenSslIntegrity::verifyEd25519(std::string_view publicKey, std::string_view message,
                                     std::string_view signature, Error* error) const {
  // Lengths are checked before crypto() is touched, so malformed input is reported as such without
  // loading the library.
  if (publicKey.size() != 32 || signature.size() != 64) {
    setError(error, {kIntegrityErrorDomain, kIntegrityErrorMalformed,
                     "An Ed25519 key has 32 bytes and a signature 64."});
    return false;
  }
  const Crypto& c = crypto();
  if (!c.usable()) {
    setError(error, unavailable(c.failure));
    return false;
  }
  EVP_PKEY* key =
      c.newPublicKey(EVP_PKEY_ED25519, nullptr,
                     reinterpret_cast<const unsigned char*>(publicKey.data()), publicKey.size());
  if (!key) {
    setError(error, {kIntegrityErrorDomain, kIntegrityErrorMalformed,
                     "The public key is not an Ed25519 key."});
    return false;
  }
  EVP_MD_CTX* context = c.mdNew();
  // Ed25519 signs the message itself (no separate digest): no digest type.
  const bool good =
      context && c.verifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      c.verify(context, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
               reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
  // The chain above stops at its first failing step but never returns, so the context and key are
  // released on every outcome.
  c.mdFree(context);
  c.keyFree(key);
  // A refused signature leaves its reasons queued on this thread.
  c.clearErrors();
  // A false from here leaves `error` untouched, unlike the earlier returns, which set it for
  // malformed input or an unusable library.
  return good;
}

}  // namespace vantrel::platform
