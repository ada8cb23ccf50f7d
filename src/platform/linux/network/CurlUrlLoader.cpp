/*
 * Runs HTTP transfers with libcurl's multi interface on a GLib main loop. A start checks the URL,
 * builds an easy handle and adds it to the multi handle; libcurl then asks through callbacks for
 * socket watches and a timer, whose GLib sources lead back into drive(). What arrives is queued on
 * the transfer and reaches its delegate only after libcurl has returned. The engine's `active` map
 * keeps a transfer alive until its ending is delivered or it is cancelled. This state has no lock
 * and belongs to the main thread; the URL check uses none of it.
 */
#include "platform/linux/network/CurlUrlLoader.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <glib-unix.h>
#include <glib.h>
#include <netinet/in.h>
#include <strings.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/Activity.h"
#include "platform/MainThread.h"

namespace vantrel::platform {

namespace {

// The most libcurl reads from a socket at once, and so the largest chunk a
// delegate is handed.
constexpr long kReceiveBufferSize = 256 * 1024;
// libcurl reads on while the socket has data, so a fast sender could keep
// one turn of the main loop busy for many megabytes; past this many bytes
// in one turn a transfer pauses and goes on in the next.
constexpr std::size_t kBytesPerTurn = 1024 * 1024;

void initCurl() {
  // curl_global_init is not safe to race with itself on every libcurl
  // version, and the policy check may run on any thread.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlUrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
using CurlUrl = std::unique_ptr<CURLU, CurlUrlDeleter>;

// kMalformed also covers a NUL byte, a missing host and a lack of memory.
enum class Verdict { kAllowed, kMalformed, kUnsupportedScheme, kInsecure };

// Begins as malformed, so an early return of checkUrl that sets only `why` still refuses the URL.
// `url` is filled for an allowed URL only.
struct CheckedUrl {
  Verdict verdict = Verdict::kMalformed;
  std::string why;
  CurlUrl url;
  std::string host;
  bool loopback = false;
};

// Answers "" both for a part the URL lacks and for a failed query. The text belongs to libcurl,
// hence the copy before curl_free.
std::string urlPart(CURLU* url, CURLUPart part) {
  char* value = nullptr;
  if (curl_url_get(url, part, &value, 0) != CURLUE_OK || value == nullptr) return {};
  std::string text(value);
  curl_free(value);
  return text;
}

// The host as libcurl reports it: IPv4 addresses already normalised to
// dotted quads (so "0x7f.1" counts), IPv6 addresses in brackets. Anything
// unusual is not loopback, which errs on the side of refusing plain http.
bool isLoopbackHost(const std::string& host) {
  if (strcasecmp(host.c_str(), "localhost") == 0) return true;
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr address{};
    // inet_pton takes no brackets: "[::1]" becomes "::1".
    const std::string inner = host.substr(1, host.size() - 2);
    return inet_pton(AF_INET6, inner.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  in_addr address{};
  return inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

// "scheme:" at the start of `text`, lower-cased, or "".
std::string leadingScheme(std::string_view text) {
  std::string scheme;
  for (char c : text) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (c == ':') return scheme;
    // A digit or sign may follow a letter but not come first, so "1a:" gives "", and "a/b:c" gives
    // "" at the slash.
    if (!letter && !(other && !scheme.empty())) return {};
    // Setting bit 0x20 turns 'A' (0x41) into 'a' (0x61); digits, '+', '-' and '.' have that bit
    // already and stay as they are.
    scheme += static_cast<char>(c | 0x20);
  }
  return {};
}

CheckedUrl checkUrl(std::string_view text) {
  initCurl();
  CheckedUrl checked;
  // c_str() below would end at the first NUL, and libcurl would then judge a shorter URL than the
  // caller passed.
  if (text.find('\0') != std::string_view::npos) {
    checked.why = "the URL contains a NUL byte";
    return checked;
  }
  CurlUrl url(curl_url());
  if (!url) {
    checked.why = "out of memory";
    return checked;
  }
  // Unknown schemes parse too, so that they are refused as unsupported
  // rather than as malformed.
  const CURLUcode parsed =
      curl_url_set(url.get(), CURLUPART_URL, std::string(text).c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (parsed != CURLUE_OK) {
    // "mailto:x" or "javascript:x" have a scheme but no authority.
    const std::string scheme = leadingScheme(text);
    // http and https stay malformed here, since their scheme is not what failed: "mailto:x" is
    // unsupported, while an https URL with port 99999 is malformed.
    if (!scheme.empty() && scheme != "http" && scheme != "https") {
      checked.verdict = Verdict::kUnsupportedScheme;
      checked.why = "the scheme \"" + scheme + "\" is not http or https";
    } else {
      checked.why = std::string("malformed URL: ") + curl_url_strerror(parsed);
    }
    return checked;
  }
  const std::string scheme = urlPart(url.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https") {
    checked.verdict = Verdict::kUnsupportedScheme;
    checked.why = "the scheme \"" + scheme + "\" is not http or https";
    return checked;
  }
  checked.host = urlPart(url.get(), CURLUPART_HOST);
  if (checked.host.empty()) {
    checked.why = "the URL has no host";
    return checked;
  }
  checked.loopback = isLoopbackHost(checked.host);
  if (scheme == "http" && !checked.loopback) {
    checked.verdict = Verdict::kInsecure;
    checked.why = "plain http is allowed only to a loopback host, not \"" + checked.host + "\"";
    return checked;
  }
  checked.verdict = Verdict::kAllowed;
  // The parsed handle itself goes on to the transfer, so what is requested is what was checked,
  // with no second parse that could read the text differently.
  checked.url = std::move(url);
  return checked;
}

Error urlError(long code, std::string description) {
  return {kUrlErrorDomain, code, std::move(description)};
}

// The delegate gets a fixed text for each verdict; the detailed `why` is left to isAllowed.
// start() asks only about refused URLs, so kAllowed is listed just to complete the switch.
Error refusalError(const CheckedUrl& checked) {
  switch (checked.verdict) {
    case Verdict::kUnsupportedScheme:
      return urlError(kUrlErrorUnsupportedURL, "unsupported URL");
    case Verdict::kInsecure:
      return urlError(kUrlErrorSecureConnectionRequired,
                      "The resource could not be loaded because the App Transport Security "
                      "policy requires the use of a secure connection.");
    case Verdict::kMalformed:
    case Verdict::kAllowed:
      break;
  }
  return urlError(kUrlErrorBadURL, "bad URL");
}

// The characters HTTP allows in a method or a field name; spaces, colons and control characters
// are not among them.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!isTokenChar(c)) return false;
  return true;
}

bool isFieldValue(std::string_view text) {
  // The explicit length 3 keeps the NUL in the set; without it the view would end there. A CR or
  // LF inside a value would start another header line in the request.
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// `location` (absolute, or relative to `base`) as an absolute URL; empty
// when it does not form one.
std::string resolved(CURLU& base, const std::string& location) {
  // Works on a copy, because setting a relative URL changes the handle it is set on. With a base
  // path of "/x/y", the location "z" gives "/x/z".
  CurlUrl url(curl_url_dup(&base));
  char* text = nullptr;
  if (!url || curl_url_set(url.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK ||
      curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK)
    return {};
  std::string absolute(text);
  curl_free(text);
  return absolute;
}

}  // namespace

// Makes the same check as start() and touches no engine state. `why` is written only on refusal.
bool CurlUrlLoader::isAllowed(std::string_view url, std::string* why) const {
  CheckedUrl checked = checkUrl(url);
  if (checked.verdict == Verdict::kAllowed) return true;
  if (why != nullptr) *why = std::move(checked.why);
  return false;
}

// `osErrno` matters only for a failed connect and `host` only for the text about an untrusted
// certificate. Codes without a case of their own become an unknown error that quotes libcurl's
// description.
Error urlErrorForCurlResult(int curlCode, long osErrno, const std::string& host) {
  switch (curlCode) {
    case CURLE_OPERATION_TIMEDOUT:
      return urlError(kUrlErrorTimedOut, "The request timed out.");
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return urlError(kUrlErrorCannotFindHost,
                      "A server with the specified hostname could not be found.");
    case CURLE_COULDNT_CONNECT:
      // ENETUNREACH means there is no route at all and is reported as being offline; another
      // errno, such as ECONNREFUSED, blames the server.
      if (osErrno == ENETUNREACH)
        return urlError(kUrlErrorNotConnectedToInternet,
                        "The Internet connection appears to be offline.");
      return urlError(kUrlErrorCannotConnectToHost, "Could not connect to the server.");
    // These are failures while data is exchanged, among them a body that ends before its announced
    // length (CURLE_PARTIAL_FILE).
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
    case CURLE_GOT_NOTHING:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      return urlError(kUrlErrorNetworkConnectionLost, "The network connection was lost.");
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_BAD_CONTENT_ENCODING:
      return urlError(kUrlErrorBadServerResponse, "The server returned an invalid response.");
    // Kept apart from the TLS failures below, so that a certificate that fails verification can be
    // told from a handshake that fails for other reasons.
    case CURLE_PEER_FAILED_VERIFICATION:
      return urlError(kUrlErrorServerCertificateUntrusted,
                      "The certificate for this server is invalid. You might be connecting to a "
                      "server that is pretending to be \xe2\x80\x9c" +
                          host +
                          "\xe2\x80\x9d which could put your confidential information at risk.");
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
      return urlError(kUrlErrorSecureConnectionFailed,
                      "An SSL error has occurred and a secure connection to the server cannot be "
                      "made.");
    case CURLE_UNSUPPORTED_PROTOCOL:
      return urlError(kUrlErrorUnsupportedURL, "unsupported URL");
    case CURLE_URL_MALFORMAT:
      return urlError(kUrlErrorBadURL, "bad URL");
    default:
      break;
  }
  return urlError(kUrlErrorUnknown, std::string("unknown error (") +
                                        curl_easy_strerror(static_cast<CURLcode>(curlCode)) + ")");
}

namespace {

// One transfer: the handle given to the caller and, while it runs, the
// engine's record of it. Events that libcurl produces inside its calls
// wait here until the engine delivers them outside any libcurl call, so a
// delegate may start or cancel transfers from its callbacks.
class CurlTransfer final : public UrlTransfer {
 public:
  // The engine is held weakly because a caller may keep this handle after the loader is gone;
  // cancel() then does nothing.
  CurlTransfer(std::weak_ptr<CurlUrlLoader::Engine> engine, std::uint64_t serial)
      : engine_(std::move(engine)), serial_(serial) {}

  void cancel() override;

  std::uint64_t serial() const { return serial_; }
  // The ending counts as an event too; deliverTo hands it out after the status and the chunks.
  bool hasEvents() const { return status.has_value() || !chunks.empty() || ended(); }
  bool ended() const { return succeeded || failure.has_value(); }

  // Empty once the transfer is over, which is how deliverTo learns that a callback has cancelled
  // it.
  std::shared_ptr<UrlTransferDelegate> delegate;
  // Held from start() until end(), so a transfer counts as activity for as long as it can still
  // call its delegate.
  ActivityToken activity;
  // Lent to the easy handle, which does not copy it, and also the base for resolving a redirect.
  CurlUrl url;
  std::string host;
  // CURLOPT_POSTFIELDS keeps a pointer and copies nothing, so this must stay unchanged until the
  // easy handle is gone.
  std::string body;
  curl_slist* headers = nullptr;
  // Null before prepare() has made it and again after detach().
  CURL* easy = nullptr;

  // Stays true after `status` has been delivered and reset, so that one response is not reported
  // twice.
  bool statusSeen = false;
  // The Location of the response whose headers are arriving, as sent.
  std::string location;
  // That response's header fields, up to kMaximumHeaderFields.
  std::vector<std::pair<std::string, std::string>> responseHeaders;
  std::optional<HttpResponse> status;
  std::deque<std::string> chunks;
  // Bytes taken since the last drive() or resume(); onBody pauses the transfer when they reach
  // kBytesPerTurn.
  std::size_t receivedThisTurn = 0;
  bool paused = false;
  bool succeeded = false;
  std::optional<Error> failure;

 private:
  std::weak_ptr<CurlUrlLoader::Engine> engine_;
  std::uint64_t serial_;
};

// Declared ahead because Engine registers these callbacks, while their bodies need the complete
// Engine.
size_t onBody(char* data, size_t size, size_t count, void* user);
size_t onHeader(char* data, size_t size, size_t count, void* user);
// A response's fields kept for its reader; libcurl bounds each one's size.
constexpr std::size_t kMaximumHeaderFields = 200;
int onCurlSocket(CURL* easy, curl_socket_t socket, int what, void* user, void* socketData);
int onCurlTimer(CURLM* multi, long milliseconds, void* user);
gboolean onSocketReady(gint fd, GIOCondition condition, gpointer user);
gboolean onTimer(gpointer user);
gboolean onDeliver(gpointer user);
gboolean onResume(gpointer user);

// g_source_unref alone would leave the source attached, as its context holds a reference of its
// own. The pointer is nulled through the reference, so a second call does nothing.
void destroySource(GSource*& source) {
  if (source == nullptr) return;
  g_source_destroy(source);
  g_source_unref(source);
  source = nullptr;
}

}  // namespace

// libcurl and the GLib sources hold this object as a raw pointer, so close() must cut all of them
// off before it is freed. It has to be owned by a shared_ptr, as its methods call
// shared_from_this().
struct CurlUrlLoader::Engine : std::enable_shared_from_this<Engine> {
  explicit Engine(ActivityCounter activityCounter) : activity(std::move(activityCounter)) {
    initCurl();
    multi = curl_multi_init();
    if (multi == nullptr) throw std::runtime_error("curl_multi_init failed");
    // The context of the thread that builds the engine; all its sources attach here, so their
    // callbacks run where that context is iterated.
    context = g_main_context_ref_thread_default();
    curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, onCurlSocket);
    curl_multi_setopt(multi, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, onCurlTimer);
    curl_multi_setopt(multi, CURLMOPT_TIMERDATA, this);
  }

  // Usually close() has already run from the loader's destructor; a second run finds nothing left
  // to release.
  ~Engine() {
    close();
    g_main_context_unref(context);
  }

  std::shared_ptr<UrlTransfer> start(const HttpRequest& request,
                                     std::shared_ptr<UrlTransferDelegate> delegate) {
    if (!delegate) throw std::invalid_argument("UrlLoader::start needs a delegate");
    auto transfer = std::make_shared<CurlTransfer>(weak_from_this(), ++lastSerial);
    transfer->delegate = std::move(delegate);
    transfer->activity = activity.begin();
    // Registered before any check can fail, because deliver() looks only at `active` and a refused
    // transfer must report its failure too.
    active.emplace(transfer->serial(), transfer);
    CheckedUrl checked = checkUrl(request.url);
    if (checked.verdict != Verdict::kAllowed) {
      // Reported on a later turn, so the caller has the handle before the delegate hears of the
      // failure.
      failLater(*transfer, refusalError(checked));
      return transfer;
    }
    if (std::optional<Error> invalid = prepare(*transfer, request, std::move(checked))) {
      failLater(*transfer, std::move(*invalid));
      return transfer;
    }
    if (curl_multi_add_handle(multi, transfer->easy) != CURLM_OK) {
      failLater(*transfer, urlError(kUrlErrorUnknown, "unknown error"));
      return transfer;
    }
    // Nothing has been sent yet: adding the handle makes libcurl ask for a timer, and the transfer
    // begins when the loop runs onTimer.
    return transfer;
  }

  // Builds the easy handle; answers why the request cannot be sent, if so.
  std::optional<Error> prepare(CurlTransfer& transfer, const HttpRequest& request,
                               CheckedUrl checked) {
    // CURLOPT_CUSTOMREQUEST puts the method into the request line as it stands, so a space or line
    // break must be refused here.
    if (!isToken(request.method))
      return urlError(kUrlErrorUnknown,
                      "The request method \"" + request.method + "\" is not a valid HTTP method.");
    bool hasExpect = false, hasAccept = false, hasContentType = false;
    for (const auto& [name, value] : request.headers) {
      if (!isToken(name) || !isFieldValue(value))
        return urlError(kUrlErrorUnknown, "The request header \"" + name + "\" is not valid.");
      hasExpect |= strcasecmp(name.c_str(), "Expect") == 0;
      hasAccept |= strcasecmp(name.c_str(), "Accept") == 0;
      hasContentType |= strcasecmp(name.c_str(), "Content-Type") == 0;
      // "Name:" would tell libcurl to remove the header; "Name;" sends it empty.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      if (!append(transfer.headers, line)) return urlError(kUrlErrorUnknown, "out of memory");
    }
    // Left alone, libcurl would add these to what the caller asked for.
    if (!hasExpect && !append(transfer.headers, "Expect:"))
      return urlError(kUrlErrorUnknown, "out of memory");
    // With nothing after the colon, libcurl drops its own header of that name. The next line does
    // the same for the form type it would give to a posted body.
    if (!hasAccept && !append(transfer.headers, "Accept:"))
      return urlError(kUrlErrorUnknown, "out of memory");
    if (!hasContentType && !append(transfer.headers, "Content-Type:"))
      return urlError(kUrlErrorUnknown, "out of memory");

    transfer.easy = curl_easy_init();
    if (transfer.easy == nullptr) return urlError(kUrlErrorUnknown, "out of memory");
    const bool loopback = checked.loopback;
    transfer.url = std::move(checked.url);
    transfer.host = std::move(checked.host);
    transfer.body = request.body;

    // The transfer's address is registered below as private, write and header data. It stays valid
    // because `active` owns the transfer and end() detaches the handle before letting go of it.
    CURL* easy = transfer.easy;
    bool ok = true;
    // Keeps any failure while the remaining options are still set, so one test at the end covers
    // them all.
    auto set = [&ok](CURLcode code) { ok = ok && code == CURLE_OK; };
    set(curl_easy_setopt(easy, CURLOPT_CURLU, transfer.url.get()));
    set(curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L));
#if LIBCURL_VERSION_NUM >= 0x075500
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https"));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
#else
    set(curl_easy_setopt(easy, CURLOPT_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
    set(curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS, long{CURLPROTO_HTTP | CURLPROTO_HTTPS}));
#endif
    set(curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
    set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
    set(curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L));
    if (loopback) set(curl_easy_setopt(easy, CURLOPT_PROXY, ""));
    const long idle = static_cast<long>(request.idleTimeout.count());
    // Under 1 byte a second for `idle` seconds ends the transfer as timed out, while a slow
    // download that keeps moving has no overall limit. Zero or less leaves libcurl's defaults.
    if (idle > 0) {
      set(curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, idle));
      set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L));
      set(curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, idle));
    }
    // libcurl reads 16 KiB at a time by default; on a fast link each read
    // costs a turn of the main loop, which for a package of many megabytes
    // outweighs the transfer itself.
    set(curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize));
    set(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, onBody));
    set(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer));
    set(curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, onHeader));
    set(curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer));
    // A GET with a body takes the last branch and is sent like a POST renamed to GET. HEAD needs
    // NOBODY, or libcurl would wait for a body that does not come; a body given with HEAD is not
    // sent.
    if (request.method == "GET" && request.body.empty()) {
      set(curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L));
    } else if (request.method == "HEAD") {
      set(curl_easy_setopt(easy, CURLOPT_NOBODY, 1L));
    } else {
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                           static_cast<curl_off_t>(transfer.body.size())));
      set(curl_easy_setopt(easy, CURLOPT_POSTFIELDS, transfer.body.data()));
      // POSTFIELDS already makes the request a POST; this changes only the word in the request
      // line, for instance to "PUT".
      if (request.method != "POST")
        set(curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
    }
    set(curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.headers));
    // On this and the earlier failures the half-built header list and easy handle stay on the
    // transfer; failLater() frees them through detach().
    if (!ok) return urlError(kUrlErrorUnknown, "The request cannot be sent with this libcurl.");
    return std::nullopt;
  }

  // On failure curl_slist_append answers null and leaves the old list as it was; assigning its
  // result straight to `list` would leak that list.
  static bool append(curl_slist*& list, const std::string& line) {
    curl_slist* grown = curl_slist_append(list, line.c_str());
    if (grown == nullptr) return false;
    list = grown;
    return true;
  }

  void failLater(CurlTransfer& transfer, Error error) {
    detach(transfer);
    transfer.failure = std::move(error);
    scheduleDelivery();
  }

  // Frees what libcurl holds for the transfer. Never inside a libcurl call.
  void detach(CurlTransfer& transfer) {
    if (transfer.easy != nullptr) {
      // The handle leaves the multi handle before its cleanup, and the headers, URL and body it
      // points to are freed only after both.
      if (multi != nullptr) curl_multi_remove_handle(multi, transfer.easy);
      curl_easy_cleanup(transfer.easy);
      transfer.easy = nullptr;
    }
    curl_slist_free_all(transfer.headers);
    transfer.headers = nullptr;
    transfer.url.reset();
    // Gives the memory back at once; clear() could keep the capacity for as long as the caller
    // holds the handle.
    std::string().swap(transfer.body);
  }

  // Ends the transfer for good: nothing of it stays but the caller's handle.
  void end(CurlTransfer& transfer) {
    detach(transfer);
    transfer.chunks.clear();
    transfer.status.reset();
    transfer.delegate.reset();
    transfer.activity = ActivityToken();
    // Comes last, because erasing may drop the engine's last reference to the transfer. During
    // close() nothing is found, as `active` has been emptied already.
    if (auto found = active.find(transfer.serial());
        found != active.end() && found->second.get() == &transfer)
      active.erase(found);
  }

  // Runs libcurl on an event, then hands what it produced to the delegates.
  void drive(curl_socket_t socket, int events) {
    // A delegate may destroy the loader from its callback; without this reference the engine would
    // be freed while still running.
    auto keep = shared_from_this();
    if (multi == nullptr) return;
    // Every drive() is a new turn, with a fresh allowance of kBytesPerTurn for each transfer.
    for (const auto& [serial, transfer] : active) transfer->receivedThisTurn = 0;
    int running = 0;
    curl_multi_socket_action(multi, socket, events, &running);
    afterLibcurl();
  }

  // Lets the transfers paused in an earlier turn go on; libcurl hands each
  // the data it held back from inside curl_easy_pause.
  void resume() {
    auto keep = shared_from_this();
    if (multi == nullptr) return;
    std::vector<std::shared_ptr<CurlTransfer>> paused;
    for (const auto& [serial, transfer] : active)
      if (transfer->paused) paused.push_back(transfer);
    for (const auto& transfer : paused) {
      // Cleared before curl_easy_pause, which can call onBody at once and set it again.
      transfer->paused = false;
      transfer->receivedThisTurn = 0;
      if (transfer->easy != nullptr) curl_easy_pause(transfer->easy, CURLPAUSE_CONT);
    }
    afterLibcurl();
  }

  void afterLibcurl() {
    collect();
    deliver();
    // Looked at after delivery, as a callback may have cancelled the paused transfer or closed the
    // engine, which empties `active`. One source resumes all paused transfers, so the first one
    // found is enough.
    for (const auto& [serial, transfer] : active)
      if (transfer->paused && transfer->easy != nullptr) return scheduleResume();
  }

  void scheduleResume() { scheduleOnce(resumption, onResume); }

  // Runs `callback` on a later turn unless `slot` already waits for it; at
  // the default priority, so that the loop's other sources get their turn
  // first.
  void scheduleOnce(GSource*& slot, GSourceFunc callback) {
    if (slot != nullptr) return;
    // The slot keeps the creator's reference besides the one the context takes; the callback, or
    // close(), gives it up and empties the slot.
    slot = g_idle_source_new();
    g_source_set_priority(slot, G_PRIORITY_DEFAULT);
    g_source_set_callback(slot, callback, this, nullptr);
    g_source_attach(slot, context);
  }

  void collect() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      // Handle and result are copied out first: the message is no longer valid once detach()
      // removes the handle.
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      char* data = nullptr;
      // Gives back the pointer that prepare() stored with CURLOPT_PRIVATE.
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, &data);
      auto* transfer = reinterpret_cast<CurlTransfer*>(data);
      if (result == CURLE_OK) {
        // The last chance to read the status, since detach() below frees the handle it is read
        // from.
        if (!transfer->statusSeen) noteStatus(*transfer);
        transfer->succeeded = true;
      } else {
        long osErrno = 0;
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &osErrno);
        transfer->failure = urlErrorForCurlResult(result, osErrno, transfer->host);
      }
      detach(*transfer);
    }
  }

  // Also runs inside libcurl's callbacks, so it only reads from the handle and stores the result;
  // deliver() passes it on later.
  static void noteStatus(CurlTransfer& transfer) {
    long code = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
    // 1xx answers come before the final one; the final one is what counts.
    if (code < 200) return;
    // -1 stands for an unknown length, as with a chunked response.
    curl_off_t length = -1;
    if (curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) != CURLE_OK)
      length = -1;
    transfer.statusSeen = true;
    transfer.status = HttpResponse{
        code, length < 0 ? -1 : static_cast<std::int64_t>(length), {}, transfer.responseHeaders};
    // The redirect is reported, not followed, as FOLLOWLOCATION is 0. Whoever follows it calls
    // start() again, which checks the new URL like the first.
    if (code >= 300 && code < 400 && !transfer.location.empty() && transfer.url)
      transfer.status->redirectURL = resolved(*transfer.url, transfer.location);
  }

  void deliver() {
    auto keep = shared_from_this();
    // Delegates may start or cancel transfers and so change `active`; the loop runs over a copy,
    // whose references also keep a cancelled transfer alive until it is passed.
    std::vector<std::shared_ptr<CurlTransfer>> ready;
    for (const auto& [serial, transfer] : active)
      if (transfer->hasEvents()) ready.push_back(transfer);
    for (const auto& transfer : ready) deliverTo(*transfer);
  }

  // Each event is taken off the transfer before its callback runs, and the
  // transfer is checked again after, as the callback may have cancelled it
  // or run a nested loop that delivered the rest.
  void deliverTo(CurlTransfer& transfer) {
    while (transfer.delegate) {
      // This copy keeps the delegate alive through its callback, even when end() drops the
      // transfer's own reference meanwhile.
      const std::shared_ptr<UrlTransferDelegate> delegate = transfer.delegate;
      if (transfer.status) {
        const HttpResponse response = *transfer.status;
        transfer.status.reset();
        delegate->didReceiveResponse(response);
      } else if (!transfer.chunks.empty()) {
        const std::string chunk = std::move(transfer.chunks.front());
        transfer.chunks.pop_front();
        delegate->didReceiveData(chunk);
      } else if (transfer.ended()) {
        const std::optional<Error> failure = std::move(transfer.failure);
        // Ended before the last callback, so that activeTransferCount() no longer includes this
        // transfer when the delegate asks.
        end(transfer);
        if (failure) {
          delegate->didFailWithError(*failure);
        } else {
          delegate->didFinishLoading();
        }
      } else {
        return;
      }
    }
  }

  void scheduleDelivery() { scheduleOnce(delivery, onDeliver); }

  void watchSocket(curl_socket_t socket, int what) {
    if (auto found = sockets.find(socket); found != sockets.end()) {
      // libcurl names the full set of wanted events each time, so the old source is replaced
      // rather than changed.
      destroySource(found->second);
      sockets.erase(found);
    }
    if (what == CURL_POLL_REMOVE) return;
    // Errors and hang-ups are watched whatever libcurl asks for, so a dead connection wakes it
    // too.
    int condition = G_IO_ERR | G_IO_HUP;
    if (what & CURL_POLL_IN) condition |= G_IO_IN;
    if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
    GSource* source = g_unix_fd_source_new(socket, static_cast<GIOCondition>(condition));
    g_source_set_callback(source, G_SOURCE_FUNC(onSocketReady), this, nullptr);
    g_source_attach(source, context);
    sockets.emplace(socket, source);
  }

  void setTimer(long milliseconds) {
    destroySource(timer);
    // A negative value means libcurl wants no timer. Zero still goes through the loop, because
    // libcurl must not be called again from inside its own callback.
    if (milliseconds < 0) return;
    timer = g_timeout_source_new(static_cast<guint>(milliseconds));
    g_source_set_callback(timer, onTimer, this, nullptr);
    g_source_attach(timer, context);
  }

  void close() {
    std::map<std::uint64_t, std::shared_ptr<CurlTransfer>> running;
    // Emptying `active` first keeps the loop valid while end() runs on each transfer. Their
    // delegates are dropped without a last callback.
    running.swap(active);
    for (const auto& [serial, transfer] : running) end(*transfer);
    if (multi != nullptr) {
      // curl_multi_cleanup closes connections and could otherwise call back to watch sockets or
      // set a timer during the teardown.
      curl_multi_setopt(multi, CURLMOPT_SOCKETFUNCTION, nullptr);
      curl_multi_setopt(multi, CURLMOPT_TIMERFUNCTION, nullptr);
      curl_multi_cleanup(multi);
      multi = nullptr;
    }
    // These sources carry a raw pointer to the engine, so none may stay attached once it is freed.
    for (auto& [socket, source] : sockets) destroySource(source);
    sockets.clear();
    destroySource(timer);
    destroySource(delivery);
    destroySource(resumption);
  }

  ActivityCounter activity;
  GMainContext* context = nullptr;
  CURLM* multi = nullptr;
  // One source for each socket libcurl wants watched; the map holds a reference that destroySource
  // gives up.
  std::unordered_map<curl_socket_t, GSource*> sockets;
  GSource* timer = nullptr;
  GSource* delivery = nullptr;
  GSource* resumption = nullptr;
  // Ordered by start, so that transfers ready together report in that order.
  std::map<std::uint64_t, std::shared_ptr<CurlTransfer>> active;
  std::uint64_t lastSerial = 0;
};

