#pragma once
// A contacts client whose calls complete when the test says, and what the controller tests share:
// a fake clock, a log of their own, contacts and pages built in one line, and tasks started now
// and looked at later.

#include <deque>
#include <functional>
#include <memory>
#include <optional>

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include "core/diagnostics/app_log.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/domain/cloud_contacts_client.h"
#include "quillmarsh/core/completer.h"
#include "quillmarsh/core/detach.h"

namespace quillmarsh::testing {

// One call the controller made; it waits until the test completes or fails it.
template <typename T>
struct PendingCall {
  std::shared_ptr<Completer<T>> done = std::make_shared<Completer<T>>();

  bool pending() const { return !done->isCompleted(); }
  template <typename U = T>
  requires(!std::is_void_v<U>) void complete(U value) {
    auto keep = done;
    keep->complete(std::move(value));
  }
  template <typename U = T>
  requires std::is_void_v<U>
  void complete() {
    auto keep = done;
    keep->complete();
  }
  void fail(const QString& message) {
    auto keep = done;
    keep->completeError(CloudContactsException(message));
  }
  // A failure that is not the directory's own (a decoding error, say).
  void failOtherwise(const char* what) {
    auto keep = done;
    keep->completeError(std::runtime_error(what));
  }
};

class FakeCloudContactsClient final : public CloudContactsClient {
 public:
  struct PageCall : PendingCall<CloudContactPage> {
    CloudContactQuery query{};
    std::optional<CloudContactCursor> cursor{};
  };
  struct PreferencesCall : PendingCall<QMap<QString, ContactPreference>> {
    QStringList ids{};
  };
  struct LookupCall : PendingCall<QList<CloudContact>> {
    QString number{};
  };
  struct SaveCall : PendingCall<void> {
    QString id{};
    ContactPreference preference{};
    GroupPreference group{};
  };

  QCoro::Task<CloudContactPage> fetchPage(CloudContactQuery query,
                                          std::optional<CloudContactCursor> cursor) override {
    auto& call = pages.emplace_back();
    call.query = std::move(query);
    call.cursor = std::move(cursor);
    auto done = call.done;
    if (answerPage) call.complete(answerPage(call.query, call.cursor));
    co_return co_await done->future();
  }
  QCoro::Task<QMap<QString, ContactPreference>> loadContactPreferences(QStringList ids) override {
    auto& call = preferenceLoads.emplace_back();
    call.ids = std::move(ids);
    auto done = call.done;
    co_return co_await done->future();
  }
  QCoro::Task<QMap<QString, ContactPreference>> loadCompanyPreferences() override {
    auto done = companyLoads.emplace_back().done;
    co_return co_await done->future();
  }
  QCoro::Task<CloudContactCounts> loadCounts() override {
    auto done = countLoads.emplace_back().done;
    co_return co_await done->future();
  }
  QCoro::Task<CloudDirectoryMetadata> loadMetadata() override {
    auto& call = metadataLoads.emplace_back();
    auto done = call.done;
    if (answerMetadata) call.complete(*answerMetadata);
    co_return co_await done->future();
  }
  QCoro::Task<QList<CloudContact>> lookupNumber(QString number) override {
    auto& call = lookups.emplace_back();
    call.number = std::move(number);
    auto done = call.done;
    co_return co_await done->future();
  }
  QCoro::Task<> saveContactPreference(QString contactId, ContactPreference preference) override {
    auto& call = contactSaves.emplace_back();
    call.id = std::move(contactId);
    call.preference = preference;
    auto done = call.done;
    co_await done->future();
  }
  QCoro::Task<> saveCompanyPreference(QString userId, ContactPreference preference) override {
    auto& call = companySaves.emplace_back();
    call.id = std::move(userId);
    call.preference = preference;
    auto done = call.done;
    co_await done->future();
  }
  QCoro::Task<> saveGroupPreference(QString groupId, GroupPreference preference) override {
    auto& call = groupSaves.emplace_back();
    call.id = std::move(groupId);
    call.group = preference;
    auto done = call.done;
    co_await done->future();
  }
  void setSession(std::optional<UserSession> session) override { sessions.push_back(session); }
  void dispose() override { ++disposals; }
  bool configured() const override { return isConfigured; }

  // Fails every call still waiting, and those that the failures start, so that no task is left
  // suspended when a test ends.
  void failAll() {
    for (int round = 0; round < 10; ++round) {
      bool any = false;
      auto failPending = [&any](auto& calls) {
        for (auto& call : calls) {
          if (call.pending()) {
            any = true;
            call.fail(QStringLiteral("The test is over."));
          }
        }
      };
      failPending(pages);
      failPending(preferenceLoads);
      failPending(companyLoads);
      failPending(countLoads);
      failPending(metadataLoads);
      failPending(lookups);
      failPending(contactSaves);
      failPending(companySaves);
      failPending(groupSaves);
      if (!any) return;
    }
  }

