#pragma once
// The state and the layout of the cloud contacts screen (CloudContactsScreen.qml). Without a
// search the directory is shown by groups, each heading followed by its lazily loaded list; with
// a search of two or more characters, or with the Favorites or Hidden filter, one flat list. The
// model holds the pagers it shows (one per query key), tells each whether it is on screen and
// which of its contacts are, keeps the screen's search, filter, scroll position, open groups and
// panel in the controller's view state between two lives of the screen, and refreshes what is
// visible every 60 s and on every return to the foreground.
//
//   CloudContactsScreenModel model(&cloudContacts, initialQuery,
//                                  {.clock = &clock, .lifecycle = &lifecycle});
//   model.setViewport(contentY, height, width);   // the list reports where it stands
//   // QML: CloudContactsScreen { model: theModel; onCall: ... }
//   model.dispose();                              // stores the view state, releases the pagers
//
// The list is one flat sequence of rows (the hidden-groups panel, headings, rows of cards,
// footers, the end space) whose heights the model computes from the geometry the screen's QML
// states (a CloudContactsGeometry it hands to `geometry`), so that it knows where every row
// stands without the view laying it out: "laid out" is "within the viewport plus its cache". The
// model shows no row before it has a geometry. Work deferred to after the frame (first loads,
// activations, visibility) runs on the next turn of the event loop and first checks that the
// model is live and the pager still the one held.
//
// Each list asks for its next page through its own "Load more contacts" button (loadMore with the
// list's key), not through QAbstractItemModel's canFetchMore/fetchMore: in group mode the rows
// hold one list per open group, so the view's end is the end of the last group's list only; and a
// list loads its next page when the person asks, never because it was scrolled to its end.

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QAbstractListModel>
#include <QList>
#include <QMetaObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QCoro/QCoroTask>

#include "core/lifetime/still_current.h"
#include "features/avatars/avatar_reference.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "core/models/keyed_list_model.h"
#include "quillmarsh/core/clock.h"

namespace quillmarsh {

class AppLifecycleSource;
class AppLog;

// CloudContactFilter as QML reads it: CloudContactFilter.Favorites.
namespace cloud_contact_filter_qml {
Q_NAMESPACE
QML_FOREIGN_NAMESPACE(quillmarsh::cloud_contact_filter_enum)
QML_NAMED_ELEMENT(CloudContactFilter)
}  // namespace cloud_contact_filter_qml

namespace cloud_screen {

// Where the list's rows stand, in pixels: the values of the screen's CloudContactsGeometry.
struct Geometry {
  // A card, and the space between two cards and between two rows of cards.
  double cardHeight = 0;
  double gap = 0;
  // The width of one column of cards with its gap (the narrowest card plus the gap).
  double columnPitch = 0;
  // How far beyond the viewport the view keeps rows laid out.
  double cacheExtent = 0;
  double headingHeight = 0;
  // A footer: each of its parts (spinner, error, empty text, Load more), and the space below.
  double footerPartHeight = 0;
  double footerPadding = 0;
  // The hidden-groups panel: its titles, margins and gap, and each group's row (one for the empty
  // text when there is none).
  double panelBaseHeight = 0;
  double panelRowHeight = 0;
  // The space after the last row.
  double endHeight = 0;

