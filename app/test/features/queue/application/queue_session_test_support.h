#pragma once
// What the queue session tests share: a gateway and a socket the test plays, the network stream
// over a connectivity service the test plays, and a log and a journal of their own on a fake
// clock whose files the tests search for the token at the end.

#include <deque>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include <QCoreApplication>
#include <QDirIterator>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "../../../core/platform/fake_connectivity.h"
#include "core/diagnostics/app_diagnostics.h"
#include "core/diagnostics/app_log.h"
#include "features/queue/application/queue_session_manager.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/testing/await_task.h"
#include "quillmarsh/testing/test_files.h"

namespace quillmarsh::testing {

// One call the test answers when it likes.
template <typename T>
struct HeldCall {
  Completer<T> answer;
};

// Fails every held call the test left unanswered. A coroutine suspended on a completer that never
// completes keeps its frame, and the frames awaiting it, for ever (the task that owned it cannot
// free a coroutine that has not finished): answered, they all run to their end. The manager is
// gone by then, and its coroutines see that and ignore the answer.
template <typename T>
void failUnanswered(std::vector<Completer<T>>& held) {
  while (!held.empty()) {
    std::vector<Completer<T>> pending = std::move(held);
    held.clear();
    for (Completer<T>& call : pending) {
      if (!call.isCompleted()) call.completeError(std::runtime_error("the test ended"));
    }
  }
}

// The platform as the manager's gateway sees it. Every operation answers at once from the fields
// below, or, with its `hold` flag, waits until the test answers it.
class FakeQueueGateway final : public QueueGateway {
 public:
  // isQueueAgent
  bool agent = true;
  int agentFailuresLeft = 0;
  bool holdAgentChecks = false;
  std::vector<Completer<bool>> heldAgentChecks;
  int agentChecks = 0;
  // getQueueSessionState
  QueueSessionState snapshot = sessionOf("ready", true);
  int snapshotFailuresLeft = 0;
  bool holdSnapshots = false;
  std::vector<Completer<QueueSessionState>> heldSnapshots;
  int snapshots = 0;
  // setQueueSession / setQueueStatus: "login", "logout", "ready", "away"
  std::vector<QString> commands;
  bool failCommands = false;
  // readQueueToken / renewQueueToken
  QString token = QStringLiteral("queue-token-one-7f3a9c");
  int tokenReads = 0;
  std::vector<QString> renewals;
  QString renewedToken = QStringLiteral("queue-token-two-b81e44");

  ~FakeQueueGateway() override {
    failUnanswered(heldAgentChecks);
    failUnanswered(heldSnapshots);
  }

  static QueueSessionState sessionOf(const char* status, bool withLogin) {
    QueueSessionState session;
    session.status = QString::fromLatin1(status);
    if (withLogin && session.isActive()) {
      session.loginTime = WallTime(std::chrono::seconds(1767200000));
    }
    if (session.status == QLatin1String("ready") || session.status == QLatin1String("away")) {
      session.availability = session.status;
    }
    return session;
  }

  QCoro::Task<bool> isQueueAgent(QString, QString) override {
    ++agentChecks;
    if (agentFailuresLeft > 0) {
      --agentFailuresLeft;
      throw std::runtime_error("queue recipients unavailable");
    }
    if (holdAgentChecks) {
      heldAgentChecks.emplace_back();
      auto waiting = heldAgentChecks.back().future();
      co_return co_await waiting;
    }
    const bool answer = agent;
    co_return answer;
  }
  QCoro::Task<QueueSessionState> getQueueSessionState(QString, QString) override {
    ++snapshots;
    if (snapshotFailuresLeft > 0) {
      --snapshotFailuresLeft;
      throw std::runtime_error("queue status unavailable");
    }
    if (holdSnapshots) {
      heldSnapshots.emplace_back();
      auto waiting = heldSnapshots.back().future();
      co_return co_await waiting;
    }
    // A copy: co_return moves from a member.
    QueueSessionState answer = snapshot;
    co_return answer;
  }
  QCoro::Task<> setQueueSession(QString, bool login, QString) override {
    commands.push_back(login ? QStringLiteral("login") : QStringLiteral("logout"));
    if (failCommands) throw std::runtime_error("HTTP 500");
    co_return;
  }
  QCoro::Task<> setQueueStatus(QString, QString status, QString) override {
    commands.push_back(status);
    if (failCommands) throw std::runtime_error("HTTP 500");
    co_return;
  }
  QCoro::Task<QString> readQueueToken() override {
    ++tokenReads;
    QString current = token;
    co_return current;
  }
  QCoro::Task<> renewQueueToken(QString rejected) override {
    renewals.push_back(rejected);
    if (rejected == token) token = renewedToken;
    co_return;
  }
};

// A socket the test plays: what the manager sent, and frames, errors and the end on demand.
class FakeQueueSocket final : public QueueSocket {
 public:
  std::vector<QString> sent;
  bool listening = false;
  bool closed = false;
  bool closeFails = false;
  // Answers every ping with a pong at once.
  bool autoPong = false;

  void listen(Listener next) override {
    listener = std::move(next);
    listening = true;
  }
  void stopListening() override {
    listener = {};
    listening = false;
  }
  void send(const QString& text) override {
    if (closed) throw QueueSocketException("closed");
    sent.push_back(text);
    const Json frame = parseJson(text.toStdString());
    if (autoPong && frame.value("action", "") == "ping") {
      deliver(Json{{"action", "reply"},
                   {"request_id", frame.at("request_id")},
                   {"status", "success"},
                   {"data", {{"response", "pong"}}}});
    }
  }
  QCoro::Task<> close() override {
    closed = true;
    if (closeFails) throw QueueSocketException("close failed");
    co_return;
  }

