/*
 * Turns the text of an idle dialer into a list of matches and, on submit, into one call request.
 * The free functions hold the rules and work on plain values; the model adds the state they need:
 * text, open flag, selection, call and cloud search. Inputs come in through the setters or a
 * session's change signal, drop the cached `matches_`, and end in publish(), which refreshes the
 * rows and notifies QML. The matches are rebuilt on the next read, so code that changes an input
 * must reset the cache before it publishes. While a call exists the list stays hidden, the cloud
 * search is emptied and startCall() refuses.
 */
#include "features/softphone/presentation/dialer_model.h"

#include <algorithm>

#include <QTextBoundaryFinder>

#include "features/auth/presentation/session_controller.h"
#include "features/contacts/application/cloud_contact_search_controller.h"
#include "features/contacts/application/cloud_contacts_controller.h"
#include "features/softphone/presentation/call_controller.h"
#include "core/models/shown_value.h"
#include "features/softphone/presentation/transfer_picker_rules.h"

namespace quillmarsh {
namespace {

// Counts matching history entries, not entries looked at: older calls are still searched until
// five have matched.
constexpr qsizetype kHistoryShown = 5;

// The digits of the dial pad are ASCII; other scripts' digits are names to the dialer.
bool isAsciiDigit(QChar c) {
  return c >= u'0' && c <= u'9';
}

bool isDialable(QChar c) {
  return isAsciiDigit(c) || c == u'+' || c == u'*' || c == u'#';
}

int clampTo(int value, int low, int high) {
  return std::max(low, std::min(value, high));
}

}  // namespace

QString dialerSearchText(const QString& text) {
  return text.simplified().toLower();
}

// An empty or blank text is not a name, so callers that need content test for that themselves. One
// foreign character is enough: "201a" is a name, "+1 (20) 1-2" is not.
bool dialerIsName(const QString& text) {
  for (const QChar c : text) {
    if (isDialable(c) || c.isSpace() || c == u'(' || c == u')' || c == u'.' || c == u'-') continue;
    return true;
  }
  return false;
}

// The "+" survives only if it comes first among the kept characters, so punctuation may precede
// it: "(+49) 30+1" gives "+49301", while "30+1" gives "301".
QString dialerSanitize(const QString& text) {
  QString kept;
  kept.reserve(text.size());
  for (const QChar c : text)
    if (isDialable(c)) kept.append(c);
  const bool plus = kept.startsWith(u'+');
  kept.remove(u'+');
  return plus ? QStringLiteral("+") + kept : kept;
}

// The form numbers are compared in, so that "+49 30" and "4930" count as equal. It can be empty,
// for instance for "+", and callers must check that, since every string contains the empty one.
QString dialerNumberKey(const QString& text) {
  QString sanitized = dialerSanitize(text);
  if (sanitized.startsWith(u'+')) sanitized.remove(0, 1);
  return sanitized;
}

// At least one digit, "*" or "#" is required because a lone "+" or bare punctuation passes
// dialerIsName() but leaves nothing to dial.
QString dialerDestination(const QString& text) {
  if (dialerIsName(text)) return {};
  for (const QChar c : text)
    if (isAsciiDigit(c) || c == u'*' || c == u'#') return dialerSanitize(text);
  return {};
}

// The key is the bare contact id, which the "userId" role later hands out as it is. The cloud and
// history matches prefix theirs, to keep an equal id from another source from sharing the
// selection.
DialerMatch DialerMatch::local(const Contact& contact) {
  DialerMatch match;
  match.key = contact.id;
  match.name = contact.name;
  match.number = contact.extension;
  match.initials = contact.initials;
  match.avatar = AvatarReference::forUser(contact.id);
  return match;
}

DialerMatch DialerMatch::cloud(const CloudContact& contact) {
  DialerMatch match;
  match.key = QStringLiteral("cloud:") + contact.id;
  match.name = contact.displayName;
  // The first phone written with a leading "+" wins over the contact's own choice of number. With
  // phones "030 1" and "+49 30 1" the match carries "+49 30 1".
  const auto international = std::find_if(contact.phones.cbegin(), contact.phones.cend(),
                                          [](const QString& p) { return p.startsWith(u'+'); });
  match.number = international != contact.phones.cend() ? *international : contact.number();
  match.initials = contactInitials(contact.displayName);
  match.detail = contact.companyName;
  match.avatar = contact.avatar;
  match.isCloud = true;
  return match;
}

DialerMatch DialerMatch::history(const RecentCall& call) {
  DialerMatch match;
  match.key = QStringLiteral("history:") + call.id;
  match.name = call.name;
  match.number = call.number;
  match.initials = call.initials;
  match.detail = call.context;
  match.time = call.time;
  match.isHistory = true;
  return match;
}

// Filters and ranks in one pass, then sorts pointers into `contacts` and builds the matches last,
// so contacts that fail the filter are not copied. The pointers hold because the list is not
// touched in between.
QList<DialerMatch> dialerLocalMatches(const QString& text, const QList<Contact>& contacts) {
  const QString q = dialerSearchText(text);
  if (q.isEmpty()) return {};
  // Stays empty for a name and for a text such as "+" or "-". Each number comparison below tests
  // for that first; without the test an empty key would match every extension.
  const QString n = dialerIsName(q) ? QString() : dialerNumberKey(q);
  struct Ranked {
    int rank;
    QString name;
    const Contact* contact;
  };
  QList<Ranked> ranked;
  for (const Contact& contact : contacts) {
    if (contact.isHidden) continue;
    const QString name = dialerSearchText(contact.name);
    const QString extension = n.isEmpty() ? QString() : dialerNumberKey(contact.extension);
    const bool matches = name.contains(q) || dialerSearchText(contact.email).contains(q) ||
                         dialerSearchText(contact.initials).contains(q) ||
                         (!n.isEmpty() && extension.contains(n));
    if (!matches) continue;
    // For the query "201", extension "201" ranks 0, a contact named "201 Lobby" ranks 1, and
    // extension "1201" ranks 2. A hit in the email or initials alone also ranks 2.
    const int rank = (name == q || (!n.isEmpty() && extension == n)) ? 0
                     : name.startsWith(q)                            ? 1
                                                                     : 2;
    ranked.append({rank, name, &contact});
  }
  // Plain character-code order within a rank, as the names compare as UTF-16.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.rank != b.rank) return a.rank < b.rank;
    return a.name < b.name;
  });
  QList<DialerMatch> out;
  out.reserve(ranked.size());
  for (const Ranked& entry : ranked) out.append(DialerMatch::local(*entry.contact));
  return out;
}

