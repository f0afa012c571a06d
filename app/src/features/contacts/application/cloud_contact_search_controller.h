#pragma once
// The idle dialer's short, debounced list of cloud contacts that match what the user types.
//
//   CloudContactSearchController search(&cloudContacts);
//   search.search("ada lo");     // the cached first page at once; a request after 250 ms quiet
//   search.contacts();           // at most four, those the user's group preferences let show
//   search.retry();              // after "Cloud search unavailable. Please retry."
//
// It asks the cloud contacts controller for the first page of the filter `all` with the text as
// search, so its requests are shared with the rest of the directory. Every keystroke that changes
// the normalised text starts over: older loads change nothing. A sign-out or another user clears
// the search; a full directory refresh reruns it, forced.

#include <cstdint>
#include <optional>

#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <QCoro/QCoroTask>

#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/domain/cloud_contacts.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLog;

class CloudContactSearchController : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool enabled READ enabled NOTIFY changed)
  Q_PROPERTY(bool hasMore READ hasMore NOTIFY changed)
  Q_PROPERTY(bool complete READ complete NOTIFY changed)
  Q_PROPERTY(QString query READ query NOTIFY changed)
  Q_PROPERTY(bool loading READ loading NOTIFY changed)
  Q_PROPERTY(QString error READ errorText NOTIFY changed)
  Q_PROPERTY(int count READ count NOTIFY changed)

 public:
  static constexpr auto kDebounce = std::chrono::milliseconds(250);
  static constexpr qsizetype kMinimumLength = 2;
  static constexpr qsizetype kShown = 4;

  // A null clock or log means the controller's.
  explicit CloudContactSearchController(CloudContactsController* controller, Clock* clock = nullptr,
                                        AppLog* log = nullptr, QObject* parent = nullptr);
  ~CloudContactSearchController() override;

  void search(const QString& text, bool force = false);
  void retry() { search(query_, true); }
  void dispose();

  // Signed in and at least two characters typed.
  bool enabled() const;
  // The first four results that the group preferences let show.
  QList<CloudContact> contacts() const;
  bool hasMore() const;
  bool complete() const { return !loading_ && !error_ && !hasMore(); }
  const QString& query() const { return query_; }
  bool loading() const { return loading_; }
  const std::optional<QString>& error() const { return error_; }
  QString errorText() const { return error_.value_or(QString()); }
  int count() const { return int(contacts().size()); }
  bool disposed() const { return disposed_; }

 Q_SIGNALS:
  void changed();

 private:
  void notify();
  void directoryChanged();
  bool metadataReady() const;
  QCoro::Task<> load(Lifetime::Ticket wanted, bool force);
  CloudContactQuery currentQuery() const { return {.groupId = {}, .searchText = query_}; }

  QPointer<CloudContactsController> controller_;
  Clock& clock_;
  AppLog& log_;
  Timer debounce_;
  std::int64_t generation_ = 0;
  bool disposed_ = false;
  std::optional<QString> sessionKey_;
  std::int64_t revision_ = 0;
  QString query_;
  QList<CloudContact> results_;
  bool pageHasMore_ = false;
  bool loading_ = false;
  std::optional<QString> error_;
  QMetaObject::Connection listening_;
  // A load's ticket holds the search generation; dispose() ends it, so a load that resumes after
  // a newer search, dispose() or destruction writes nothing.
  Lifetime lifetime_;
};

}  // namespace quillmarsh
