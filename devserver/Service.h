#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "Catalogue.h"
#include "Form.h"
#include "Signing.h"
#include "Store.h"

namespace httplib {
class Server;
}

namespace vantrel::devserver {

// The outcome codes of the service's answers, as the shell knows them.
enum class Code : int {
  kUnknownError = -1,
  kOK = 0,
  kUserDisabled = 10,
  kWrongCredentials = 20,
  kEditionNotFound = 30,
  kCannotRevokeToken = 40,
  kInvalidToken = 50,
  kNoEditions = 60,
  kNotPermitted = 100,
  kParameterMissing = 210,
  kTrackingNotStored = 220,
};

// One answer: the HTTP status and the envelope {"success", "message":
// {"code", "text"}, "result"}.
struct Answer {
  int status = 200;
  nlohmann::ordered_json envelope;
};

// The web service's actions, POST <base>/index.php/ws/<action>:
//   user_login (email, password): a new token and the user;
//   validate_authentication_token: the token's user;
//   user_logout: revokes the token (the shell itself only validates);
//   get_available_editions: "edition_list", the catalogue's editions;
//   download_edition (edition_id, mode): "edition_url" of the package, its
//     "sha256" and, when signing, its "signature";
//   store_tracking_data (tracking_data): keeps the record, "is_stored".
// and GET of the packages (/packages/<id>.zip, with ETag, Last-Modified,
// Repr-Digest and ranges honouring If-Range) and covers (/covers/<id>.<ext>).
class Service {
 public:
  // `publicURL` is the base of the addresses handed out ("http://127.0.0.1:8080").
  // With `signer`, download-edition answers carry each package's
  // "signature" besides its "sha256".
  Service(Store& store, const Catalogue& catalogue, std::string publicURL,
          std::optional<SigningKey> signer = std::nullopt);

  Answer answer(const std::string& action, const Form& form);

  // Routes the server's requests here and logs one line per request on
  // standard error.
  void install(httplib::Server& server);

 private:
  Answer userLogin(const Form& form);
  Answer validateToken(const Form& form);
  Answer userLogout(const Form& form);
  Answer availableEditions();
  Answer downloadEdition(const Form& form);
  Answer storeTrackingData(const Form& form);

  std::string coverURL(const Edition& edition) const;

  Store& store_;
  const Catalogue& catalogue_;
  std::string publicURL_;
  std::optional<SigningKey> signer_;
};

}  // namespace vantrel::devserver