  // Calls in the order made; a deque, so that references stay valid while calls are added.
  std::deque<PageCall> pages;
  std::deque<PreferencesCall> preferenceLoads;
  std::deque<PendingCall<QMap<QString, ContactPreference>>> companyLoads;
  std::deque<PendingCall<CloudContactCounts>> countLoads;
  std::deque<PendingCall<CloudDirectoryMetadata>> metadataLoads;
  std::deque<LookupCall> lookups;
  std::deque<SaveCall> contactSaves;
  std::deque<SaveCall> companySaves;
  std::deque<SaveCall> groupSaves;
  std::vector<std::optional<UserSession>> sessions;
  int disposals = 0;
  bool isConfigured = true;
  // When set, page and metadata calls are answered at once.
  std::function<CloudContactPage(const CloudContactQuery&,
                                 const std::optional<CloudContactCursor>&)>
      answerPage;
  std::optional<CloudDirectoryMetadata> answerMetadata;
};

// A task started now; its end is looked at later.
template <typename T>
class Started {
 public:
  struct State {
    bool done = false;
    std::optional<::quillmarsh::detail::StoredValue<T>> value;
    std::optional<QString> error;
  };

  explicit Started(QCoro::Task<T> task) { detach(fill(std::move(task), state_)); }

  bool done() const { return state_->done; }
  bool succeeded() const { return state_->done && !state_->error; }
  // The failure's message; empty while running or after a success.
  QString error() const { return state_->error.value_or(QString()); }
  const auto& value() const { return *state_->value; }

 private:
  static QCoro::Task<> fill(QCoro::Task<T> task, std::shared_ptr<State> state) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(task);
        state->value.emplace();
      } else {
        state->value.emplace(co_await std::move(task));
      }
    } catch (const CloudContactsException& failure) {
      state->error = failure.message();
    } catch (const std::exception& failure) {
      state->error = QString::fromUtf8(failure.what());
    }
    state->done = true;
  }

  std::shared_ptr<State> state_ = std::make_shared<State>();
};

template <typename T>
Started<T> start(QCoro::Task<T> task) {
  return Started<T>(std::move(task));
}

inline UserSession sessionOf(const QString& accountId, const QString& userId) {
  UserSession session;
  session.accountId = accountId;
  session.userId = userId;
  return session;
}

inline CloudContact contactOf(const QString& id, QStringList groupIds = {},
                              ContactPreference preference = {}) {
  CloudContact contact;
  contact.id = id;
  contact.displayName = id;
  contact.groupIds = groupIds;
  contact.directoryGroupIds = groupIds;
  contact.preference = preference;
  return contact;
}

// Contacts "<prefix>0" … "<prefix>(count - 1)".
inline QList<CloudContact> contactsOf(const QString& prefix, int count) {
  QList<CloudContact> contacts;
  for (int i = 0; i < count; ++i) contacts.append(contactOf(prefix + QString::number(i)));
  return contacts;
}

// A page whose cursor is on its last contact.
inline CloudContactPage pageOf(QList<CloudContact> contacts, bool hasMore = false) {
  CloudContactPage page{.contacts = std::move(contacts), .hasMore = hasMore, .cursor = {}};
  if (!page.contacts.isEmpty()) {
    page.cursor = CloudContactCursor{page.contacts.back().id.toLower(), page.contacts.back().id};
  }
  return page;
}

inline QStringList idsOf(const QList<CloudContact>& contacts) {
  QStringList ids;
  for (const CloudContact& contact : contacts) ids.append(contact.id);
  return ids;
}

inline CloudDirectoryMetadata metadataOf(QList<ContactGroup> groups,
                                         QMap<QString, GroupPreference> preferences = {}) {
  return {.available = true, .groups = std::move(groups), .groupPreferences = preferences};
}

// The controller over the fake client, signed in as "acc:ada", on a fake clock with a log of its
// own. Every test ends by destroying the controller first and then failing what is left, so
// that late answers meet a destroyed controller (the sanitizer tree checks that).
class CloudContactsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    controller = std::make_unique<CloudContactsController>(client, &clock, &log);
    controller->setSession(sessionOf("acc", "ada"));
  }
  void TearDown() override {
    beforeTearDown();
    controller.reset();
    client->failAll();
  }
  virtual void beforeTearDown() {}

  // The log entries of an operation, as "level: message" (the failure's text that follows the
  // message left out).
  QStringList logged(const QString& operation) {
    QStringList lines;
    for (const AppLogEntry& entry : log.entries()) {
      if (entry.operation() == operation) {
        lines.append(logSeverityName(entry.level()) + QStringLiteral(": ") +
                     entry.message().section(QStringLiteral(": "), 0, 0));
      }
    }
    return lines;
  }

  FakeClock clock;
  QTemporaryDir support;
  AppLog log{AppLogOptions{&clock, support.path()}};
  std::shared_ptr<FakeCloudContactsClient> client = std::make_shared<FakeCloudContactsClient>();
  std::unique_ptr<CloudContactsController> controller;
};

}  // namespace quillmarsh::testing
