#pragma once
// The call log's rules apart from its QML, so that they read and test as tables: the filter of
// the home screen, the page arithmetic of the log and the footer's range text. `CallLogPaging`
// holds a page and a page size over the filtered history; `CallLogPager` is the same for QML,
// fed the whole history as maps and the filter's position.
//
//   CallLogPaging paging;
//   paging.setInputs(filteredCalls(history, CallLogFilter::missed), CallLogFilter::missed);
//   paging.showNextPage();
//   paging.rangeText();   // "11–11 of 11 calls"
//
//   CallLogPager { id: pager; history: desktop.recentCalls; filter: home.filter }
//   Repeater { model: pager.pageCalls; delegate: CallLogRow { call: model } }

#include <optional>

#include <QtQml/qqmlregistration.h>
#include <QColor>
#include <QList>
#include <QObject>
#include <QString>
#include <QVariant>

#include "features/softphone/domain/softphone_models.h"
#include "core/models/keyed_row_model.h"

namespace quillmarsh {

// In declaration order; each value but `all` selects the CallType of the same name. A
// meta-enumeration in a namespace of its own, its values repeated under the capitalised names QML
// reads (CallLogFilter.Missed).
namespace call_log_filter_enum {
Q_NAMESPACE
QML_NAMED_ELEMENT(CallLogFilter)
enum class CallLogFilter {
  all,
  incoming,
  outgoing,
  missed,
  rejected,
  All = all,
  Incoming = incoming,
  Outgoing = outgoing,
  Missed = missed,
  Rejected = rejected
};
Q_ENUM_NS(CallLogFilter)
}  // namespace call_log_filter_enum
using call_log_filter_enum::CallLogFilter;

// The filter at a position of the declaration order; `all` for any other position.
CallLogFilter callLogFilterAt(int position);
// The history itself for `all`, else the calls of the filter's type in their given order.
QList<RecentCall> filteredCalls(const QList<RecentCall>& calls, CallLogFilter filter);

// A call type's badge: its label and its own colour, the same in both themes.
struct CallTypeMeta {
  QString label;
  QColor color;
};
CallTypeMeta callTypeMeta(CallType type);

class CallLogPaging {
 public:
  static constexpr int kDefaultPageSize = 10;
  // The sizes the footer offers, and the only ones `setPageSize` takes.
  static constexpr int kPageSizes[] = {10, 25, 50};

  const QList<RecentCall>& calls() const { return calls_; }
  CallLogFilter filter() const { return filter_; }
  // Zero-based.
  int page() const { return page_; }
  int pageSize() const { return pageSize_; }

  // The number of pages the calls fill; 1 without calls.
  int pageCount() const;
  // The calls of the current page; none when the page starts beyond the list.
  QList<RecentCall> pageCalls() const;
  bool hasPreviousPage() const { return page_ > 0; }
  bool hasNextPage() const { return page_ < pageCount() - 1; }
  void showNextPage();
  void showPreviousPage();
  // Another size shows the first page; the same size, or one not offered, changes nothing.
  // True when something changed.
  bool setPageSize(int size);
  // New inputs: another filter shows the first page; otherwise a page beyond the last becomes
  // the last.
  void setInputs(QList<RecentCall> calls, CallLogFilter filter);

  // The first and last position shown (1-based), 0 and 0 without calls.
  int first() const;
  int last() const;
  // "a–b of n calls", with an en dash.
  QString rangeText() const;

 private:
  QList<RecentCall> calls_;
  CallLogFilter filter_ = CallLogFilter::all;
  int page_ = 0;
  int pageSize_ = kDefaultPageSize;
};

// A call as the log's QML reads it: id, type (its name), typeLabel, typeColor, name, number,
// duration ("" without one), hasDuration, time, initials, context; and back.
QVariantMap recentCallForQml(const RecentCall& call);
RecentCall recentCallFromQml(const QVariant& value);
QVariantList recentCallsForQml(const QList<RecentCall>& calls);

class CallLogPager : public QObject {
  Q_OBJECT
  QML_ELEMENT
  // The whole history, newest first, as recentCallsForQml makes it.
  Q_PROPERTY(QVariantList history READ history WRITE setHistory NOTIFY inputsChanged)
  Q_PROPERTY(quillmarsh::call_log_filter_enum::CallLogFilter filter READ filter WRITE setFilter
                 NOTIFY inputsChanged)
  // The page arithmetic and the footer's text, which change together.
  Q_PROPERTY(int page READ page NOTIFY pageChanged)
  Q_PROPERTY(int pageSize READ pageSize NOTIFY pageChanged)
  Q_PROPERTY(int pageCount READ pageCount NOTIFY pageChanged)
  Q_PROPERTY(int total READ total NOTIFY pageChanged)
  Q_PROPERTY(bool hasPreviousPage READ hasPreviousPage NOTIFY pageChanged)
  Q_PROPERTY(bool hasNextPage READ hasNextPage NOTIFY pageChanged)
  Q_PROPERTY(QString rangeText READ rangeText NOTIFY pageChanged)
  // The page's calls as rows, by id, with the roles of recentCallForQml (one per field).
  Q_PROPERTY(QAbstractItemModel* pageCalls READ pageCallRows CONSTANT)
  Q_PROPERTY(QList<int> pageSizes READ pageSizes CONSTANT)

 public:
  explicit CallLogPager(QObject* parent = nullptr);

  const CallLogPaging& paging() const { return paging_; }
  QVariantList history() const { return recentCallsForQml(history_); }
  void setHistory(const QVariantList& calls);
  CallLogFilter filter() const { return filter_; }
  void setFilter(CallLogFilter filter) { setFilterIndex(int(filter)); }
  // The filter at `position` of the declaration order (`all` for any other).
  void setFilterIndex(int position);

  int page() const { return paging_.page(); }
  int pageSize() const { return paging_.pageSize(); }
  int pageCount() const { return paging_.pageCount(); }
  int total() const { return int(paging_.calls().size()); }
  KeyedRowModel<RecentCall>* pageCallRows() const { return pageCalls_; }
  bool hasPreviousPage() const { return paging_.hasPreviousPage(); }
  bool hasNextPage() const { return paging_.hasNextPage(); }
  QString rangeText() const { return paging_.rangeText(); }
  QList<int> pageSizes() const;

  Q_INVOKABLE void showNextPage();
  Q_INVOKABLE void showPreviousPage();
  Q_INVOKABLE void setPageSize(int size);

 Q_SIGNALS:
  void inputsChanged();
  void pageChanged();

 private:
  void apply();
  void publish();

  QList<RecentCall> history_;
  CallLogFilter filter_ = CallLogFilter::all;
  CallLogPaging paging_;
  KeyedRowModel<RecentCall>* pageCalls_;
  QVariantList shownPage_;
};

}  // namespace quillmarsh