// The cloud contacts are appended without a test against the text, as they are expected to be the
// answer to that same query already. A blank text yields nothing even if cloud contacts are passed
// in.
QList<DialerMatch> dialerMatches(const QString& text, const QList<Contact>& contacts,
                                 const QList<CloudContact>& cloud,
                                 const QList<RecentCall>& recentCalls) {
  const QString q = dialerSearchText(text);
  if (q.isEmpty()) return {};
  const QString n = dialerIsName(q) ? QString() : dialerNumberKey(q);
  QList<DialerMatch> out = dialerLocalMatches(text, contacts);
  // Room for the rest at once: growing the list would copy every match so far.
  out.reserve(out.size() + cloud.size() + kHistoryShown);
  for (const CloudContact& contact : cloud) out.append(DialerMatch::cloud(contact));
  qsizetype history = 0;
  for (const RecentCall& call : recentCalls) {
    if (history == kHistoryShown) break;
    if (dialerSearchText(call.name).contains(q) || dialerSearchText(call.context).contains(q) ||
        (!n.isEmpty() && dialerNumberKey(call.number).contains(n))) {
      out.append(DialerMatch::history(call));
      ++history;
    }
  }
  return out;
}

// A composition is left alone because rewriting the text under the input method would disturb it,
// and a name because sanitising would strip its letters.
DialerEdit dialerFormat(const DialerEdit& edit, bool composing) {
  if (composing || dialerIsName(edit.text)) return edit;
  const QString sanitized = dialerSanitize(edit.text);
  // An offset moves to the length of the sanitised text before it. In "12-34" a cursor at 3
  // follows "12-", which becomes "12", so it lands at 2. A negative offset means no selection and
  // passes through unchanged.
  const auto map = [&](int offset) {
    if (offset < 0) return offset;
    const int clamped = clampTo(offset, 0, int(edit.text.size()));
    const int mapped = int(dialerSanitize(edit.text.left(clamped)).size());
    return clampTo(mapped, 0, int(sanitized.size()));
  };
  return {sanitized, map(edit.selectionBase), map(edit.selectionExtent)};
}

