#pragma once
// The REST client of the conference service, which runs the three-way conference: one operation
// per merge, with a bridge on the telephony platform and a versioned state.
//
//   ThreeWayApi api([kazoo] { return kazoo->authenticationGeneration(); },
//                   [kazoo] { return kazoo->readQueueToken(); },
//                   [kazoo](QString refused) { return kazoo->renewQueueToken(refused); },
//                   threeWayApiOptions(settings));
//   ThreeWayOperation operation = co_await api.create(deviceId, requestId);
//
// Every request carries the telephony access token ("X-Auth-Token"). The authentication
// generation is taken when a request starts and checked after the token is read and after every
// failure: a sign-out or sign-in meanwhile ends the request in "session_changed" (401), never in
// an answer for the wrong account. A 401 renews the token once and repeats the request once.
// Every failure of the service or the network is a ThreeWayApiException; an answer that is not a
// JSON object, or whose record lacks what is read, is never a success.
//
// Create it with std::make_shared: its operations keep it alive while they run.

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

#include <QByteArray>
#include <QList>
#include <QSslCertificate>
#include <QString>

#include <QCoro/QCoroTask>

#include "features/three_way/domain/three_way_models.h"
#include "features/voice/application/three_way_transfer_result.h"
#include "quillmarsh/core/clock.h"
#include "quillmarsh/core/json.h"
#include "quillmarsh/http/http_client.h"

namespace quillmarsh {

class AppLog;
struct AppSettings;

class ThreeWayApiException : public std::runtime_error {
 public:
  ThreeWayApiException(QString error, int statusCode,
                       std::optional<ThreeWayOperation> operation = std::nullopt);

  // The service's code, or "session_changed", "service_unreachable", "service_error".
  const QString& error() const { return error_; }
  // The HTTP status; 0 when no answer arrived.
  int statusCode() const { return statusCode_; }
  // The operation the error answer carried.
  const std::optional<ThreeWayOperation>& operation() const { return operation_; }

 private:
  QString error_;
  int statusCode_;
  std::optional<ThreeWayOperation> operation_;
};

struct ThreeWayApiOptions {
  // The service's origin; "/v1/three-way/" is appended, a trailing "/" dropped.
  QString baseUrl{};
  // Trusted in addition to the system's roots (the local platform's CA).
  QList<QSslCertificate> extraCaCertificates{};
  // When set, asked before every new connection in place of `extraCaCertificates` (the CA file
  // as it reads then, so that a corrected file is taken without a restart).
  std::function<QList<QSslCertificate>()> extraCaCertificatesSource{};
  // When null, the system clock and AppLog::instance() are used.
  Clock* clock = nullptr;
  AppLog* log = nullptr;
};

ThreeWayApiOptions threeWayApiOptions(const AppSettings& settings);

class ThreeWayApi : public std::enable_shared_from_this<ThreeWayApi> {
 public:
  using Generation = std::function<int()>;
  using ReadToken = std::function<QCoro::Task<QString>()>;
  using RenewToken = std::function<QCoro::Task<>(QString rejectedToken)>;

  // Connect, send and receive time-outs each.
  static constexpr Micros kTimeout = Micros(10'000'000);

  ThreeWayApi(Generation authenticationGeneration, ReadToken readQueueToken,
              RenewToken renewQueueToken, ThreeWayApiOptions options = {});
  ThreeWayApi(const ThreeWayApi&) = delete;
  ThreeWayApi& operator=(const ThreeWayApi&) = delete;

  QCoro::Task<ThreeWayCapabilities> capabilities();
  QCoro::Task<ThreeWayProvisioning> provisioning();
  QCoro::Task<ThreeWayProvisioning> ensureProvisioning();
  QCoro::Task<ThreeWayProvisioning> retryProvisioning();
  // Sent once more with the same request id when the first attempt got no answer at all; the
  // service answers a repeated request id with the same operation.
  QCoro::Task<ThreeWayOperation> create(QString deviceId, QString requestId);
  QCoro::Task<ThreeWayOperation> get(QString operationId);
  QCoro::Task<ThreeWayOperation> cancel(QString operationId);
  QCoro::Task<ThreeWayOperation> end(QString operationId);
  QCoro::Task<ThreeWayOperation> attachHost(QString operationId, QString hostCallId);
  QCoro::Task<ThreeWayOperation> reportMerge(QString operationId, ThreeWayTransferResult result);
  QCoro::Task<ThreeWayOperation> removeParticipant(QString operationId, QString role,
                                                   QString participantId);

  // "operations/" + the id percent-encoded as one URI component, then "/" + the suffix.
  static QString operationPath(const QString& operationId, const QString& suffix = {});

 private:
  QCoro::Task<Json> request(QString path, QByteArray method = "GET",
                            std::optional<Json> body = std::nullopt, bool refresh = true,
                            std::optional<int> authenticationGeneration = std::nullopt);
  QCoro::Task<ThreeWayOperation> operation(QString path, QByteArray method,
                                           std::optional<Json> body);
  QCoro::Task<ThreeWayProvisioning> provisioningAt(QString path, QByteArray method,
                                                   std::optional<Json> body);
  void checkAuthentication(int generation) const;

  Generation generation_;
  ReadToken readToken_;
  RenewToken renewToken_;
  ThreeWayApiOptions options_;
  Clock& clock_;
  AppLog& log_;
  std::unique_ptr<HttpClient> client_;
};

}  // namespace quillmarsh
