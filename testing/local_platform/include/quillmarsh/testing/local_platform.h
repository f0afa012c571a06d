#pragma once
// Doubles of the remote services that cannot run here, speaking their wire protocols over HTTPS
// on 127.0.0.1 with a throwaway CA: the telephony platform's REST API (Kazoo v2: envelopes
// {"data":…,"auth_token":…,"status":"success"}, "next_start_key" paging, "X-Auth-Token"), the
// cloud identity service (custom-token sign-in, account lookup, token refresh), the account
// bootstrap cloud function and the cloud document database (documents by path).
//
//   LocalPlatform platform;                       // a seeded account, a free port
//   KazooApiOptions options{.baseUrl = platform.kazooUrl(),
//                           .extraCaCertificates = {platform.caCertificate()}};
//   platform.script({.method = "GET", .path = "/v2/token_auth", .times = 2,
//                    .answer = {.status = 401}});   // canned answers first, in order
//   platform.script({.path = "/v2/accounts/a1/devices", .answer = {.hang = true}});
//   ... platform.seen() ...                       // every request as it arrived
//
// Paths are matched as they arrived, percent-encoding included. Requests nobody scripted are
// served from the seeded account (`account()`, changeable by the test).

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>
#include <QStringList>

#include "quillmarsh/core/json.h"

namespace quillmarsh::testing {

struct PlatformRequest {
  QByteArray method;
  // Percent-encoded as it arrived, without the query.
  QByteArray path;
  QList<std::pair<QString, QString>> query;
  QList<std::pair<QByteArray, QByteArray>> headers;
  QByteArray body;

  std::optional<QByteArray> header(const QByteArray& name) const;
  std::optional<QString> queryValue(const QString& key) const;
  // The body parsed; discarded when it is not JSON.
  Json json() const;
};

struct PlatformAnswer {
  int status = 200;
  // Sent as it is; when empty and `json` is set, `json` compact.
  QByteArray body{};
  std::optional<Json> json{};
  QList<std::pair<QByteArray, QByteArray>> headers{{"Content-Type", "application/json"}};
  // Never answered while the platform runs.
  bool hang = false;
  // The connection closes at once, without an answer.
  bool drop = false;
  // The status line, the headers (a Content-Length of the whole body) and the first half of the
  // body go out, then the connection closes.
  bool cut = false;

  // A JSON answer with that status.
  static PlatformAnswer of(int status, Json body) {
    PlatformAnswer answer;
    answer.status = status;
    answer.json = std::move(body);
    return answer;
  }
};

struct PlatformScript {
  // Empty: any method.
  QByteArray method{};
  QByteArray path;
  int times = 1;
  // Answers from the request when set, else `answer`.
  std::function<PlatformAnswer(const PlatformRequest&)> respond{};
  PlatformAnswer answer{};
};

// A throwaway CA and a certificate for 127.0.0.1 signed by it, made with the openssl command; the
// CA's key is deleted once it has signed.
class ThrowawayCa {
 public:
  ThrowawayCa();
  ~ThrowawayCa();
  bool isValid() const;
  const QSslCertificate& caCertificate() const;
  // The CA certificate as a PEM file (for a program started against the platform).
  QString caFile() const;
  struct Files;
  const Files& files() const { return *files_; }

 private:
  std::unique_ptr<Files> files_;
};

struct LocalPlatformOptions {
  // 0: a free port.
  quint16 port = 0;
  // Lists longer than this are paged.
  int pageSize = 50;
  // The cloud configuration the doubles answer for.
  QString projectId = QStringLiteral("quillmarsh-local");
  QString apiKey = QStringLiteral("AIzaLocalPlatformKey0000000000000000000");
  QString functionsRegion = QStringLiteral("local");
  // Seconds of life of an identity token.
  int idTokenLifetime = 3600;
  // The demo company's cloud directory (seedDirectory) in the document database; else it starts
  // empty.
  bool seedDirectory = false;
};

// The conference service ("/v1/three-way/" on the platform's origin): capabilities, provisioning
// and operations. Tokens are the telephony double's. Operations are created once per request id
// (a repeated POST answers the same operation), each with its bridge URI sip:conf-<n>@<realm>;
// each has a queue of states the test appends to with `queueStates` and that every GET of it
// advances by one, raising the version by one.
//
// With the demo's conference bridge (`bridgeReport`, `ConferenceService::bridgeCommand`) the
// operation follows the calls on its bridge as a hosted service does: the host's leg (the Call-ID
// of "host") makes it "host_present", the next leg (the added caller, referred first) "consulting"
// with an "invited" participant, the one after it (the original caller) "merged" with a
// "transferred" one; a leg that leaves takes its participant along, and the host's leaving
// completes the operation. Ending, cancelling or completing an operation ends its conference on
// the bridge, and removing a participant hangs up its leg.
struct ConferenceOperationState {
  Json operation;
  // States (merged into the operation) that the next GETs apply, one each.
  std::vector<Json> pending;
  // "conf-<n>", the user part of the bridge URI.
  QString conference{};
  QString hostCallId{};
  // The calls the bridge reported on this conference.
  struct Leg {
    QString id{};
    QString callId{};
    // "host", "invited", "transferred", or empty while the host's Call-ID is not known yet.
    QString role{};
    QString name{};
    QString number{};
  };
  std::vector<Leg> legs{};
};

struct ConferenceService {
  Json capabilities = {{"enabled", true},
                       {"defaultMode", "direct_consult_v2"},
                       {"supportedModes", {"conference_consult_v1", "direct_consult_v2"}}};
  Json provisioning = {{"ready", true}, {"state", "ready"}};
  // "provisioning/ensure" answers 409 with state "conflict" while this is set; "provisioning/
  // retry" clears it and sets `provisioning` to `afterRetry`.
  bool ensureConflict = false;
  Json afterRetry = {{"ready", false}, {"state", "provisioning"}};
  // The state a new operation starts in.
  QString initialState = QStringLiteral("armed");
  // The domain of the bridge URIs; empty: the account's realm.
  QString bridgeDomain;
  // Tells the demo's bridge to act: "end <conference>", "hangup <conference> <leg>".
  std::function<void(const QString& command)> bridgeCommand;
  std::map<QString, ConferenceOperationState> operations;
  std::map<QString, QString> byRequestId;
  int created = 0;
};

class LocalPlatform {
 public:
  explicit LocalPlatform(LocalPlatformOptions options = {});
  ~LocalPlatform();
  LocalPlatform(const LocalPlatform&) = delete;
  LocalPlatform& operator=(const LocalPlatform&) = delete;

