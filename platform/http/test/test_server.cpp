/*
 * Implements the helpers that let client tests run against real loopback sockets. TestServer
 * records each request and then passes it to the test's handler or a default answer, while
 * spinUntil turns the event loop that server and client depend on. UnansweredListener works below
 * Qt, with plain sockets, to provide a port where connecting hangs.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QEventLoop>
#include <QMetaEnum>
#include <QTimer>
#include <QUrl>
#include <QUrlQuery>

namespace quillmarsh::testing {

// QCoreApplication keeps references to argc and argv, so both are static and outlive it. An
// existing instance is reused, since only one may exist.
QCoreApplication& testApplication() {
  static int argc = 1;
  static char name[] = "platform_http_test";
  static char* argv[] = {name, nullptr};
  static QCoreApplication* application =
      QCoreApplication::instance() ? QCoreApplication::instance()
                                   : new QCoreApplication(argc, argv);
  return *application;
}

// The condition is tested before the deadline, so one that already holds succeeds even with a
// limit of 0.
bool spinUntil(const std::function<bool()>& done, int limitMs) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    // Wakes the loop at least every 20 ms, so the deadline is seen even when nothing happens.
    QTimer::singleShot(20, QCoreApplication::instance(), []() {});
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Returns the first match in arrival order; an absent header gives nullopt, a present but empty
// one gives an empty value.
std::optional<QByteArray> SeenRequest::header(const QByteArray& name) const {
  for (const auto& [key, value] : headers) {
    if (key.compare(name, Qt::CaseInsensitive) == 0) return value;
  }
  return std::nullopt;
}

// TLS is set up before listening, so no connection is accepted without it. Port 0 lets the system
// choose a free one.
TestServer::TestServer(std::optional<std::pair<QSslCertificate, QSslKey>> tls) {
  if (tls) {
    sslSetup(tls->first, tls->second);
    tls_ = true;
  }
  port_ = listen(QHostAddress::LocalHost, 0);
}

TestServer::~TestServer() { held_.clear(); }

QString TestServer::baseUrl() const {
  return QStringLiteral("%1://127.0.0.1:%2").arg(tls_ ? "https" : "http").arg(port_);
}

// Takes the responder over by moving it, so the handler must not use it afterwards; otherwise it
// would end with handleRequest, where it is a local.
void TestServer::hold(QHttpServerResponder& responder) {
  held_.push_back(std::make_unique<QHttpServerResponder>(std::move(responder)));
}

// Content-Length is derived from the body, so callers leave it out of headers.
void TestServer::respond(QHttpServerResponder& responder, int status, const QByteArray& body,
                         QList<std::pair<QByteArray, QByteArray>> headers) {
  responder.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
  for (const auto& [name, value] : headers) responder.writeHeader(name, value);
  responder.writeHeader("Content-Length", QByteArray::number(body.size()));
  responder.writeBody(body);
}

// The request is recorded before the handler runs, so seen() already includes it there. The path
// stays encoded but the query is decoded: x=1%202 is stored as "1 2".
bool TestServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
  SeenRequest seen;
  const QByteArray method = QByteArray(QMetaEnum::fromType<QHttpServerRequest::Method>().valueToKey(
      static_cast<int>(request.method())));
  seen.method = method.toUpper();
  seen.encodedPath = request.url().path(QUrl::FullyEncoded).toLatin1();
  for (const auto& [key, value] : request.query().queryItems(QUrl::FullyDecoded)) {
    seen.query.append({key, value});
  }
  seen.headers = request.headers();
  seen.body = request.body();
  seen_.push_back(seen);

  auto responder = makeResponder(request, socket);
  if (handler_) {
    handler_(request, responder);
  } else {
    respond(responder, 200, R"({"ok":true})");
  }
  return true;
}

// Has nothing to do, because handleRequest claims every request by returning true.
void TestServer::missingHandler(const QHttpServerRequest&, QTcpSocket*) {}

// Any failed step returns early and leaves ready_ false, so check isReady() before using the port.
UnansweredListener::UnansweredListener() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (listener_ < 0) return;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  // A backlog of 0 holds one connection; nobody accepts it, so the queue stays full.
  if (::listen(listener_, 0) != 0) return;
  socklen_t length = sizeof address;
  // Replaces port 0 in address with the one the kernel chose, which the connect below needs.
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) return;
  port_ = ntohs(address.sin_port);

  filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (filler_ < 0) return;
  // Succeeds without an accept, because the kernel completes the handshake itself, and takes up
  // the one place in the queue.
  if (::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return;
  ready_ = true;
}

// The descriptors start at -1, so a partly built listener closes only what it opened.
UnansweredListener::~UnansweredListener() {
  if (filler_ >= 0) ::close(filler_);
  if (listener_ >= 0) ::close(listener_);
}

}  // namespace quillmarsh::testing