// The ends may come in either order. With "1234", a selection from 3 to 1 and the symbol "9", the
// range 1 to 3 is replaced, giving "194" with the cursor at 2. Offsets out of range fall back to
// appending, as does a cleared name, whose old offsets no longer apply.
DialerEdit dialerInsert(const QString& text, int selectionStart, int selectionEnd,
                        const QString& symbol) {
  QString base = dialerIsName(text) ? QString() : text;
  const int length = int(base.size());
  const bool valid = !base.isEmpty() && selectionStart >= 0 && selectionEnd >= 0 &&
                     selectionStart <= length && selectionEnd <= length;
  const int start = valid ? std::min(selectionStart, selectionEnd) : length;
  const int end = valid ? std::max(selectionStart, selectionEnd) : length;
  base.replace(start, end - start, symbol);
  const int cursor = start + int(symbol.size());
  return {base, cursor, cursor};
}

// With "120" and the cursor at 3 the result is "12" and cursor 2; with 0 to 2 selected it is "0"
// and cursor 0. A cursor at the very start has nothing before it and gives no edit.
std::optional<DialerEdit> dialerBackspace(const QString& text, int selectionStart,
                                          int selectionEnd) {
  if (text.isEmpty()) return std::nullopt;
  const int length = int(text.size());
  const bool valid = selectionStart >= 0 && selectionEnd >= 0 && selectionStart <= length &&
                     selectionEnd <= length;
  int start = valid ? std::min(selectionStart, selectionEnd) : length;
  const int end = valid ? std::max(selectionStart, selectionEnd) : length;
  if (start == end) {
    if (end == 0) return std::nullopt;
    // Steps back by grapheme rather than by QChar, so that a surrogate pair or a letter with
    // combining marks goes whole instead of leaving a broken half.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
    graphemes.setPosition(end);
    const qsizetype previous = graphemes.toPreviousBoundary();
    start = previous < 0 ? 0 : int(previous);
  }
  QString out = text;
  out.remove(start, end - start);
  return DialerEdit{out, start, start};
}

QString dialerFirstGrapheme(const QString& text) {
  if (text.isEmpty()) return {};
  QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, text);
  const qsizetype next = graphemes.toNextBoundary();
  return text.left(next < 0 ? text.size() : next);
}

// Scrolls by the least amount that shows the entry. With index 5, contentY 0, 280 visible and 560
// of content, the entry spans 280 to 336, so the list moves to 56. An entry already in view leaves
// the position as it is, apart from the final clamp; a negative index returns it untouched.
double dialerScrollTarget(int index, double contentY, double visibleHeight, double contentHeight) {
  if (index < 0) return contentY;
  const double top = double(index) * kDialerMatchHeight;
  const double bottom = top + kDialerMatchHeight;
  double target = contentY;
  if (top < contentY) {
    target = top;
  } else if (bottom > contentY + visibleHeight) {
    target = bottom - visibleHeight;
  }
  const double maximum = std::max(0.0, contentHeight - visibleHeight);
  return std::clamp(target, 0.0, maximum);
}

// Three matches give 168 pixels and eight are cut to 280, after which the list scrolls. Zero still
// gives one row's height.
int dialerListHeight(int count) {
  return clampTo(count * kDialerMatchHeight, kDialerListMinHeight, kDialerListMaxHeight);
}

// ---- DialerModel

