#pragma once
// The idle dialer's rules and state, apart from its QML: the text forms a typed dial text is
// compared in, the ranked matches from the company directory, the cloud directory and the call
// history, the formatter that strips a number's punctuation as it is typed, the keyboard and the
// dial pad's editing, and when a submit places a call and to whom. `DialerModel` holds one
// dialer's text, open state, selection and cloud search; the field in QML only lays it out and
// hands it every edit.
//
//   DialerModel model;
//   model.setController(&calls);
//   model.setContacts(directory);
//   model.setText("desk");
//   model.moveSelection(+1);            // the first callable match, the matches open
//   model.submit();                     // callRequested("Desk One", "201", "DO")
//
// Everything runs on the event loop; nothing is cached between changes: every change recomputes
// the matches by one pass over the directory and the history.

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QList>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QVariant>

#include "features/avatars/avatar_reference.h"
#include "features/contacts/domain/cloud_contacts.h"
#include "features/softphone/domain/softphone_models.h"
#include "core/models/keyed_row_model.h"

namespace quillmarsh {

class CallController;
class CloudContactsController;
class CloudContactSearchController;
class SessionController;

// A meta-enumeration in a namespace of its own, its values repeated under the capitalised names
// QML reads (DesktopDialerPresentation.Keypad).
namespace desktop_dialer_presentation_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(DesktopDialerPresentation)
enum class DesktopDialerPresentation { keypad, header, Keypad = keypad, Header = header };
Q_ENUM_NS(DesktopDialerPresentation)
}  // namespace desktop_dialer_presentation_enum
using desktop_dialer_presentation_enum::DesktopDialerPresentation;

// ---- text forms

// Trimmed, every run of white space one blank, lower-cased.
QString dialerSearchText(const QString& text);
// Any character other than the digits, "+", "*", "#", white space, "(", ")", "." and "-".
bool dialerIsName(const QString& text);
// Only the digits, "+", "*" and "#", with at most one "+", in front, where one stood.
QString dialerSanitize(const QString& text);
// The sanitised form without its leading "+".
QString dialerNumberKey(const QString& text);
// The number a text dials: empty for a name or a text without a digit, "*" or "#".
QString dialerDestination(const QString& text);

// ---- matches

struct DialerMatch {
  QString key;
  QString name;
  QString number;
  QString initials;
  QString detail;
  QString time;
  std::optional<AvatarReference> avatar;
  bool isCloud = false;
  bool isHistory = false;

  static DialerMatch local(const Contact& contact);
  static DialerMatch cloud(const CloudContact& contact);
  static DialerMatch history(const RecentCall& call);
  bool callable() const { return !number.trimmed().isEmpty(); }
  bool operator==(const DialerMatch&) const = default;
};

// A match as the list shows it: the match and whether it is the selected one.
struct DialerMatchRow {
  DialerMatch match{};
  bool selected = false;
  bool operator==(const DialerMatchRow&) const = default;
};

// The directory contacts that match, best first (exact, then a name that starts with the query,
// then the rest; by name within a rank). None for a blank query; hidden contacts never.
QList<DialerMatch> dialerLocalMatches(const QString& text, const QList<Contact>& contacts);
// The local matches, then the cloud contacts as given, then the first five matching history
// entries in history order. Duplicates stay.
QList<DialerMatch> dialerMatches(const QString& text, const QList<Contact>& contacts,
                                 const QList<CloudContact>& cloud,
                                 const QList<RecentCall>& recentCalls);

// ---- editing

struct DialerEdit {
  QString text;
  int selectionBase = -1;
  int selectionExtent = -1;
  bool operator==(const DialerEdit&) const = default;
};
// What a user's edit leaves in the field: a number (not a name, no composition under way)
// sanitised with the selection's ends mapped onto the sanitised text; anything else unchanged.
DialerEdit dialerFormat(const DialerEdit& edit, bool composing);
// A dial pad key: the symbol replaces the selection, or goes at the end without a valid one; a
// name is cleared first. The selection is collapsed after the symbol.
DialerEdit dialerInsert(const QString& text, int selectionStart, int selectionEnd,
                        const QString& symbol);
// The backspace: a selection goes whole, else the grapheme before the cursor (the end without a
// valid selection); none when nothing would change.
std::optional<DialerEdit> dialerBackspace(const QString& text, int selectionStart,
                                          int selectionEnd);