  constexpr double rowPitch() const { return cardHeight + gap; }
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// How far the list may be scrolled past a heading for the heading to still open its group.
inline constexpr double kActivationSlack = 80;
inline constexpr int kFirstLoadLimit = 3;
inline const QString kUngroupedId = QStringLiteral("__ungrouped__");

// floor((width + gap) / column pitch): as many columns as fit with every card at least as wide as
// the pitch less the gap; at least 1 (1 without a pitch).
int columnsFor(double width, const Geometry& geometry);
// The contacts of a list that the filter shows: those `visibleInGroups` admits and whose
// preference passes the filter.
QList<CloudContact> shownContacts(const CloudContactsController& controller,
                                  const QList<CloudContact>& contacts, CloudContactFilter filter);
// The first and last index of the contacts in view of a grid starting at `gridTop` with `count`
// contacts in `columns` columns, rows `geometry.rowPitch()` apart, for a viewport at `offset` of
// `height`; none when it is not visible.
struct VisibleRange {
  bool visible = false;
  int first = 0;
  int last = -1;
  friend bool operator==(const VisibleRange&, const VisibleRange&) = default;
};
VisibleRange visibleRange(double gridTop, int count, int columns, double offset, double height,
                          const Geometry& geometry);

}  // namespace cloud_screen

// The list's geometry as the screen's QML states it, one object of named values that the screen
// hands to its model and its rows draw with:
//   CloudContactsGeometry { id: geometry; cardHeight: 72; gap: 12; ... }
//   Component.onCompleted: model.geometry = geometry
//   Repeater { delegate: Card { height: geometry.cardHeight } }
class CloudContactsGeometry : public QObject {
  Q_OBJECT
  QML_ELEMENT
  Q_PROPERTY(double cardHeight MEMBER cardHeight_ NOTIFY changed)
  Q_PROPERTY(double gap MEMBER gap_ NOTIFY changed)
  Q_PROPERTY(double columnPitch MEMBER columnPitch_ NOTIFY changed)
  Q_PROPERTY(double cacheExtent MEMBER cacheExtent_ NOTIFY changed)
  Q_PROPERTY(double headingHeight MEMBER headingHeight_ NOTIFY changed)
  Q_PROPERTY(double footerPartHeight MEMBER footerPartHeight_ NOTIFY changed)
  Q_PROPERTY(double footerPadding MEMBER footerPadding_ NOTIFY changed)
  Q_PROPERTY(double panelBaseHeight MEMBER panelBaseHeight_ NOTIFY changed)
  Q_PROPERTY(double panelRowHeight MEMBER panelRowHeight_ NOTIFY changed)
  Q_PROPERTY(double endHeight MEMBER endHeight_ NOTIFY changed)

 public:
  explicit CloudContactsGeometry(QObject* parent = nullptr);
  // Every value at once (for C++ that stands in for the screen).
  explicit CloudContactsGeometry(const cloud_screen::Geometry& values, QObject* parent = nullptr);

  cloud_screen::Geometry values() const;

 Q_SIGNALS:
  // Any value changed.
  void changed();

 private:
  double cardHeight_ = 0;
  double gap_ = 0;
  double columnPitch_ = 0;
  double cacheExtent_ = 0;
  double headingHeight_ = 0;
  double footerPartHeight_ = 0;
  double footerPadding_ = 0;
  double panelBaseHeight_ = 0;
  double panelRowHeight_ = 0;
  double endHeight_ = 0;
};

// One contact's card in a row of cards (role "cards"), read by name in QML: card.name,
// card.phones, card.avatar (undefined without a photo).
struct CloudContactCard {
  Q_GADGET
  QML_VALUE_TYPE(cloudContactCard)
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(QString initials MEMBER initials)
  Q_PROPERTY(QString number MEMBER number)
  Q_PROPERTY(QString details MEMBER details)
  Q_PROPERTY(QString tooltip MEMBER tooltip)
  Q_PROPERTY(QStringList phones MEMBER phones)
  Q_PROPERTY(bool favorite MEMBER favorite)
  Q_PROPERTY(bool hidden MEMBER hidden)
  Q_PROPERTY(bool saving MEMBER saving)
  Q_PROPERTY(QString favoriteLabel MEMBER favoriteLabel)
  Q_PROPERTY(QString hideLabel MEMBER hideLabel)
  Q_PROPERTY(QString callLabel MEMBER callLabel)
  Q_PROPERTY(QString menuLabel MEMBER menuLabel)
  Q_PROPERTY(QVariant avatar READ avatarValue)

 public:
  QString id;
  QString name;
  QString initials;
  // The first number, the details after it, and the tooltip's lines.
  QString number;
  QString details;
  QString tooltip;
  QStringList phones;
  bool favorite = false;
  bool hidden = false;
  bool saving = false;
  QString favoriteLabel;
  QString hideLabel;
  QString callLabel;
  QString menuLabel;
  std::optional<AvatarReference> avatar;