namespace {

// The roles of a match row, as the results' delegates read them.
QList<KeyedRowModel<DialerMatchRow>::Role> dialerMatchRoles() {
  using Row = DialerMatchRow;
  return {
      {"key", [](const Row& row) { return QVariant(row.match.key); }},
      {"name", [](const Row& row) { return QVariant(row.match.name); }},
      {"number", [](const Row& row) { return QVariant(row.match.number); }},
      {"initials", [](const Row& row) { return QVariant(row.match.initials); }},
      {"numberLine",
       [](const Row& row) {
         return QVariant(row.match.callable() ? row.match.number : QStringLiteral("No number"));
       }},
      {"detailLine",
       [](const Row& row) {
         // Either part may be missing; joining a list keeps the separator from standing alone at
         // one end.
         QStringList extra;
         if (!row.match.detail.isEmpty()) extra.append(row.match.detail);
         if (!row.match.time.isEmpty()) extra.append(row.match.time);
         return QVariant(extra.join(QStringLiteral(" \u00b7 ")));
       }},
      {"avatar",
       [](const Row& row) {
         return row.match.avatar ? QVariant::fromValue(*row.match.avatar) : QVariant();
       }},
      {"userId",
       [](const Row& row) {
         // Only a directory match's key is a user id; the prefixed keys of the other sources must
         // not be taken for one, so those rows give an empty string.
         return QVariant(row.match.isCloud || row.match.isHistory ? QString() : row.match.key);
       }},
      {"isCloud", [](const Row& row) { return QVariant(row.match.isCloud); }},
      {"isHistory", [](const Row& row) { return QVariant(row.match.isHistory); }},
      {"callable", [](const Row& row) { return QVariant(row.match.callable()); }},
      {"selected", [](const Row& row) { return QVariant(row.selected); }}};
}

}  // namespace

// The rows are identified by the match key, which lets a match keep its row identity when its
// other values or its selection change.
DialerModel::DialerModel(QObject* parent)
    : QObject(parent),
      matchRows_(new KeyedRowModel<DialerMatchRow>(
          dialerMatchRoles(), [](const DialerMatchRow& row) { return row.match.key; }, this)) {}

// Cuts the connections and deletes the search while the members still exist. Left to the QObject
// base, that would happen after they are destroyed, and a late signal could reach a slot that uses
// them.
DialerModel::~DialerModel() {
  QObject::disconnect(callListening_);
  QObject::disconnect(sessionListening_);
  detachCloudSearch();
}

CallController* DialerModel::controller() const {
  return controller_;
}

// Null is accepted and means no call can exist. `callActive_` takes the new controller's state
// before callChanged() runs, so a switch of controllers is not read as a call that ended.
void DialerModel::setController(CallController* controller) {
  if (controller_ == controller) return;
  QObject::disconnect(callListening_);
  controller_ = controller;
  if (controller_) {
    callListening_ =
        connect(controller_, &CallController::changed, this, &DialerModel::callChanged);
  }
  callActive_ = callExists();
  Q_EMIT inputsChanged();
  callChanged();
}

// The picker's list depends on the directory alone and is therefore published here and in
// sessionChanged(), not on each keystroke.
void DialerModel::setContacts(QList<Contact> contacts) {
  contacts_ = std::move(contacts);
  matches_.reset();
  publishPickerContacts();
  publish();
}

void DialerModel::setRecentCalls(QList<RecentCall> recentCalls) {
  recentCalls_ = std::move(recentCalls);
  matches_.reset();
  publish();
}

// The first directory attached keeps what is already typed and searches for it; only replacing an
// existing search clears the text.
void DialerModel::setCloudContacts(CloudContactsController* cloudContacts) {
  if (cloudContacts_ == cloudContacts && (cloudSearch_ || !cloudContacts)) return;
  const bool replacing = cloudSearch_ != nullptr;
  detachCloudSearch();
  cloudContacts_ = cloudContacts;
  if (replacing) {
    // Reset by hand because setText() returns early when the text is already empty. The search is
    // detached at this point, so clearing the text sends no query; attachCloudSearch() sends the
    // current one.
    selectedKey_.reset();
    resultsOpen_ = false;
    setText(QString());
  }
  attachCloudSearch();
  Q_EMIT inputsChanged();
  publish();
}

