/*
 * Answers the web service's actions and serves edition packages and covers over HTTP. The POST
 * route set up by install parses the body into a Form and passes it to answer, which picks a
 * method by the action's name; that method returns an Answer holding the HTTP status and a JSON
 * envelope. Users, tokens and tracking records go through store_, editions through catalogue_.
 * userLogin issues the token that later actions send as "authentication_token", and
 * downloadEdition hands out an address that the package route then serves. The installed handlers
 * capture `this`, so the Service must outlive the server's use of them.
 */
#include "Service.h"

#include <httplib.h>

#include <charconv>
#include <cstdio>
#include <fstream>
#include <memory>

namespace vantrel::devserver {

using nlohmann::ordered_json;

namespace {

// A tracking record is one small JSON object.
constexpr std::size_t kMaxTrackingRecord = 64 * 1024;

// The outcome of an action is in the envelope, not in the HTTP status: a wrong password or an
// unknown edition still goes out with 200. Callers pass another status only for an unknown action
// (404) or a failure on the server (500).
Answer envelope(Code code, std::string text, ordered_json result = ordered_json::object(),
                int status = 200) {
  Answer answer;
  answer.status = status;
  answer.envelope = {{"success", code == Code::kOK ? 1 : 0},
                     {"message", {{"code", static_cast<int>(code)}, {"text", std::move(text)}}},
                     {"result", std::move(result)}};
  return answer;
}

Answer ok(ordered_json result) { return envelope(Code::kOK, "OK", std::move(result)); }

Answer missing(const std::string& parameter) {
  return envelope(Code::kParameterMissing, "Required parameter missing: " + parameter);
}

ordered_json userJSON(const User& user) {
  return {{"user_id", user.id}, {"email", user.email}, {"name", user.name}};
}

// Accepts only a text that is a number from start to end: "12a", an empty text and a value beyond
// 64 bits all give nothing, while "-5" is read as a negative number.
std::optional<std::int64_t> parseInteger(const std::string& text) {
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void logLine(const std::string& line) {
  // One write per line, so the lines of concurrent requests do not mix.
  const std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

// Serves a file with its length, read as the client takes it.
void serveFile(httplib::Response& response, const std::filesystem::path& file,
               const std::string& contentType) {
  // The stream is shared because the provider below runs after this function has returned, and
  // because a std::function can only hold a lambda that can be copied.
  auto in = std::make_shared<std::ifstream>(file, std::ios::binary);
  std::error_code error;
  const auto size = std::filesystem::file_size(file, error);
  if (!*in || error) {
    response.status = 500;
    return;
  }
  response.set_content_provider(
      static_cast<std::size_t>(size), contentType,
      [in](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
        // Sends at most 64 KiB a call; the library calls again with a later offset until the
        // length is covered. A file of 150 KiB takes three calls, of 64, 64 and 22 KiB.
        std::vector<char> buffer(std::min<std::size_t>(length, 64 * 1024));
        // The position is set on each call because the offset need not start at zero: a range
        // request begins in the middle of the file.
        in->seekg(static_cast<std::streamoff>(offset));
        in->read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        const auto got = in->gcount();
        // Returning false breaks off the transfer. The length has already been announced, so a
        // file that has since become shorter cannot be completed.
        if (got <= 0) return false;
        return sink.write(buffer.data(), static_cast<std::size_t>(got));
      });
}

}  // namespace

Service::Service(Store& store, const Catalogue& catalogue, std::string publicURL,
                 std::optional<SigningKey> signer)
    : store_(store),
      catalogue_(catalogue),
      publicURL_(std::move(publicURL)),
      signer_(std::move(signer)) {}

Answer Service::answer(const std::string& action, const Form& form) {
  if (action == "user_login") return userLogin(form);
  if (action == "validate_authentication_token") return validateToken(form);
  if (action == "user_logout") return userLogout(form);
  if (action == "get_available_editions") return availableEditions();
  if (action == "download_edition") return downloadEdition(form);
  if (action == "store_tracking_data") return storeTrackingData(form);
  return envelope(Code::kNotPermitted, "Unknown action", ordered_json::object(), 404);
}

// No token is issued until the store has accepted the credentials: every other outcome of signIn
// returns from inside the switch, so `user` is read only after a successful sign-in.
Answer Service::userLogin(const Form& form) {
  const auto email = form.actionValue("email");
  if (!email) return missing("email");
  const auto password = form.actionValue("password");
  if (!password) return missing("password");
  User user;
  switch (store_.signIn(*email, *password, &user)) {
    case Store::SignIn::kWrongCredentials:
      return envelope(Code::kWrongCredentials, "Incorrect username or password");
    case Store::SignIn::kDisabled:
      return envelope(Code::kUserDisabled, "This user is disabled");
    case Store::SignIn::kFailed:
      return envelope(Code::kUnknownError, "The user store cannot be read", ordered_json::object(),
                      500);
    case Store::SignIn::kSignedIn:
      break;
  }
  // The device id is optional; without it the token is issued for an empty one.
  const auto token = store_.issueToken(user.id, form.commonValue("unique_device_id").value_or(""));
  if (!token)
    return envelope(Code::kUnknownError, "No token could be issued", ordered_json::object(), 500);
  ordered_json result = {{"user_authentication_token", *token}};
  // Puts the user's members beside the token in one flat object, with the same names that
  // validateToken returns.
  result.update(userJSON(user));
  return ok(std::move(result));
}

Answer Service::validateToken(const Form& form) {
  const auto token = form.commonValue("authentication_token");
  // A token that was not sent and one the store does not recognise end in the same answer.
  const auto user = token ? store_.userForToken(*token) : std::nullopt;
  if (!user) return envelope(Code::kInvalidToken, "Invalid user auth token");
  return ok(userJSON(*user));
}

Answer Service::userLogout(const Form& form) {
  const auto token = form.commonValue("authentication_token");
  if (!token || !store_.revokeToken(*token))
    return envelope(Code::kCannotRevokeToken, "This token is not signed in");
  return ok(ordered_json::object());
}

// The edition must have a cover, since it is dereferenced here; callers test that first. Edition
// 12 with "cover.png" gives "/covers/12.png" after the public address, a form that the cover route
// in install has to keep matching.
std::string Service::coverURL(const Edition& edition) const {
  return publicURL_ + "/covers/" + std::to_string(edition.id) + edition.cover->extension().string();
}

Answer Service::availableEditions() {
  if (catalogue_.editions().empty()) return envelope(Code::kNoEditions, "No editions are offered");
  ordered_json list = ordered_json::array();
  for (const auto& edition : catalogue_.editions()) {
    // A copy, so that the addresses added below go into this answer and not into the shared
    // catalogue.
    ordered_json item = edition.members;
    if (edition.cover) {
      item["edition_cover_image"] = coverURL(edition);
      // The shell replaces "edition_cover_image" with where it keeps the
      // cover on the device; this copy keeps the address on the server.
      item["cover_image_url"] = coverURL(edition);
    }
    list.push_back(std::move(item));
  }
  return ok({{"edition_list", std::move(list)}});
}

Answer Service::downloadEdition(const Form& form) {
  const auto token = form.commonValue("authentication_token");
  // The token is checked before the edition id, so a client that is not signed in gets the same
  // answer whichever edition it names.
  if (!token || !store_.userForToken(*token))
    return envelope(Code::kInvalidToken, "Invalid user auth token");
  const auto idText = form.actionValue("edition_id");
  if (!idText) return missing("edition_id");
  // An id that is not a number is treated like one that is not in the catalogue.
  const auto id = parseInteger(*idText);
  const Edition* edition = id ? catalogue_.find(*id) : nullptr;
  if (!edition) return envelope(Code::kEditionNotFound, "No edition " + *idText);
  ordered_json result = {
      {"edition_url", publicURL_ + "/packages/" + std::to_string(edition->id) + ".zip"},
      {"edition_size", edition->packageSize},
      {"sha256", hex(edition->packageSha256)}};
  // The signature covers the 32 raw bytes of the digest, not the hex text in "sha256", so a client
  // has to decode that text before verifying. Without a signing key the member is absent.
  if (signer_) result["signature"] = signer_->signBase64(edition->packageSha256);
  return ok(std::move(result));
}

Answer Service::storeTrackingData(const Form& form) {
  const auto record = form.actionValue("tracking_data");
  if (!record) return missing("tracking_data");
  // A record above 65,536 bytes is not parsed at all but gets the same discarded value that the
  // parser, with exceptions turned off, returns for malformed text. The one is_object test below
  // then covers both, as well as valid JSON of another kind, such as an array.
  const auto parsed = record->size() <= kMaxTrackingRecord
                          ? ordered_json::parse(*record, nullptr, false)
                          : ordered_json(ordered_json::value_t::discarded);
  if (!parsed.is_object()) {
    // "is_stored" false tells the shell to drop a record that no retry can
    // make acceptable.
    return envelope(Code::kTrackingNotStored, "The tracking record is not a JSON object",
                    {{"is_stored", false}});
  }
  const auto hash = parsed.find("tracking_hash");
  // A sign-in is not required: with a missing or unknown token the record is stored without a
  // user.
  std::optional<std::int64_t> userId;
  if (const auto token = form.commonValue("authentication_token"))
    if (const auto user = store_.userForToken(*token)) userId = user->id;
  // The record is handed over as the text received, not as a new dump of the parsed JSON. A
  // "tracking_hash" that is absent or not a string becomes an empty text.
  const auto stored = store_.storeTrackingRecord(
      *record, hash != parsed.end() && hash->is_string() ? hash->get<std::string>() : "", userId,
      form.commonValue("unique_device_id").value_or(""),
      form.commonValue("global_application_id").value_or(""));
  if (stored == Store::Stored::kFailed) {
    // Without "is_stored" the shell keeps the record and sends it again.
    return envelope(Code::kTrackingNotStored, "The tracking store cannot be written");
  }
  // Each result other than kFailed is confirmed as stored, which ends the shell's retries.
  return ok({{"is_stored", true}});
}

void Service::install(httplib::Server& server) {
  server.Post(R"(/index\.php/ws/([A-Za-z0-9_]+))",
              [this](const httplib::Request& request, httplib::Response& response) {
                const Answer result = answer(request.matches[1].str(), Form::parse(request.body));
                response.status = result.status;
                // Text echoed from the form may not be UTF-8.
                response.set_content(
                    result.envelope.dump(-1, ' ', false, ordered_json::error_handler_t::replace),
                    "application/json");
              });
  server.Get(R"(/packages/(\d+)\.zip)", [this](const httplib::Request& request,
                                               httplib::Response& response) {
    // The route lets through any run of digits, so a number too large for 64 bits is still
    // possible; it gives no id and ends as a 404.
    const auto id = parseInteger(request.matches[1].str());
    const Edition* edition = id ? catalogue_.find(*id) : nullptr;
    if (!edition) {
      response.status = 404;
      return;
    }
    // A range of a package that has changed since the client's
    // first part would not fit that part: the whole package then.
    // The library applies any Range it parsed, so an If-Range
    // that names another version must take the ranges away.
    const std::string ifRange = request.get_header_value("If-Range");
    // Either validator will do, compared as exact text. A client that holds the first 1000 bytes
    // of an older package and asks for the rest gets the new package from byte 0; without an
    // If-Range header the range is applied as asked.
    if (!ifRange.empty() && ifRange != edition->etag && ifRange != edition->lastModified)
      const_cast<httplib::Request&>(request).ranges.clear();
    response.set_header("ETag", edition->etag);
    response.set_header("Last-Modified", edition->lastModified);
    response.set_header("Accept-Ranges", "bytes");
    // The digest is that of the whole package even when only a range is sent, so a client can
    // check the file once it has joined the parts. The colons mark the base64 text as a byte
    // sequence in the header's syntax.
    response.set_header("Repr-Digest", "sha-256=:" + base64(edition->packageSha256) + ":");
    serveFile(response, edition->package, "application/zip");
  });
  server.Get(R"(/covers/(\d+)\.(svg|png|jpg))",
             [this](const httplib::Request& request, httplib::Response& response) {
               const auto id = parseInteger(request.matches[1].str());
               const Edition* edition = id ? catalogue_.find(*id) : nullptr;
               // The extension asked for must be that of the edition's own cover: if edition 12
               // has "cover.png", "/covers/12.svg" is a 404.
               if (!edition || !edition->cover ||
                   edition->cover->extension() != "." + request.matches[2].str()) {
                 response.status = 404;
                 return;
               }
               serveFile(response, *edition->cover, coverContentType(*edition->cover));
             });
  // Never the body: it holds passwords and tokens.
  server.set_logger([](const httplib::Request& request, const httplib::Response& response) {
    logLine(request.method + " " + request.path + " " + std::to_string(response.status));
  });
}

}  // namespace vantrel::devserver