  // The photo reference, or an invalid QVariant for none.
  QVariant avatarValue() const;
  friend bool operator==(const CloudContactCard&, const CloudContactCard&) = default;
};

// One group of the hidden-groups panel (role "hiddenGroups"): group.id, group.name, group.saving.
struct CloudHiddenGroup {
  Q_GADGET
  QML_VALUE_TYPE(cloudHiddenGroup)
  Q_PROPERTY(QString id MEMBER id)
  Q_PROPERTY(QString name MEMBER name)
  Q_PROPERTY(bool saving MEMBER saving)

 public:
  QString id;
  QString name;
  // Its Unhide is saving.
  bool saving = false;
  friend bool operator==(const CloudHiddenGroup&, const CloudHiddenGroup&) = default;
};

struct CloudContactsScreenOptions {
  // The system clock when null.
  Clock* clock = nullptr;
  // When null, the model makes its own, over the GUI application.
  AppLifecycleSource* lifecycle = nullptr;
  // AppLog::instance() when null.
  AppLog* log = nullptr;
};

// The messages above the cloud list, one row each, keyed by what they report: roles "text" and
// "retry" (a CloudContactsScreenModel::Retry).
class CloudContactMessageList : public KeyedMergeListModel {
  Q_OBJECT
  QML_ANONYMOUS

 public:
  struct Message {
    QString key;
    QString text;
    int retry = 0;
    friend bool operator==(const Message&, const Message&) = default;
  };
  enum Role { TextRole = Qt::UserRole + 1, RetryRole };

  using KeyedMergeListModel::KeyedMergeListModel;
  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  void setMessages(QList<Message> messages);
  const QList<Message>& messages() const { return messages_; }

 private:
  QList<Message> messages_;
};

class CloudContactsScreenModel : public KeyedMergeListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("The contacts section makes the cloud contacts screen's model")
  // What the person chose to see, and whether it shows by groups.
  Q_PROPERTY(QString searchText READ searchText NOTIFY searchChanged)
  Q_PROPERTY(quillmarsh::cloud_contact_filter_enum::CloudContactFilter filter READ filter NOTIFY
                 searchChanged)
  Q_PROPERTY(bool groupMode READ groupMode NOTIFY searchChanged)
  // The directory's figures: the total and the hidden groups.
  Q_PROPERTY(QString countText READ countText NOTIFY directoryFiguresChanged)
  Q_PROPERTY(QString hiddenGroupsLabel READ hiddenGroupsLabel NOTIFY directoryFiguresChanged)
  Q_PROPERTY(bool showingHiddenGroups READ showingHiddenGroups NOTIFY showingHiddenGroupsChanged)
  // The messages above the list.
  Q_PROPERTY(quillmarsh::CloudContactMessageList* messages READ messageList CONSTANT)
  // The header's refresh action exists (metadata is not loading), and a refresh runs.
  Q_PROPERTY(bool refreshAvailable READ refreshAvailable NOTIFY refreshChanged)
  Q_PROPERTY(bool refreshing READ refreshing NOTIFY refreshChanged)
  Q_PROPERTY(int columns READ columns NOTIFY columnsChanged)
  Q_PROPERTY(double scrollOffset READ scrollOffset NOTIFY scrollOffsetChanged)
  // The list's geometry, from the screen (null until it gives one; the model then shows no row).
  Q_PROPERTY(quillmarsh::CloudContactsGeometry* geometry READ geometry WRITE setGeometry NOTIFY
                 geometryChanged)

 public:
  // One role per field a row's view reads; a field another kind of row has not reads as empty.
  enum Role {
    KindRole = Qt::UserRole + 1,
    KeyRole,
    RowHeightRole,
    // A heading's group.
    GroupIdRole,
    NameRole,
    DescriptionRole,
    CountRole,
    CollapsedRole,
    SavingRole,
    HideableRole,
    // The list of a row of cards or of a footer, and the cards (a list of cloudContactCard).
    QueryKeyRole,
    CardsRole,
    ColumnsRole,
    // A footer's parts.
    LoadingRole,
    ErrorRole,
    EmptyRole,
    LoadMoreRole,
    LoadMoreEnabledRole,
    // The hidden-groups panel's groups (a list of cloudHiddenGroup).
    HiddenGroupsRole
  };
  // What a row is (role "kind").
  enum RowKind { Panel, Heading, Cards, Footer, End };
  Q_ENUM(RowKind)
  // What a message's Retry does (role "retry" of `messages`).
  enum Retry { NoRetry, RetryRefresh, RetryCounts };
  Q_ENUM(Retry)