  Json sentJson(std::size_t index) const { return parseJson(sent.at(index).toStdString()); }
  Json lastSent() const { return sent.empty() ? Json() : sentJson(sent.size() - 1); }

  void deliver(const QueueFrame& frame) {
    const auto onFrame = listener.onFrame;
    if (listening && onFrame) onFrame(frame);
  }
  void deliver(const Json& value) { deliver(QueueFrame(QString::fromStdString(dumpJson(value)))); }
  void end() {
    const auto onDone = listener.onDone;
    if (listening && onDone) onDone();
  }
  void fail(const QString& error) {
    const auto onError = listener.onError;
    if (listening && onError) onError(error);
  }

 private:
  Listener listener;
};

// Opens FakeQueueSockets, at once or when the test says.
struct FakeSocketFactory {
  std::vector<std::shared_ptr<FakeQueueSocket>> sockets;
  std::vector<QString> urls;
  bool hold = false;
  int failuresLeft = 0;
  std::vector<std::pair<Completer<std::shared_ptr<QueueSocket>>, std::shared_ptr<FakeQueueSocket>>>
      held;

  ~FakeSocketFactory() {
    std::vector<Completer<std::shared_ptr<QueueSocket>>> openings;
    for (auto& [completer, socket] : held) openings.push_back(completer);
    held.clear();
    failUnanswered(openings);
  }

  QueueSocketFactory factory() {
    return [this](QString url) -> QCoro::Task<std::shared_ptr<QueueSocket>> {
      urls.push_back(url);
      if (failuresLeft > 0) {
        --failuresLeft;
        throw QueueSocketException("connection refused");
      }
      auto socket = std::make_shared<FakeQueueSocket>();
      if (hold) {
        held.emplace_back(Completer<std::shared_ptr<QueueSocket>>(), socket);
        auto waiting = held.back().first.future();
        co_return co_await waiting;
      }
      sockets.push_back(socket);
      std::shared_ptr<QueueSocket> opened = socket;
      co_return opened;
    };
  }

  // Lets the oldest held opening complete.
  std::shared_ptr<FakeQueueSocket> release() {
    auto [completer, socket] = held.front();
    held.erase(held.begin());
    sockets.push_back(socket);
    completer.complete(std::shared_ptr<QueueSocket>(socket));
    return socket;
  }

  std::shared_ptr<FakeQueueSocket> last() const {
    return sockets.empty() ? nullptr : sockets.back();
  }
};

// A log and a journal of their own, on the test's fake clock, in a folder of their own.
struct QueueDiagnostics {
  QueueDiagnostics() {
    AppDiagnosticsOptions options;
    options.clock = &clock;
    options.supportFolder = support.path();
    options.log = &log;
    journal = std::make_unique<AppDiagnostics>(options);
    // With their files, so that the tests can look into them.
    awaitTask(log.start());
    awaitTask(journal->start());
  }
  // No file work may be in flight when the folder goes.
  ~QueueDiagnostics() {
    awaitTask(log.flush());
    awaitTask(journal->flush());
  }

  std::vector<QString> journal_(const QString& event, const char* field) const {
    std::vector<QString> values;
    for (const Json& entry : journal->events()) {
      if (jsonTextForm(entry.value("event", Json())) == event) {
        values.push_back(jsonTextForm(entry.value(field, Json())));
      }
    }
    return values;
  }
  std::vector<QString> states(const QString& event) const { return journal_(event, "state"); }
  std::vector<QString> results(const QString& event) const { return journal_(event, "result"); }

  // Entries of the log with this operation.
  std::vector<AppLogEntry> logged(const QString& operation) {
    std::vector<AppLogEntry> found;
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.operation() == operation) found.push_back(entry);
    }
    return found;
  }

  // Whether `secret` shows in any entry of the log or in any file under the support folder,
  // after the log and the journal have written everything.
  bool showsAnywhere(const QString& secret) {
    awaitTask(log.flush());
    awaitTask(journal->flush());
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.text().contains(secret) ||
          QString::fromStdString(entry.encoded()).contains(secret)) {
        return true;
      }
    }
    if (log.report().dump().find(secret.toStdString()) != std::string::npos) return true;
    QDirIterator files(support.path(), QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
      if (readFile(files.next()).contains(secret.toUtf8())) return true;
    }
    return false;
  }

  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  std::unique_ptr<AppDiagnostics> journal;
};

// Uniform numbers in [0, 1) from a fixed seed, and the last one handed out.
struct SeededRandom {
  std::mt19937 engine{20261215};
  std::uniform_real_distribution<double> uniform{0.0, 1.0};
  std::function<double()> source() {
    return [this] { return uniform(engine); };
  }
};

// Runs a command and keeps its outcome for the test to look at later.
struct CommandRun {
  bool done = false;
  std::string failure;
};

inline QCoro::Task<> runCommand(QueueSessionManager& manager, QueueCommand command,
                                CommandRun& run) {
  try {
    QCoro::Task<> running = manager.command(command);
    co_await std::move(running);
  } catch (const QueueStateError& error) {
    run.failure = error.message().toStdString();
  }
  run.done = true;
}

inline void turnLoop() {
  QCoreApplication::processEvents();
  QCoreApplication::processEvents();
}

}  // namespace quillmarsh::testing
