#pragma once
// The state and actions of the contacts section (ContactsScreen.qml): two sources, the
// account's company directory and the cloud directory (whose screen model it makes while that
// source is shown). For the company directory: the search by name or extension, the filters with
// their counts, one preference save per contact shared by its two toggles, and the refreshes of
// the company preferences (after the first frame, every 60 s while the application is in the
// foreground and the company source is shown, on every resume, on a switch to the company source,
// on Retry, and after the cloud controller was replaced).
//
//   // QML: ContactsScreenModel { session: sessionController; initialCloudQuery: query }
//   // tests: ContactsScreenModel model; model.setInputs({.contacts = ..., .cloudContacts = ...});
//   //        model.start();
//
// The model does no network or storage work: the toggles are the session controller's, the
// preference loads the cloud contacts controller's.

#include <functional>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QQmlParserStatus>
#include <QSet>
#include <QString>
#include <QVariantList>

#include <QCoro/QCoroTask>

#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/contacts/presentation/cloud_contacts_screen_model.h"
#include "core/lifetime/still_current.h"
#include "core/models/keyed_list_model.h"
#include "features/softphone/domain/softphone_models.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLifecycleSource;
class AppLog;
class SessionController;

// A meta-enumeration in a namespace of its own, its values repeated under the capitalised names
// QML reads (ContactFilter.Favorites).
namespace contact_filter_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(ContactFilter)
enum class ContactFilter {
  all,
  favorites,
  hidden,
  All = all,
  Favorites = favorites,
  Hidden = hidden
};
Q_ENUM_NS(ContactFilter)
}  // namespace contact_filter_enum
using contact_filter_enum::ContactFilter;

namespace detail {
bool passesContactFilter(const Contact& contact, ContactFilter filter);
// The search text lower-cased and trimmed; the name lower-cased, the extension as it is.
QList<Contact> visibleCompanyContacts(const QList<Contact>& contacts, const QString& search,
                                      ContactFilter filter);
// The contacts of the whole list that pass the filter, whatever the search.
int companyCountFor(const QList<Contact>& contacts, ContactFilter filter);
// "EXT " and the extension, or the extension alone when it begins with "+".
QString extensionText(const QString& extension);
}  // namespace detail

// The company directory's visible contacts as the grid reads them: one role, "contact", holding
// the card's values. Rows are keyed by the contact's id: a search or a filter removes and inserts
// rows, a changed mark or presence changes its row in place, so that the grid keeps its position.
class CompanyContactList : public KeyedMergeListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  using KeyedMergeListModel::KeyedMergeListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void setRows(const QVariantList& rows);
  const QVariantList& rows() const { return rows_; }

 private:
  QVariantList rows_;
};

struct ContactsScreenInputs {
  QList<Contact> contacts{};
  CloudContactsController* cloudContacts = nullptr;
  std::optional<QString> initialCloudQuery{};
  std::function<QCoro::Task<>(QString)> onToggleFavorite{};
  std::function<QCoro::Task<>(QString)> onToggleHidden{};
};

struct ContactsScreenOptions {
  Clock* clock = nullptr;
  AppLifecycleSource* lifecycle = nullptr;
  AppLog* log = nullptr;
};

class ContactsScreenModel : public QObject, public QQmlParserStatus {
  Q_OBJECT
  Q_INTERFACES(QQmlParserStatus)
  QML_ELEMENT
  // The SessionController: its contacts, toggles and cloud contacts controller.
  Q_PROPERTY(QObject* session READ sessionObject WRITE setSessionObject NOTIFY inputsChanged)
  Q_PROPERTY(QString initialCloudQuery READ initialCloudQueryText WRITE setInitialCloudQuery NOTIFY
                 inputsChanged)
  // The source shown, and the cloud screen's model while the cloud source is.
  Q_PROPERTY(bool cloudSource READ cloudSource NOTIFY sourceChanged)
  Q_PROPERTY(quillmarsh::CloudContactsScreenModel* cloud READ cloud NOTIFY sourceChanged)
  // What the person chose to see.
  Q_PROPERTY(QString searchText READ searchText NOTIFY searchChanged)
  Q_PROPERTY(
      quillmarsh::contact_filter_enum::ContactFilter filter READ filter NOTIFY searchChanged)
  // [all, favorites, hidden]
  Q_PROPERTY(QVariantList counts READ countList NOTIFY countsChanged)
  // The company directory's visible contacts as a list model for the grid.
  Q_PROPERTY(quillmarsh::CompanyContactList* contactList READ contactList CONSTANT)
  // The controller's preference loads.
  Q_PROPERTY(QString preferencesError READ preferencesError NOTIFY preferencesChanged)
  Q_PROPERTY(bool syncing READ syncing NOTIFY preferencesChanged)
  Q_PROPERTY(QString saveMessage READ saveMessageText NOTIFY saveMessageChanged)