void DialerModel::setSessionController(SessionController* session) {
  if (session_ == session) return;
  QObject::disconnect(sessionListening_);
  session_ = session;
  if (session_) {
    sessionListening_ =
        connect(session_, &SessionController::changed, this, &DialerModel::sessionChanged);
  }
  Q_EMIT inputsChanged();
  sessionChanged();
}

// Runs on each change of the session, so the directory object is usually the same and
// setCloudContacts() returns early without publishing; the publish() at the end covers that case.
// Without a session the lists already held stay.
void DialerModel::sessionChanged() {
  if (!session_) return;
  contacts_ = session_->contacts();
  recentCalls_ = session_->recentCalls();
  matches_.reset();
  publishPickerContacts();
  setCloudContacts(&session_->cloudContacts());
  publish();
}

void DialerModel::setPresentation(DesktopDialerPresentation presentation) {
  if (presentation_ == presentation) return;
  presentation_ = presentation;
  Q_EMIT inputsChanged();
}

// Expects no search to be attached: it overwrites the pointer and connections that
// detachCloudSearch() has to release first.
void DialerModel::attachCloudSearch() {
  if (!cloudContacts_) return;
  cloudSearch_ = new CloudContactSearchController(cloudContacts_, nullptr, nullptr, this);
  searchListening_ = connect(cloudSearch_, &CloudContactSearchController::changed, this,
                             &DialerModel::searchChanged);
  // A sign-out empties the directory's caches before the search has anything to say.
  directoryListening_ = connect(cloudContacts_, &CloudContactsController::changed, this, [this] {
    if (sessionKeyChanged()) publish();
  });
  // Recorded before the first query, because a change signal from the search leads to
  // sessionKeyChanged(), which would take a stale key for another user and clear the text.
  cloudSessionKey_ = cloudContacts_->sessionKey();
  syncCloudQuery();
}

// Disconnects before disposing, so that whatever the search emits while shutting down does not
// reach this model. The cached matches go too, since they may hold the old search's contacts.
// Harmless to call with no search attached.
void DialerModel::detachCloudSearch() {
  matches_.reset();
  QObject::disconnect(searchListening_);
  QObject::disconnect(directoryListening_);
  if (cloudSearch_) {
    cloudSearch_->dispose();
    delete cloudSearch_;
    cloudSearch_ = nullptr;
  }
}

// Stores the new key before clearing the text: setText() starts a search, and a signal from it can
// come back here, where the comparison must then find the keys equal. Returns true only when the
// key had changed, so the directory's other changes cause no publish.
bool DialerModel::sessionKeyChanged() {
  if (!cloudContacts_ || cloudContacts_->sessionKey() == cloudSessionKey_) return false;
  // Another user signed in, or the user signed out: nothing typed for the last one stays.
  cloudSessionKey_ = cloudContacts_->sessionKey();
  selectedKey_.reset();
  resultsOpen_ = false;
  setText(QString());
  return true;
}

void DialerModel::searchChanged() {
  matches_.reset();
  sessionKeyChanged();
  publish();
}

// Called for each change of the controller, not just the start and end of a call. `callActive_`
// holds the state of the previous run, and comparing it with the present one tells an ended call
// from plain idleness, in which the query is not sent again. It must be updated after that
// comparison. The typed text survives the call.
void DialerModel::callChanged() {
  matches_.reset();
  const bool exists = callExists();
  if (cloudSearch_) {
    if (exists) {
      cloudSearch_->search(QString());
    } else if (callActive_) {
      // The call ended: the search runs again on what is still typed.
      syncCloudQuery();
    }
  }
  if (exists) {
    resultsOpen_ = false;
    selectedKey_.reset();
  }
  callActive_ = exists;
  publish();
}