// The first grapheme of a text.
QString dialerFirstGrapheme(const QString& text);

inline constexpr int kDialerMatchHeight = 56;
inline constexpr int kDialerListMinHeight = 56;
inline constexpr int kDialerListMaxHeight = 280;
// Where a list at `contentY` showing `visibleHeight` of `contentHeight` scrolls so that entry
// `index` (56 pixels each) is in view.
double dialerScrollTarget(int index, double contentY, double visibleHeight, double contentHeight);
// The list's height for `count` matches.
int dialerListHeight(int count);

class DialerModel : public QObject {
  Q_OBJECT
  QML_ELEMENT

  // ---- inputs
  Q_PROPERTY(
      QObject* controller READ controllerObject WRITE setControllerObject NOTIFY inputsChanged)
  // The SessionController: feeds the directory, the history and the cloud directory.
  Q_PROPERTY(QObject* sessionController READ sessionControllerObject WRITE
                 setSessionControllerObject NOTIFY inputsChanged)
  Q_PROPERTY(quillmarsh::desktop_dialer_presentation_enum::DesktopDialerPresentation presentation
                 READ presentation WRITE setPresentation NOTIFY inputsChanged)
  Q_PROPERTY(QString prefix READ prefix NOTIFY inputsChanged)

  // ---- the field
  Q_PROPERTY(QString text READ text WRITE setText NOTIFY textChanged)
  // An input-method composition is under way in the field.
  Q_PROPERTY(bool composing READ composing WRITE setComposing NOTIFY textChanged)
  Q_PROPERTY(QString destination READ destination NOTIFY textChanged)
  // What the call button reads: the destination. A typed name has none, and the button then
  // asks for a number rather than offering a call it cannot place.
  Q_PROPERTY(QString callLabel READ callLabel NOTIFY textChanged)
  Q_PROPERTY(bool callExists READ callExists NOTIFY callExistsChanged)

  // ---- the matches
  // The ranked matches as rows, by key: key, name, number, initials, numberLine, detailLine,
  // avatar, userId, isCloud, isHistory, callable, selected.
  Q_PROPERTY(QAbstractItemModel* matches READ matchRows CONSTANT)
  Q_PROPERTY(int matchCount READ matchCount NOTIFY resultsChanged)
  Q_PROPERTY(bool resultsOpen READ resultsOpen NOTIFY resultsChanged)
  Q_PROPERTY(bool resultsVisible READ resultsVisible NOTIFY resultsChanged)
  Q_PROPERTY(QString selectedKey READ selectedKeyText NOTIFY resultsChanged)
  Q_PROPERTY(QString heading READ heading NOTIFY resultsChanged)
  // The cloud directory's search.
  Q_PROPERTY(bool cloudEnabled READ cloudEnabled NOTIFY cloudChanged)
  Q_PROPERTY(bool cloudLoading READ cloudLoading NOTIFY cloudChanged)
  Q_PROPERTY(QString cloudError READ cloudError NOTIFY cloudChanged)
  // The directory as the dial pad's transfer picker reads it (contactsForQml).
  Q_PROPERTY(QVariantList pickerContacts READ pickerContacts NOTIFY pickerContactsChanged)

 public:
  explicit DialerModel(QObject* parent = nullptr);
  ~DialerModel() override;

  // ---- inputs (C++)
  CallController* controller() const;
  void setController(CallController* controller);
  void setContacts(QList<Contact> contacts);
  void setRecentCalls(QList<RecentCall> recentCalls);
  // A different directory object: the old search goes, with the text, selection and open state.
  void setCloudContacts(CloudContactsController* cloudContacts);
  void setSessionController(SessionController* session);
  DesktopDialerPresentation presentation() const { return presentation_; }
  void setPresentation(DesktopDialerPresentation presentation);

  const QString& text() const { return text_; }
  void setText(const QString& text);
  bool composing() const { return composing_; }
  void setComposing(bool composing);
  QString destination() const { return dialerDestination(text_); }
  QString callLabel() const;
  bool callExists() const;

  QList<DialerMatch> matches() const;
  // The rows of `matches` (the list QML shows).
  KeyedRowModel<DialerMatchRow>* matchRows() const { return matchRows_; }
  bool resultsOpen() const { return resultsOpen_; }
  bool resultsVisible() const;
  const std::optional<QString>& selectedKey() const { return selectedKey_; }
  QString heading() const;
  CloudContactSearchController* cloudSearch() const { return cloudSearch_; }
  bool cloudEnabled() const;
  bool cloudLoading() const;
  QString cloudError() const;