 public:
  static constexpr auto kSaveFailed = "Could not save your contact preference. Please retry.";

  explicit ContactsScreenModel(ContactsScreenOptions options = {}, QObject* parent = nullptr);
  ~ContactsScreenModel() override;

  // Direct inputs (tests); a new cloud controller moves the listener, clears the save message,
  // restarts the timer and refreshes after the next frame.
  void setInputs(ContactsScreenInputs inputs);
  void setContacts(QList<Contact> contacts);
  // Starts the model once: listens to the lifecycle and to the controller's notifications, starts
  // the refresh timer, refreshes after the first frame, and makes the cloud screen's model when
  // the cloud source is shown.
  void start();

  bool cloudSource() const { return cloudSource_; }
  CloudContactsScreenModel* cloud() const { return cloud_.get(); }
  const QString& searchText() const { return searchText_; }
  ContactFilter filter() const { return filter_; }
  int filterIndex() const { return int(filter_); }
  QList<Contact> visibleContacts() const;
  int countFor(ContactFilter filter) const;
  const QSet<QString>& savingIds() const { return saving_; }
  const std::optional<QString>& saveMessage() const { return saveMessage_; }
  CloudContactsController* cloudContacts() const { return inputs_.cloudContacts; }
  CompanyContactList* contactList() const { return contactList_.get(); }
  // [{id, name, initials, extension, extensionText, presence ("success", "danger", ""),
  //   favorite, hidden, saving}]: the grid's rows.
  QVariantList visibleContactList() const;

  Q_INVOKABLE void setSource(bool cloud);
  Q_INVOKABLE void setSearchText(const QString& text);
  Q_INVOKABLE void setFilter(int filter);
  Q_INVOKABLE void toggleFavorite(const QString& contactId);
  Q_INVOKABLE void toggleHidden(const QString& contactId);
  // Reloads the company preferences, forced (the Retry beside the controller's preference error).
  Q_INVOKABLE void retryPreferences();
  Q_INVOKABLE void dispose();

  // The awaitable save.
  QCoro::Task<> savePreference(QString contactId, std::function<QCoro::Task<>(QString)> toggle);

  void classBegin() override {}
  void componentComplete() override;

 Q_SIGNALS:
  void inputsChanged();
  void sourceChanged();
  void searchChanged();
  void countsChanged();
  void preferencesChanged();
  void saveMessageChanged();

 private:
  QObject* sessionObject() const;
  void setSessionObject(QObject* session);
  QString initialCloudQueryText() const { return inputs_.initialCloudQuery.value_or(QString()); }
  void setInitialCloudQuery(const QString& query);
  QVariantList countList() const;
  QString preferencesError() const;
  QString saveMessageText() const { return saveMessage_.value_or(QString()); }
  bool syncing() const;

  void refreshPreferences(bool force = false);
  void startRefresh();
  void lifecycleChanged();
  void listen();
  void afterFrame(std::function<void()> step);
  void makeCloud();
  void dropCloud();

  // What QML reads, as it stood at the last announcement.
  struct Shown {
    bool cloudSource = false;
    CloudContactsScreenModel* cloud = nullptr;
    QString searchText;
    ContactFilter filter = ContactFilter::all;
    QVariantList counts;
    QString preferencesError;
    bool syncing = false;
    std::optional<QString> saveMessage;
  };
  Shown shownNow() const;
  // Before start-up: the source is the cloud when a query was handed over.
  void followHandedOverQuery();
  // Brings the grid's rows up to date and emits the groups that changed.
  void announce();

  ContactsScreenOptions options_;
  std::unique_ptr<CompanyContactList> contactList_ = std::make_unique<CompanyContactList>();
  Clock& clock_;
  AppLog& log_;
  AppLifecycleSource* lifecycle_ = nullptr;
  std::unique_ptr<AppLifecycleSource> ownLifecycle_;
  QPointer<SessionController> session_;
  ContactsScreenInputs inputs_;
  QString searchText_;
  ContactFilter filter_ = ContactFilter::all;
  bool cloudSource_ = false;
  bool started_ = false;
  bool disposed_ = false;
  // Ended by dispose(): a wait that comes back afterwards changes nothing.
  Lifetime lifetime_;
  Timer refreshTimer_;
  QSet<QString> saving_;
  std::optional<QString> saveMessage_;
  std::unique_ptr<CloudContactsScreenModel, void (*)(CloudContactsScreenModel*)> cloud_{
      nullptr, [](CloudContactsScreenModel* model) {
        model->dispose();
        model->deleteLater();
      }};
  QMetaObject::Connection lifecycleConnection_;
  QMetaObject::Connection controllerConnection_;
  QMetaObject::Connection sessionConnection_;
  Shown shown_;
};

}  // namespace quillmarsh