// The single way the text changes. The early return keeps a QML field that writes the same text
// back from reopening the list or dropping the selection. updateQuery() opens the list for any
// text that is not blank, so callers that want it closed call dismissResults() afterwards.
void DialerModel::setText(const QString& text) {
  if (text_ == text) return;
  text_ = text;
  matches_.reset();
  updateQuery();
  syncCloudQuery();
  Q_EMIT textChanged();
  publish();
}

// The cloud search is emptied while a composition runs and gets the text once it ends, which
// spares it half-composed input. The local matches keep following the text meanwhile.
void DialerModel::setComposing(bool composing) {
  if (composing_ == composing) return;
  composing_ = composing;
  syncCloudQuery();
  Q_EMIT textChanged();
  publish();
}

QString DialerModel::callLabel() const {
  return destination();
}

bool DialerModel::callExists() const {
  return controller_ && controller_->session().has_value();
}

// A new text voids the selection, which was made among the old matches, and sends the list back to
// its top.
void DialerModel::updateQuery() {
  resultsOpen_ = !text_.trimmed().isEmpty();
  selectedKey_.reset();
  Q_EMIT scrollToTopRequested();
}

void DialerModel::syncCloudQuery() {
  matches_.reset();
  if (!cloudSearch_ || callExists()) return;
  cloudSearch_->search(composing_ ? QString() : text_);
}

// Computes on the first read after a reset and then hands out the stored list, so publish(), which
// reads it several times over, costs one pass. It returns by value, which lets callers keep their
// list while the cache is dropped.
QList<DialerMatch> DialerModel::matches() const {
  if (!matches_) {
    const QList<CloudContact> cloud =
        cloudSearch_ ? cloudSearch_->contacts() : QList<CloudContact>();
    matches_ = dialerMatches(text_, contacts_, cloud, recentCalls_);
  }
  return *matches_;
}

bool DialerModel::cloudEnabled() const {
  return cloudSearch_ && cloudSearch_->enabled();
}
bool DialerModel::cloudLoading() const {
  return cloudSearch_ && cloudSearch_->loading();
}
QString DialerModel::cloudError() const {
  return cloudSearch_ ? cloudSearch_->errorText() : QString();
}

// With no matches the list still shows for a name or with the cloud search enabled, where there is
// a state to report. A number without matches and without the cloud search hides it, as it can
// simply be dialed.
bool DialerModel::resultsVisible() const {
  if (!resultsOpen_ || callExists() || text_.trimmed().isEmpty()) return false;
  return !matches().isEmpty() || dialerIsName(text_) || cloudEnabled();
}

QString DialerModel::heading() const {
  const QList<DialerMatch> all = matches();
  const bool history =
      std::any_of(all.cbegin(), all.cend(), [](const DialerMatch& m) { return m.isHistory; });
  return (history ? QStringLiteral("SEARCH RESULTS") : QStringLiteral("CONTACTS")) +
         QStringLiteral(" (") + QString::number(all.size()) + QStringLiteral(")");
}

QVariantMap DialerModel::format(const QString& text, int selectionBase, int selectionExtent,
                                bool composing) const {
  const DialerEdit out = dialerFormat({text, selectionBase, selectionExtent}, composing);
  return {{QStringLiteral("text"), out.text},
          {QStringLiteral("selectionBase"), out.selectionBase},
          {QStringLiteral("selectionExtent"), out.selectionExtent}};
}

// Steps through the callable matches but returns a position in the whole list, which is what
// scrolling needs. If match 1 of 0 to 3 has no number, Down from 0 returns 2. The ends hold rather
// than wrap. With no selection, or one whose match is gone, Down takes the first and Up the last.
int DialerModel::moveSelection(int delta) {
  if (callExists()) return -1;
  const QList<DialerMatch> all = matches();
  QList<int> callable;
  for (int i = 0; i < all.size(); ++i)
    if (all[i].callable()) callable.append(i);
  if (callable.isEmpty()) return -1;
  int current = -1;
  for (int i = 0; i < callable.size(); ++i)
    if (selectedKey_ && all[callable[i]].key == *selectedKey_) current = i;
  const int chosen = current < 0 ? (delta > 0 ? 0 : int(callable.size()) - 1)
                                 : clampTo(current + delta, 0, int(callable.size()) - 1);
  resultsOpen_ = true;
  selectedKey_ = all[callable[chosen]].key;
  publish();
  return callable[chosen];
}