  CloudContactsScreenModel(CloudContactsController* controller, QString initialQuery,
                           CloudContactsScreenOptions options = {}, QObject* parent = nullptr);
  ~CloudContactsScreenModel() override;

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;

  // ---- what the screen does
  // Every edit of the search field (the debounce starts again).
  Q_INVOKABLE void setSearchText(const QString& text);
  Q_INVOKABLE void setFilter(int filter);
  Q_INVOKABLE void toggleHiddenGroups();
  // The header's refresh and the Retry of the metadata, preference and preparing messages.
  Q_INVOKABLE void refresh();
  Q_INVOKABLE void retryCounts();
  Q_INVOKABLE void toggleGroupCollapsed(const QString& groupId);
  Q_INVOKABLE void hideGroup(const QString& groupId);
  Q_INVOKABLE void unhideGroup(const QString& groupId);
  Q_INVOKABLE void toggleFavorite(const QString& contactId);
  Q_INVOKABLE void toggleHidden(const QString& contactId);
  Q_INVOKABLE void loadMore(const QString& queryKey);
  Q_INVOKABLE void retryList(const QString& queryKey);
  // Where the list stands: the scroll offset from the top of its content, the viewport's height
  // and the list's width.
  Q_INVOKABLE void setViewport(double offset, double height, double width);
  // The view's scroll position alone (every scroll).
  Q_INVOKABLE void setScrollOffset(double offset);
  // The geometry the rows are placed with; its later changes lay the rows out again. The model
  // keeps the last values when the object goes.
  void setGeometry(CloudContactsGeometry* geometry);
  // Stores the view state, releases every pager; once.
  Q_INVOKABLE void dispose();

  // ---- what tests and the section read
  CloudContactsController* controller() const { return controller_; }
  const QString& searchText() const { return searchText_; }
  const QString& query() const { return query_; }
  CloudContactFilter filter() const { return filter_; }
  int filterIndex() const { return int(filter_); }
  bool groupMode() const;
  bool showingHiddenGroups() const { return showHiddenGroups_; }
  const QSet<QString>& openGroups() const { return openGroups_; }
  double scrollOffset() const { return scrollOffset_; }
  QString countText() const;
  QString hiddenGroupsLabel() const;
  // The messages as they stand now (the list model follows them after every change).
  QList<CloudContactMessageList::Message> messages() const;
  CloudContactMessageList* messageList() const { return messageList_.get(); }
  const std::optional<QString>& saveMessage() const { return saveMessage_; }
  bool refreshAvailable() const;
  bool refreshing() const { return refreshing_; }
  int columns() const;
  CloudContactsGeometry* geometry() const { return geometrySource_; }
  bool disposed() const { return disposed_; }
  // The pagers held, by query key.
  const std::map<QString, std::shared_ptr<CloudContactPager>>& pagers() const { return pagers_; }
  std::shared_ptr<CloudContactPager> pager(const QString& queryKey) const;
  // The visible groups, "Ungrouped" last, and the hidden ones.
  QList<ContactGroup> groups() const;
  QList<ContactGroup> hiddenGroups() const;
  // The key of a group's list, and of the flat list.
  static QString groupKey(const QString& groupId);
  QString listKey() const;
  // The row kinds in order ("panel", "heading", "cards", "footer", "end"), and the top of a row.
  QStringList rowKinds() const;
  double rowTop(int row) const;
  double contentHeight() const;
  // The awaitable visible refresh.
  QCoro::Task<> refreshVisibleNow(bool force = false, bool resumed = false);

 Q_SIGNALS:
  void searchChanged();
  void directoryFiguresChanged();
  void showingHiddenGroupsChanged();
  void refreshChanged();
  void columnsChanged();
  void scrollOffsetChanged();
  void geometryChanged();
  // The list jumps to this offset (0: the top).
  void scrollRequested(double offset);