  // Listening with its certificate.
  bool isReady() const;
  quint16 port() const;
  // "https://127.0.0.1:<port>"
  QString origin() const;
  // origin + "/v2"
  QString kazooUrl() const;
  // origin + "/functions/" + region + "-" + project: the bootstrap function is below it.
  QString functionsUrl() const;
  const QSslCertificate& caCertificate() const;
  QString caFile() const;
  const LocalPlatformOptions& options() const;

  void script(PlatformScript script);
  void clearScripts();
  const std::vector<PlatformRequest>& seen() const;
  // The requests whose path is `path` (and method, when given).
  std::vector<PlatformRequest> seen(const QByteArray& path, const QByteArray& method = {}) const;
  void clearSeen();
  // Requests that hang right now, and answering them all (oldest first) at last.
  std::size_t heldCount() const;
  void answerHeld(const PlatformAnswer& answer);
  // origin (the conference service's base URL; its paths are below "/v1/three-way/").
  QString conferenceUrl() const;
  ConferenceService& conference();
  // Appends states to an operation's queue (each merged into it by one later GET).
  void queueStates(const QString& operationId, std::vector<Json> states);
  // A line the demo's conference bridge reported: "joined <conference> <leg> <Call-ID> <user>
  // <display name>" or "left <conference> <leg>" (see ConferenceService).
  void bridgeReport(const QString& line);
  // A telephony token that the double accepts, as if another client had been given it.
  QString issueToken();
  // Whether the double accepts this telephony token now.
  bool acceptsToken(const QString& token) const;
  // Called after a request changed an agent's queue session or status, with the event name the
  // queue-events service would send ("create", "delete", or the status word) and the status
  // document that now stands.
  void onQueueChange(
      std::function<void(const QString& recipientId, const QString& eventName, const Json& status)>
          listener);
  // Called with the stored user after a request replaced it (POST /users/<id>), as the platform
  // then applies the user's settings (Do not disturb) to its calls.
  void onUserChange(std::function<void(const Json& user)> listener);

  // The seeded account (see seedAccount) that unscripted requests read and change.
  Json& account();
  // Tokens issued by "/v2/user_auth" and accepted as "X-Auth-Token"; revoking them makes every
  // later request answer 401 until a renewal.
  void revokeTokens();
  // The cloud identity tokens in force; revoking them makes document requests answer 401.
  void revokeIdTokens();

  // The file storage's bucket (the project id with the demo or the regular domain suffix), and
  // its objects by path: stored as if uploaded by their owner, and as they stand.
  QString storageBucket() const;
  void putObject(const QString& path, const QByteArray& bytes);
  std::optional<QByteArray> storedObject(const QString& path) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// The demo account: "Quillmarsh Demo" (account id "acc-demo"), users "ada" (password
// "lovelace-demo", administrator, queue agent, a voicemail box with three messages: a new one
// with a transcript, a listened one and one in the trash, each with silent audio as long as the
// message) and "grace" ("hopper-demo"), a softphone device for each, callflow and external
// numbers.
Json seedAccount();

// The demo company's cloud directory, documents by path ("/companies/acc-demo/contacts/…"): the
// company document (directory query version 1), three groups (one archived), six contacts (four
// active external ones, with search tokens made by the client's word rules: every prefix of up to
// 20 characters of each normalised word, a number's digits as one word; an internal user; an
// inactive entry), and ada's overlays (Charles Babbage and the colleague grace as favourites) and
// group preferences (the ungrouped contacts expanded).
Json seedDirectory();

// The demo's second answering party, added to the account by `local_platform --sip`: the user
// "katherine" (Katherine Johnson, extension 1003) and her softphone device.
void addDemoColleague(Json& account);

// Search tokens of the texts as the directory's indexer writes them (see seedDirectory).
Json directorySearchTokens(const QStringList& texts);

}  // namespace quillmarsh::testing
