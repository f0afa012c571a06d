/*
 * Turns a call history into the filtered, paged rows and footer values that QML shows. Maps arrive
 * in CallLogPager::setHistory, become RecentCall values, pass through filteredCalls into
 * CallLogPaging, and leave as keyed rows and a group of page properties. The pager keeps the whole
 * history while CallLogPaging holds the filtered list, so another filter is applied to the full
 * history again. A changed history or filter goes through apply; a changed page or page size goes
 * straight to publish, as the filtered list is still valid.
 */
#include "features/softphone/presentation/call_log_paging.h"

#include <algorithm>
#include <utility>

#include "core/models/shown_value.h"

namespace quillmarsh {
namespace {

// No type means no restriction. The return after the switch gives a value outside the enumerators
// the same meaning as `all`.
std::optional<CallType> typeOf(CallLogFilter filter) {
  switch (filter) {
    case CallLogFilter::all:
      return std::nullopt;
    case CallLogFilter::incoming:
      return CallType::incoming;
    case CallLogFilter::outgoing:
      return CallType::outgoing;
    case CallLogFilter::missed:
      return CallType::missed;
    case CallLogFilter::rejected:
      return CallType::rejected;
  }
  return std::nullopt;
}

// Compares the same eight fields that recentCallFromQml fills. setHistory drops a history that
// compares equal, so a field left out here would keep its old value on screen when nothing else
// changed. An absent duration differs from an empty one.
bool sameCall(const RecentCall& a, const RecentCall& b) {
  return a.id == b.id && a.type == b.type && a.name == b.name && a.number == b.number &&
         a.duration == b.duration && a.time == b.time && a.initials == b.initials &&
         a.context == b.context;
}

bool sameCalls(const QList<RecentCall>& a, const QList<RecentCall>& b) {
  // The four-iterator form also compares lengths; with three iterators a shorter `b` would be read
  // past its end.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), sameCall);
}

}  // namespace

CallLogFilter callLogFilterAt(int position) {
  // The bounds rely on `all` being the first value and `rejected` the last. A value declared after
  // `rejected` would come back as `all` until the upper bound moves with it.
  if (position < int(CallLogFilter::all) || position > int(CallLogFilter::rejected)) {
    return CallLogFilter::all;
  }
  return static_cast<CallLogFilter>(position);
}

QList<RecentCall> filteredCalls(const QList<RecentCall>& calls, CallLogFilter filter) {
  const std::optional<CallType> type = typeOf(filter);
  if (!type) return calls;
  QList<RecentCall> kept;
  for (const RecentCall& call : calls)
    if (call.type == *type) kept.append(call);
  return kept;
}

CallTypeMeta callTypeMeta(CallType type) {
  switch (type) {
    case CallType::incoming:
      return {QStringLiteral("Incoming"), QColor::fromRgba(0xFF4ADE80)};
    case CallType::outgoing:
      return {QStringLiteral("Outgoing"), QColor::fromRgba(0xFF38BDF8)};
    case CallType::missed:
      return {QStringLiteral("Missed"), QColor::fromRgba(0xFFF87171)};
    case CallType::rejected:
      return {QStringLiteral("Rejected"), QColor::fromRgba(0xFFFB923C)};
  }
  return {};
}

int CallLogPaging::pageCount() const {
  if (calls_.isEmpty()) return 1;
  // Rounds up: 11 calls at 10 a page give (11 + 9) / 10 = 2, and 10 calls give 19 / 10 = 1. The
  // divisor is not zero, as setPageSize takes no size outside kPageSizes.
  return int((calls_.size() + pageSize_ - 1) / pageSize_);
}

QList<RecentCall> CallLogPaging::pageCalls() const {
  // The cast comes before the multiplication so that the product is computed as qsizetype rather
  // than int. With 11 calls, page 1 of size 10 starts at 10 and takes min(10, 1) = 1 call.
  const qsizetype start = qsizetype(page_) * pageSize_;
  if (start >= calls_.size()) return {};
  return calls_.mid(start, std::min<qsizetype>(pageSize_, calls_.size() - start));
}

void CallLogPaging::showNextPage() {
  // pageCount is at least 1, so an empty log stays on page 0.
  if (page_ < pageCount() - 1) ++page_;
}

void CallLogPaging::showPreviousPage() {
  if (page_ != 0) --page_;
}

bool CallLogPaging::setPageSize(int size) {
  if (std::find(std::begin(kPageSizes), std::end(kPageSizes), size) == std::end(kPageSizes)) {
    return false;
  }
  if (size == pageSize_) return false;
  pageSize_ = size;
  // The same page number would show other calls under the new size: page 2 starts at the 21st call
  // with 10 a page, but at the 51st with 25.
  page_ = 0;
  return true;
}

void CallLogPaging::setInputs(QList<RecentCall> calls, CallLogFilter filter) {
  // The calls are replaced first because pageCount below has to count the new ones. If 11 calls
  // shrink to 10 while page 1 of size 10 is shown, the count drops to 1 and the page becomes 0.
  calls_ = std::move(calls);
  if (filter != filter_) {
    filter_ = filter;
    page_ = 0;
  } else if (page_ > pageCount() - 1) {
    page_ = pageCount() - 1;
  }
}

int CallLogPaging::first() const {
  if (calls_.isEmpty()) return 0;
  return page_ * pageSize_ + 1;
}

int CallLogPaging::last() const {
  if (calls_.isEmpty()) return 0;
  // Adds the calls really on the page, not the page size, so a short last page ends at the total:
  // 10 + 1 = 11 for page 1 of 11 calls.
  return page_ * pageSize_ + int(pageCalls().size());
}

QString CallLogPaging::rangeText() const {
  return QStringLiteral("%1\u2013%2 of %3 calls").arg(first()).arg(last()).arg(calls_.size());
}

// The keys have to agree with those recentCallFromQml reads and with the roles in callLogRowRoles.
// `hasDuration` keeps a missing duration apart from an empty one, since both give "" under
// `duration`.
QVariantMap recentCallForQml(const RecentCall& call) {
  const CallTypeMeta meta = callTypeMeta(call.type);
  return {
      {QStringLiteral("id"), call.id},
      {QStringLiteral("type"), valueName(call.type)},
      {QStringLiteral("typeLabel"), meta.label},
      {QStringLiteral("typeColor"), meta.color},
      {QStringLiteral("name"), call.name},
      {QStringLiteral("number"), call.number},
      {QStringLiteral("duration"), call.duration.value_or(QString())},
      {QStringLiteral("hasDuration"), call.duration.has_value()},
      {QStringLiteral("time"), call.time},
      {QStringLiteral("initials"), call.initials},
      {QStringLiteral("context"), call.context},
  };
}

// Accepts incomplete input: a missing key reads as an empty string, and a missing or unknown type
// name becomes `incoming`. typeLabel and typeColor are not read back, as they follow from the
// type.
RecentCall recentCallFromQml(const QVariant& value) {
  const QVariantMap map = value.toMap();
  RecentCall call;
  call.id = map.value(QStringLiteral("id")).toString();
  call.type =
      callTypeFromName(map.value(QStringLiteral("type")).toString()).value_or(CallType::incoming);
  call.name = map.value(QStringLiteral("name")).toString();
  call.number = map.value(QStringLiteral("number")).toString();
  if (map.value(QStringLiteral("hasDuration")).toBool()) {
    call.duration = map.value(QStringLiteral("duration")).toString();
  }
  call.time = map.value(QStringLiteral("time")).toString();
  call.initials = map.value(QStringLiteral("initials")).toString();
  call.context = map.value(QStringLiteral("context")).toString();
  return call;
}

QVariantList recentCallsForQml(const QList<RecentCall>& calls) {
  QVariantList list;
  list.reserve(calls.size());
  for (const RecentCall& call : calls) list.append(recentCallForQml(call));
  return list;
}

namespace {

// The roles of a page's call, those of recentCallForQml.
QList<KeyedRowModel<RecentCall>::Role> callLogRowRoles() {
  using Call = RecentCall;
  return {{"id", [](const Call& call) { return QVariant(call.id); }},
          {"type", [](const Call& call) { return QVariant(valueName(call.type)); }},
          {"typeLabel", [](const Call& call) { return QVariant(callTypeMeta(call.type).label); }},
          {"typeColor", [](const Call& call) { return QVariant(callTypeMeta(call.type).color); }},
          {"name", [](const Call& call) { return QVariant(call.name); }},
          {"number", [](const Call& call) { return QVariant(call.number); }},
          {"duration",
           [](const Call& call) { return QVariant(call.duration.value_or(QString())); }},
          {"hasDuration", [](const Call& call) { return QVariant(call.duration.has_value()); }},
          {"time", [](const Call& call) { return QVariant(call.time); }},
          {"initials", [](const Call& call) { return QVariant(call.initials); }},
          {"context", [](const Call& call) { return QVariant(call.context); }}};
}

}  // namespace

CallLogPager::CallLogPager(QObject* parent)
    : QObject(parent),
      pageCalls_(new KeyedRowModel<RecentCall>(
          callLogRowRoles(), [](const RecentCall& call) { return call.id; }, this)) {}

void CallLogPager::setHistory(const QVariantList& calls) {
  QList<RecentCall> history;
  history.reserve(calls.size());
  for (const QVariant& call : calls) history.append(recentCallFromQml(call));
  // The window republishes its inputs on every change of the controllers (the elapsed time of a
  // call among them): an unchanged history must not rebuild the rows under the user's focus.
  if (sameCalls(history, history_)) return;
  history_ = std::move(history);
  // At this signal the history is already the new one, but paging_ still holds the old calls until
  // apply runs. A directly connected handler that reads page values here gets the previous ones.
  Q_EMIT inputsChanged();
  apply();
}

void CallLogPager::setFilterIndex(int position) {
  // The position is resolved before the comparison, so one out of range counts as `all` and
  // announces nothing when `all` is already chosen.
  const CallLogFilter filter = callLogFilterAt(position);
  if (filter == filter_) return;
  filter_ = filter;
  Q_EMIT inputsChanged();
  apply();
}

QList<int> CallLogPager::pageSizes() const {
  return {std::begin(CallLogPaging::kPageSizes), std::end(CallLogPaging::kPageSizes)};
}

void CallLogPager::showNextPage() {
  // CallLogPaging does not report whether it moved, so the page is compared before and after; a
  // request on the last page publishes nothing.
  const int before = paging_.page();
  paging_.showNextPage();
  if (paging_.page() != before) publish();
}

void CallLogPager::showPreviousPage() {
  const int before = paging_.page();
  paging_.showPreviousPage();
  if (paging_.page() != before) publish();
}

void CallLogPager::setPageSize(int size) {
  if (paging_.setPageSize(size)) publish();
}

void CallLogPager::apply() {
  paging_.setInputs(filteredCalls(history_, filter_), filter_);
  publish();
}

void CallLogPager::publish() {
  // The rows are replaced before the group is announced, so a pageChanged handler finds the new
  // page's rows. The list below holds the value of each property that notifies through
  // pageChanged; a new property with that signal belongs in it too.
  pageCalls_->replace(paging_.pageCalls());
  announceGroup(this, shownPage_,
                QVariantList{paging_.page(), paging_.pageSize(), paging_.pageCount(), total(),
                             hasPreviousPage(), hasNextPage(), rangeText()},
                &CallLogPager::pageChanged);
}

}  // namespace quillmarsh