 private:
  struct Row {
    RowKind kind = End;
    QString key{};
    double height = 0;
    // A heading: its group, the texts and state of its header.
    QString groupId{};
    QString name{};
    QString description{};
    QString count{};
    bool collapsed = false;
    bool saving = false;
    bool hideable = false;
    // A row of cards and a footer: the list's key; the cards across `columns`.
    QString queryKey{};
    QList<CloudContactCard> cards{};
    int columns = 0;
    // A footer: what it shows ("" and false for a part it does not show).
    bool loading = false;
    QString error{};
    QString empty{};
    bool loadMore = false;
    bool loadMoreEnabled = false;
    // The panel: the hidden groups.
    QList<CloudHiddenGroup> hiddenGroups{};
    friend bool operator==(const Row&, const Row&) = default;
  };
  // What QML reads outside the rows, as it stood at the last announcement.
  struct Shown {
    QString searchText;
    CloudContactFilter filter = CloudContactFilter::all;
    bool groupMode = false;
    QString countText;
    QString hiddenGroupsLabel;
    bool showingHiddenGroups = false;
    bool refreshAvailable = false;
    bool refreshing = false;
    int columns = 1;
    double scrollOffset = 0;
  };

  Shown shownNow() const;
  // Brings the messages up to date and emits the groups that changed.
  void announce();

  void afterFrame(std::function<void()> step);
  void loadAfterBuild();
  void reconcile();
  // Takes the key by value, because callers pass keys of the map it erases from.
  void dropPager(QString key);
  void dropAllPagers();
  void holdPager(const CloudContactQuery& query);
  void directoryChanged();
  void lifecycleChanged();
  void startRefreshTimer();
  void searchTimerFired();
  void scheduleRebuild();
  void rebuild();
  void layoutPass();
  void activateGroup(const QString& groupId);
  void save(std::function<QCoro::Task<>()> operation);
  void appendList(QList<Row>& rows, const QString& key);
  CloudContactCard cardOf(const CloudContact& contact) const;
  void takeGeometry();
  void runDetached(QCoro::Task<> task, const char* operation);
  std::optional<CloudContact> contactById(const QString& id) const;

  QPointer<CloudContactsController> controller_;
  Clock& clock_;
  AppLog& log_;
  AppLifecycleSource* lifecycle_ = nullptr;
  std::unique_ptr<AppLifecycleSource> ownLifecycle_;
  QMetaObject::Connection lifecycleConnection_;
  QMetaObject::Connection controllerConnection_;

  QString searchText_;
  QString query_;
  CloudContactFilter filter_ = CloudContactFilter::all;
  double scrollOffset_ = 0;
  double viewportHeight_ = 0;
  double width_ = 0;
  QPointer<CloudContactsGeometry> geometrySource_;
  QMetaObject::Connection geometryConnection_;
  QMetaObject::Connection geometryGoneConnection_;
  std::optional<cloud_screen::Geometry> geometry_;
  QSet<QString> openGroups_;
  QSet<QString> activating_;
  std::map<QString, std::shared_ptr<CloudContactPager>> pagers_;
  std::map<QString, QMetaObject::Connection> pagerConnections_;
  Timer searchTimer_;
  Timer refreshTimer_;
  std::optional<QString> saveMessage_;
  bool showHiddenGroups_ = false;
  bool refreshing_ = false;
  std::optional<QString> sessionKey_;
  // Set at the end of dispose(): besides making it run once, it refuses the calls, timers and
  // deferred steps that come later, before any ticket is taken, and disposed() reports it.
  bool disposed_ = false;
  bool rebuildQueued_ = false;
  QList<Row> rows_;
  std::unique_ptr<CloudContactMessageList> messageList_ = std::make_unique<CloudContactMessageList>();
  Shown shown_;
  // Loads and saves that resume after a wait ask a ticket of it. A plain ticket answers no once
  // the model is destroyed: a refresh that ends after dispose() still clears its flag and
  // reports its failure. A serving ticket also answers no once it is disposed: the loads after
  // the build and a failed save's message stop there. dispose() ends the serving life, the
  // destructor both.
  DisposableLifetime lifetime_;
};

}  // namespace quillmarsh