  // ---- what the field, the pad and the panel call

  // The formatter over a user's edit: {text, selectionBase, selectionExtent}.
  Q_INVOKABLE QVariantMap format(const QString& text, int selectionBase, int selectionExtent,
                                 bool composing) const;
  // Down (+1) and Up (-1): the position of the chosen entry among all matches, -1 for none.
  Q_INVOKABLE int moveSelection(int delta);
  Q_INVOKABLE void submit();
  Q_INVOKABLE void dialNumber();
  Q_INVOKABLE void callMatch(const QString& key);
  // The dial pad's key and backspace: the cursor afterwards, -1 when nothing changed.
  Q_INVOKABLE int appendDigit(const QString& symbol, int selectionStart, int selectionEnd);
  Q_INVOKABLE int backspace(int selectionStart, int selectionEnd);
  Q_INVOKABLE void clearQuery();
  Q_INVOKABLE void dismissResults(bool unfocus = false);
  Q_INVOKABLE void tapField();
  Q_INVOKABLE void tapOutside() { dismissResults(true); }
  Q_INVOKABLE void viewAllCloudMatches();
  Q_INVOKABLE void retryCloud();
  Q_INVOKABLE double scrollTarget(int index, double contentY, double visibleHeight,
                                  double contentHeight) const {
    return dialerScrollTarget(index, contentY, visibleHeight, contentHeight);
  }
  Q_INVOKABLE int listHeight(int count) const { return dialerListHeight(count); }

 Q_SIGNALS:
  void inputsChanged();
  void textChanged();
  void callExistsChanged();
  void resultsChanged();
  void cloudChanged();
  void pickerContactsChanged();
  // The shell's call: name, trimmed number, initials.
  void callRequested(const QString& name, const QString& number, const QString& initials);
  void viewCloudMatchesRequested(const QString& query);
  // The field takes the focus (true) or gives it up (false).
  void focusRequested(bool focus);
  // The match list goes back to its top.
  void scrollToTopRequested();

 private:
  QObject* controllerObject() const;
  void setControllerObject(QObject* controller);
  QObject* sessionControllerObject() const;
  void setSessionControllerObject(QObject* session);
  QString prefix() const;
  QList<DialerMatchRow> matchRowValues() const;
  // Merges the matches into their rows and announces the groups whose values differ from the
  // last announced ones.
  void publish();
  void publishPickerContacts();
  int matchCount() const { return int(matches().size()); }
  QString selectedKeyText() const { return selectedKey_.value_or(QString()); }
  QVariantList pickerContacts() const;

  void startCall(const QString& name, const QString& number, const QString& initials);
  void callContact(const DialerMatch& match);
  void updateQuery();
  void syncCloudQuery();
  void searchChanged();
  void sessionChanged();
  void callChanged();
  void attachCloudSearch();
  void detachCloudSearch();
  bool sessionKeyChanged();

  QPointer<CallController> controller_;
  QPointer<SessionController> session_;
  QPointer<CloudContactsController> cloudContacts_;
  CloudContactSearchController* cloudSearch_ = nullptr;
  std::optional<QString> cloudSessionKey_;
  QList<Contact> contacts_;
  QList<RecentCall> recentCalls_;
  DesktopDialerPresentation presentation_ = DesktopDialerPresentation::header;
  QString text_;
  bool composing_ = false;
  bool resultsOpen_ = false;
  std::optional<QString> selectedKey_;
  bool callActive_ = false;
  // The matches of the current inputs; dropped whenever one of them changes, so that the several
  // bindings of one change read one pass.
  mutable std::optional<QList<DialerMatch>> matches_;
  QMetaObject::Connection callListening_;
  QMetaObject::Connection sessionListening_;
  QMetaObject::Connection searchListening_;
  QMetaObject::Connection directoryListening_;
  KeyedRowModel<DialerMatchRow>* matchRows_;
  bool shownCallExists_ = false;
  QVariantList shownResults_;
  QVariantList shownCloud_;
  // contactsForQml(contacts_), made again whenever the directory is.
  QVariantList pickerContacts_;
};

}  // namespace quillmarsh