// Tries the cases from the most to the least explicit: the selected match, a single match that is
// not history, a single history match on the keypad, the typed number, and finally just opening
// the list.
void DialerModel::submit() {
  if (callExists() || composing_) return;
  const QList<DialerMatch> all = matches();
  QList<DialerMatch> callable;
  for (const DialerMatch& match : all)
    if (match.callable()) callable.append(match);
  if (resultsOpen_ && selectedKey_) {
    const auto selected = std::find_if(callable.cbegin(), callable.cend(),
                                       [&](const auto& m) { return m.key == *selectedKey_; });
    // The selected match has vanished or lost its number. Nothing is called, since falling through
    // could ring someone other than the chosen person.
    if (selected == callable.cend()) {
      selectedKey_.reset();
      publish();
      return;
    }
    callContact(*selected);
    return;
  }
  QList<DialerMatch> direct;
  QList<DialerMatch> history;
  for (const DialerMatch& match : callable) (match.isHistory ? history : direct).append(match);
  // Until the cloud search is complete a second match may still arrive, so a single match does not
  // count as the only one yet. A typed number can be dialed meanwhile.
  const bool complete = !cloudSearch_ || cloudSearch_->complete();
  // Looks at the whole list, not the callable part: a contact without a number also keeps a lone
  // history entry from being called automatically.
  const bool onlyHistory =
      std::all_of(all.cbegin(), all.cend(), [](const DialerMatch& m) { return m.isHistory; });
  if (complete && direct.size() == 1) {
    callContact(direct.front());
  } else if (complete && presentation_ == DesktopDialerPresentation::keypad && onlyHistory &&
             history.size() == 1) {
    callContact(history.front());
  } else if (!destination().isEmpty()) {
    dialNumber();
  } else {
    resultsOpen_ = !text_.trimmed().isEmpty();
    publish();
  }
}

// Dials the typed number and looks for a name to show with it. One directory or cloud match with
// the same number lends its name and initials; with none or several the number stands in for both,
// so that no wrong person is shown. The dialed text stays as typed: "+201" matches extension "201"
// but is sent as "+201".
void DialerModel::dialNumber() {
  const QString d = destination();
  if (d.isEmpty()) return;
  const QString key = dialerNumberKey(d);
  const DialerMatch* only = nullptr;
  int found = 0;
  // Held in a local because `only` points into it and is read after the loop.
  const QList<DialerMatch> all = matches();
  for (const DialerMatch& match : all) {
    if (match.isHistory || dialerNumberKey(match.number) != key) continue;
    only = &match;
    ++found;
  }
  if (found == 1) {
    startCall(only->name, d, only->initials);
  } else {
    startCall(d, d, dialerFirstGrapheme(d));
  }
}

void DialerModel::callMatch(const QString& key) {
  // The loop iterates over its own copy of the list, so `match` remains valid while startCall()
  // clears the text and drops the cache.
  for (const DialerMatch& match : matches()) {
    if (match.key == key && match.callable()) {
      callContact(match);
      return;
    }
  }
}

void DialerModel::callContact(const DialerMatch& match) {
  startCall(match.name, match.number, match.initials);
}

// The common end of the calling paths. The request goes out before the text is cleared, and a
// blank number or an existing call stops it without a signal.
void DialerModel::startCall(const QString& name, const QString& number, const QString& initials) {
  if (callExists() || number.trimmed().isEmpty()) return;
  Q_EMIT focusRequested(false);
  Q_EMIT callRequested(name, number.trimmed(), initials);
  setText(QString());
  // Needed besides setText(): if the request has already created the call, syncCloudQuery()
  // returns early and the old query would stay in the search.
  if (cloudSearch_) cloudSearch_->search(QString());
  dismissResults();
}