namespace {

// Takes effect at once: queued events are thrown away and the delegate hears nothing more. It may
// be called from a delegate's callback, as those run outside libcurl, and a repeated call changes
// nothing.
void CurlTransfer::cancel() {
  VANTREL_CHECK_ON_MAIN_THREAD();
  if (auto engine = engine_.lock()) engine->end(*this);
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  const size_t length = size * count;
  if (!transfer->statusSeen) CurlUrlLoader::Engine::noteStatus(*transfer);
  if (length == 0) return 0;
  // Tested before adding, so a turn can pass the limit by part of a chunk. With chunks of 256 KiB,
  // four make 1 MiB and the fifth pauses. It is not lost: libcurl keeps it and hands it over again
  // after the resume.
  if (transfer->receivedThisTurn >= kBytesPerTurn) {
    transfer->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  transfer->receivedThisTurn += length;
  transfer->chunks.emplace_back(data, length);
  return length;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<CurlTransfer*>(user);
  const size_t length = size * count;
  // libcurl passes one header line at a time without a closing NUL, so the length must be carried
  // along.
  const std::string_view line(data, length);
  // A status line starts the headers of another response (after a 1xx).
  if (line.starts_with("HTTP/")) {
    transfer->location.clear();
    transfer->responseHeaders.clear();
  }
  if (const auto colon = line.find(':'); colon != std::string_view::npos && colon > 0 &&
                                         !line.starts_with("HTTP/") &&
                                         transfer->responseHeaders.size() < kMaximumHeaderFields) {
    const auto trimmed = [](std::string_view text) {
      while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
      while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
      return text;
    };
    // "Server: x" with its line ending is stored as "Server" and "x". Fields past the limit are
    // dropped without an error, but Location is read separately below and is not subject to it.
    transfer->responseHeaders.emplace_back(std::string(line.substr(0, colon)),
                                           std::string(trimmed(line.substr(colon + 1))));
  }
  constexpr std::string_view kLocation = "location:";
  // The name is compared without regard to case, and a later Location replaces an earlier one.
  if (line.size() > kLocation.size() &&
      strncasecmp(line.data(), kLocation.data(), kLocation.size()) == 0) {
    std::string_view value = line.substr(kLocation.size());
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
      value.remove_prefix(1);
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.remove_suffix(1);
    transfer->location = value;
  }
  // The blank line ends a response's headers. After a 1xx noteStatus leaves `statusSeen` false, so
  // the final response is noted at its own blank line.
  if (!transfer->statusSeen && (line == "\r\n" || line == "\n"))
    CurlUrlLoader::Engine::noteStatus(*transfer);
  // Any other count would make libcurl abort the transfer with a write error.
  return length;
}

int onCurlSocket(CURL*, curl_socket_t socket, int what, void* user, void*) {
  static_cast<CurlUrlLoader::Engine*>(user)->watchSocket(socket, what);
  return 0;
}

int onCurlTimer(CURLM*, long milliseconds, void* user) {
  static_cast<CurlUrlLoader::Engine*>(user)->setTimer(milliseconds);
  return 0;
}

gboolean onSocketReady(gint fd, GIOCondition condition, gpointer user) {
  int events = 0;
  // A hang-up is passed on as readable, so that libcurl reads on and finds the end of the stream
  // itself.
  if (condition & (G_IO_IN | G_IO_HUP)) events |= CURL_CSELECT_IN;
  if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
  if (condition & G_IO_ERR) events |= CURL_CSELECT_ERR;
  static_cast<CurlUrlLoader::Engine*>(user)->drive(fd, events);
  // watchSocket may have destroyed this very source during drive(); GLib then disregards the
  // answer.
  return G_SOURCE_CONTINUE;
}

gboolean onTimer(gpointer user) {
  auto* engine = static_cast<CurlUrlLoader::Engine*>(user);
  // This source ends with this call; curl may ask for the next one inside.
  g_source_unref(engine->timer);
  // Must be null before drive(): setTimer() would otherwise destroy this source and release it a
  // second time.
  engine->timer = nullptr;
  // A callback inside may let the last owner of the engine go, so `engine` is not used after this.
  engine->drive(CURL_SOCKET_TIMEOUT, 0);
  return G_SOURCE_REMOVE;
}

gboolean onDeliver(gpointer user) {
  auto* engine = static_cast<CurlUrlLoader::Engine*>(user);
  g_source_unref(engine->delivery);
  // Emptied before delivering, so that a transfer refused from within a callback can schedule the
  // next delivery.
  engine->delivery = nullptr;
  engine->deliver();
  return G_SOURCE_REMOVE;
}

gboolean onResume(gpointer user) {
  auto* engine = static_cast<CurlUrlLoader::Engine*>(user);
  g_source_unref(engine->resumption);
  // Emptied first for the same reason: a transfer that pauses again needs a new source.
  engine->resumption = nullptr;
  engine->resume();
  return G_SOURCE_REMOVE;
}

}  // namespace

CurlUrlLoader::CurlUrlLoader(ActivityCounter activity)
    : engine_(std::make_shared<Engine>(std::move(activity))) {}

// Closes explicitly instead of only dropping the reference, as a drive() further up the stack may
// still hold the engine. Handles kept by callers then cancel nothing.
CurlUrlLoader::~CurlUrlLoader() { engine_->close(); }

std::shared_ptr<UrlTransfer> CurlUrlLoader::start(const HttpRequest& request,
                                                  std::shared_ptr<UrlTransferDelegate> delegate) {
  VANTREL_CHECK_ON_MAIN_THREAD();
  return engine_->start(request, std::move(delegate));
}

// Includes refused transfers whose failure has not been delivered yet.
std::size_t CurlUrlLoader::activeTransferCount() const { return engine_->active.size(); }

}  // namespace vantrel::platform