// Returns the cursor for the field to set, as the text is changed here and not by the field's own
// editing. The tone needs a controller; the digit is entered without one too.
int DialerModel::appendDigit(const QString& symbol, int selectionStart, int selectionEnd) {
  if (callExists()) return -1;
  if (controller_) controller_->playDialTone(symbol);
  const DialerEdit out = dialerInsert(text_, selectionStart, selectionEnd, symbol);
  setText(out.text);
  Q_EMIT focusRequested(true);
  // Must follow setText(), which opens the list: keys on the pad leave it closed.
  dismissResults();
  return out.selectionExtent;
}

int DialerModel::backspace(int selectionStart, int selectionEnd) {
  if (callExists() || text_.isEmpty()) return -1;
  const std::optional<DialerEdit> out = dialerBackspace(text_, selectionStart, selectionEnd);
  // The fallback for a cursor at the start, where nothing is deleted: the caller gets its position
  // back, brought into range. Only an existing call or an empty text gives -1.
  int cursor = std::clamp(selectionStart, 0, int(text_.size()));
  if (out) {
    setText(out->text);
    cursor = out->selectionExtent;
  }
  Q_EMIT focusRequested(true);
  dismissResults();
  return cursor;
}

void DialerModel::clearQuery() {
  setText(QString());
  dismissResults();
  Q_EMIT focusRequested(true);
}

// Closes the list and drops the selection but keeps the text, so tapField() can open the same
// matches again.
void DialerModel::dismissResults(bool unfocus) {
  if (unfocus) Q_EMIT focusRequested(false);
  resultsOpen_ = false;
  selectedKey_.reset();
  publish();
}

void DialerModel::tapField() {
  if (text_.trimmed().isEmpty()) return;
  resultsOpen_ = true;
  publish();
}

void DialerModel::viewAllCloudMatches() {
  dismissResults(true);
  Q_EMIT viewCloudMatchesRequested(cloudSearch_ ? cloudSearch_->query() : QString());
}

void DialerModel::retryCloud() {
  if (cloudSearch_) cloudSearch_->retry();
}

QObject* DialerModel::controllerObject() const {
  return controller_;
}
// An object of another type casts to null, which detaches the current controller just as passing
// null does.
void DialerModel::setControllerObject(QObject* controller) {
  setController(qobject_cast<CallController*>(controller));
}
QObject* DialerModel::sessionControllerObject() const {
  return session_;
}
void DialerModel::setSessionControllerObject(QObject* session) {
  setSessionController(qobject_cast<SessionController*>(session));
}

QString DialerModel::prefix() const {
  return presentation_ == DesktopDialerPresentation::keypad ? QStringLiteral("home")
                                                            : QStringLiteral("header");
}

// The selection is part of the row value, so moving it changes the rows even though the matches
// stay the same.
QList<DialerMatchRow> DialerModel::matchRowValues() const {
  QList<DialerMatchRow> out;
  const QList<DialerMatch> all = matches();
  out.reserve(all.size());
  for (const DialerMatch& match : all)
    out.append({.match = match, .selected = selectedKey_ && *selectedKey_ == match.key});
  return out;
}

// The rows are replaced before the signals go out, so a handler that reads the model on a count or
// heading change finds it up to date. Calling this more than once for one change is fine, as
// values equal to those last announced are not signalled again.
void DialerModel::publish() {
  matchRows_->replace(matchRowValues());
  announceGroup(this, shownCallExists_, callExists(), &DialerModel::callExistsChanged);
  announceGroup(
      this, shownResults_,
      QVariantList{matchCount(), resultsOpen(), resultsVisible(), selectedKeyText(), heading()},
      &DialerModel::resultsChanged);
  announceGroup(this, shownCloud_, QVariantList{cloudEnabled(), cloudLoading(), cloudError()},
                &DialerModel::cloudChanged);
}

void DialerModel::publishPickerContacts() {
  announceGroup(this, pickerContacts_, contactsForQml(contacts_),
                &DialerModel::pickerContactsChanged);
}

QVariantList DialerModel::pickerContacts() const {
  return pickerContacts_;
}

}  // namespace quillmarsh
