// The call log's rules as tables: the home screen's filter, the page arithmetic with its range
// text, how new inputs move the page, and the pager QML reads.
#include "features/softphone/presentation/call_log_paging.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include <QSignalSpy>

#include "quillmarsh/testing/notify_spies.h"
#include "row_spies.h"

namespace quillmarsh {
namespace {

// `count` calls "c-0" … newest first, their types cycling through `types`.
QList<RecentCall> history(int count, const QList<CallType>& types = {CallType::outgoing}) {
  // Everything about a call follows from its index, so two histories made with the same types
  // share their leading calls and equal arguments give equal lists. The types must not be empty,
  // since the index is taken modulo their count.
  QList<RecentCall> calls;
  for (int i = 0; i < count; ++i) {
    RecentCall call;
    call.id = QStringLiteral("c-%1").arg(i);
    call.type = types.at(i % types.size());
    call.name = QStringLiteral("Caller %1").arg(i);
    // The index is padded to at least two digits, so call 7 ends in 07 and the numbers of up to
    // 100 calls keep one length.
    call.number = QStringLiteral("20255501%1").arg(i, 2, 10, QLatin1Char('0'));
    // The minutes wrap at 60, so call 60 would show 9:00 AM again like call 0; only the ids tell
    // all calls apart.
    call.time = QStringLiteral("9:%1 AM").arg(i % 60, 2, 10, QLatin1Char('0'));
    call.initials = QStringLiteral("C%1").arg(i % 10);
    // Calls 0, 3, 6 and so on get no duration, which gives every history both shapes. The others
    // run from 0:10 to 0:59, so call 1 has 0:11.
    if (i % 3 != 0) call.duration = QStringLiteral("0:%1").arg(10 + i % 50);
    calls.append(call);
  }
  return calls;
}

// The order is kept, so comparing the result with a list of ids checks which calls are there and
// how they are sorted.
QStringList idsOf(const QList<RecentCall>& calls) {
  QStringList ids;
  for (const RecentCall& call : calls) ids.append(call.id);
  return ids;
}

// The steps run on a fresh paging, and the other fields are the state expected after the last
// step. The page counts from 0 while the range text counts from 1.
struct PagingCase {
  const char* what;
  std::function<void(CallLogPaging&)> steps;
  int page;
  int pageSize;
  QString range;
  bool previous;
  bool next;
  int shown;
};

// The range is expected to start at page * size + 1 and to end at the full page or the total,
// whichever is smaller: page 2 at 25 of 60 calls gives 51 to 60. An empty history is the exception
// and starts at 0.
TEST(CallLogPagingTest, PagesRangesAndButtons) {
  const std::vector<PagingCase> table{
      {"no history", [](CallLogPaging& p) { p.setInputs({}, CallLogFilter::all); }, 0, 10,
       QStringLiteral("0\u20130 of 0 calls"), false, false, 0},
      {"no history, next and previous do nothing",
       [](CallLogPaging& p) {
         // An empty history still has its page 0, and a step in either direction must leave it
         // there.
         p.setInputs({}, CallLogFilter::all);
         p.showNextPage();
         p.showPreviousPage();
       },
       0, 10, QStringLiteral("0\u20130 of 0 calls"), false, false, 0},
      {"11 calls at 10, first page",
       [](CallLogPaging& p) { p.setInputs(history(11), CallLogFilter::all); }, 0, 10,
       QStringLiteral("1\u201310 of 11 calls"), false, true, 10},
      {"11 calls at 10, next page",
       [](CallLogPaging& p) {
         p.setInputs(history(11), CallLogFilter::all);
         p.showNextPage();
       },
       1, 10, QStringLiteral("11\u201311 of 11 calls"), true, false, 1},
      {"11 calls at 10, next twice stays on the last",
       [](CallLogPaging& p) {
         p.setInputs(history(11), CallLogFilter::all);
         p.showNextPage();
         // The eleventh call sits alone on page 1, so this second step has nowhere to go.
         p.showNextPage();
       },
       1, 10, QStringLiteral("11\u201311 of 11 calls"), true, false, 1},
      {"previous from the second page",
       [](CallLogPaging& p) {
         p.setInputs(history(11), CallLogFilter::all);
         p.showNextPage();
         p.showPreviousPage();
         // This step starts from page 0 and must not make the page negative.
         p.showPreviousPage();
       },
       0, 10, QStringLiteral("1\u201310 of 11 calls"), false, true, 10},
      {"exactly one full page",
       [](CallLogPaging& p) { p.setInputs(history(10), CallLogFilter::all); }, 0, 10,
       QStringLiteral("1\u201310 of 10 calls"), false, false, 10},
      {"60 calls at 25 on the third page",
       [](CallLogPaging& p) {
         p.setInputs(history(60), CallLogFilter::all);
         p.setPageSize(25);
         p.showNextPage();
         p.showNextPage();
       },
       2, 25, QStringLiteral("51\u201360 of 60 calls"), true, false, 10},
      {"60 calls at 25 on the third page, then 10 per page",
       [](CallLogPaging& p) {
         p.setInputs(history(60), CallLogFilter::all);
         p.setPageSize(25);
         p.showNextPage();
         p.showNextPage();
         // A new size does not look for the page that holds the call shown before: call 51 would
         // be on page 5 at 10 per page, but the expected page is 0.
         p.setPageSize(10);
       },
       0, 10, QStringLiteral("1\u201310 of 60 calls"), false, true, 10},
      {"the same size keeps the page",
       [](CallLogPaging& p) {
         p.setInputs(history(60), CallLogFilter::all);
         p.showNextPage();
         p.showNextPage();
         // Ten is the size a new paging starts with, so this is no change and must not send the
         // user back to the first page.
         p.setPageSize(10);
       },
       2, 10, QStringLiteral("21\u201330 of 60 calls"), true, true, 10},
      {"a size not offered changes nothing",
       [](CallLogPaging& p) {
         p.setInputs(history(60), CallLogFilter::all);
         p.showNextPage();
         // None of these three is among the offered sizes 10, 25 and 50, so the size and the page
         // both have to survive them.
         p.setPageSize(0);
         p.setPageSize(-5);
         p.setPageSize(11);
       },
       1, 10, QStringLiteral("11\u201320 of 60 calls"), true, true, 10},
      {"50 per page",
       [](CallLogPaging& p) {
         p.setInputs(history(60), CallLogFilter::all);
         p.setPageSize(50);
         p.showNextPage();
       },
       1, 50, QStringLiteral("51\u201360 of 60 calls"), true, false, 10},
      {"a history shrinking under the last page shows the new last page",
       [](CallLogPaging& p) {
         p.setInputs(history(35), CallLogFilter::all);
         p.showNextPage();
         p.showNextPage();
         p.showNextPage();
         // 35 calls make four pages and the steps reach page 3. Twelve calls leave two, so the
         // page is pulled back to 1, the nearest that exists, and not to 0.
         p.setInputs(history(12), CallLogFilter::all);
       },
       1, 10, QStringLiteral("11\u201312 of 12 calls"), true, false, 2},
      {"a history emptied shows the first page",
       [](CallLogPaging& p) {
         p.setInputs(history(35), CallLogFilter::all);
         p.showNextPage();
         p.setInputs({}, CallLogFilter::all);
       },
       0, 10, QStringLiteral("0\u20130 of 0 calls"), false, false, 0},
      {"a growing history keeps the page",
       [](CallLogPaging& p) {
         p.setInputs(history(21), CallLogFilter::all);
         p.showNextPage();
         p.showNextPage();
         // Page 2 held a single call of the 21. With 40 it is full and a fourth page follows, so
         // next becomes possible without the page moving.
         p.setInputs(history(40), CallLogFilter::all);
       },
       2, 10, QStringLiteral("21\u201330 of 40 calls"), true, true, 10},
      {"another filter goes to the first page",
       [](CallLogPaging& p) {
         p.setInputs(history(40), CallLogFilter::all);
         p.showNextPage();
         // The list stays at 40 calls, so page 1 would still be valid; the return to page 0 comes
         // from the changed filter alone.
         p.setInputs(history(40), CallLogFilter::outgoing);
       },
       0, 10, QStringLiteral("1\u201310 of 40 calls"), false, true, 10},
      {"the same filter keeps the page",
       [](CallLogPaging& p) {
         // These calls are all outgoing, yet 40 are counted under the missed filter: the paging
         // takes its calls as already filtered and uses the filter only to notice a change.
         p.setInputs(history(40), CallLogFilter::missed);
         p.showNextPage();
         p.setInputs(history(40), CallLogFilter::missed);
       },
       1, 10, QStringLiteral("11\u201320 of 40 calls"), true, true, 10},
  };
  for (const PagingCase& row : table) {
    SCOPED_TRACE(row.what);
    // A new paging for each row keeps the page and size of one case out of the next.
    CallLogPaging paging;
    row.steps(paging);
    EXPECT_EQ(paging.page(), row.page);
    EXPECT_EQ(paging.pageSize(), row.pageSize);
    EXPECT_EQ(paging.rangeText(), row.range);
    EXPECT_EQ(paging.hasPreviousPage(), row.previous);
    EXPECT_EQ(paging.hasNextPage(), row.next);
    EXPECT_EQ(paging.pageCalls().size(), row.shown);
  }
}

TEST(CallLogPagingTest, PageCountsAndThePagesCalls) {
  CallLogPaging paging;
  // Before any input there is one page, not zero, so page 0 is valid from the start.
  EXPECT_EQ(paging.pageCount(), 1);
  paging.setInputs(history(60), CallLogFilter::all);
  EXPECT_EQ(paging.pageCount(), 6);
  paging.setPageSize(25);
  EXPECT_EQ(paging.pageCount(), 3);
  paging.showNextPage();
  // Page 1 at 25 covers the indexes 25 to 49, both ends included.
  EXPECT_EQ(idsOf(paging.pageCalls()).first(), QStringLiteral("c-25"));
  EXPECT_EQ(idsOf(paging.pageCalls()).last(), QStringLiteral("c-49"));
  paging.setPageSize(50);
  EXPECT_EQ(paging.pageCount(), 2);
}

TEST(CallLogFilterTest, EachFilterKeepsOnlyItsTypeInOrder) {
  // The five types repeat, so c-0 and c-5 share one. Missed stands twice in the cycle and
  // therefore matches four of the ten calls, the others two each.
  const QList<RecentCall> calls =
      history(10, {CallType::incoming, CallType::missed, CallType::outgoing, CallType::rejected,
                   CallType::missed});
  EXPECT_EQ(idsOf(filteredCalls(calls, CallLogFilter::all)), idsOf(calls));
  EXPECT_EQ(idsOf(filteredCalls(calls, CallLogFilter::incoming)), QStringList({"c-0", "c-5"}));
  EXPECT_EQ(idsOf(filteredCalls(calls, CallLogFilter::missed)),
            QStringList({"c-1", "c-4", "c-6", "c-9"}));
  EXPECT_EQ(idsOf(filteredCalls(calls, CallLogFilter::outgoing)), QStringList({"c-2", "c-7"}));
  EXPECT_EQ(idsOf(filteredCalls(calls, CallLogFilter::rejected)), QStringList({"c-3", "c-8"}));
  EXPECT_EQ(callLogFilterAt(3), CallLogFilter::missed);
  // An index outside the filters, on either side, falls back to showing all calls.
  EXPECT_EQ(callLogFilterAt(5), CallLogFilter::all);
  EXPECT_EQ(callLogFilterAt(-1), CallLogFilter::all);
}

TEST(CallTypeMetaTest, FixedLabelsAndColours) {
  EXPECT_EQ(callTypeMeta(CallType::incoming).label, QStringLiteral("Incoming"));
  // The value is read as alpha, red, green, blue, so the leading FF also checks that the colour is
  // opaque.
  EXPECT_EQ(callTypeMeta(CallType::incoming).color.rgba(), 0xFF4ADE80u);
  EXPECT_EQ(callTypeMeta(CallType::outgoing).label, QStringLiteral("Outgoing"));
  EXPECT_EQ(callTypeMeta(CallType::outgoing).color.rgba(), 0xFF38BDF8u);
  EXPECT_EQ(callTypeMeta(CallType::missed).label, QStringLiteral("Missed"));
  EXPECT_EQ(callTypeMeta(CallType::missed).color.rgba(), 0xFFF87171u);
  EXPECT_EQ(callTypeMeta(CallType::rejected).label, QStringLiteral("Rejected"));
  EXPECT_EQ(callTypeMeta(CallType::rejected).color.rgba(), 0xFFFB923Cu);
}

TEST(CallLogPagerTest, FiltersTheHistoryAndKeepsRowsWhenNothingChanged) {
  CallLogPager pager;
  // The spies are attached before the first history, so the ten rows of the first page count as
  // insertions.
  testing::RowSignalSpies rows(pager.pageCallRows());
  testing::NotifySpies spies(&pager);
  const QList<RecentCall> calls = history(30, {CallType::outgoing, CallType::missed});
  pager.setHistory(recentCallsForQml(calls));
  EXPECT_EQ(pager.total(), 30);
  EXPECT_EQ(pager.rangeText(), QStringLiteral("1\u201310 of 30 calls"));
  EXPECT_EQ(rows.inserted, 10);
  pager.showNextPage();
  EXPECT_EQ(pager.page(), 1);
  EXPECT_EQ(pager.pageCallRows()->get(0).value("id").toString(), QStringLiteral("c-10"));
  // The window hands the same history again on every change of its controllers.
  rows.clear();
  spies.clear();
  // The maps are built anew from equal calls, so the pager has to compare contents to find that
  // nothing changed.
  pager.setHistory(recentCallsForQml(calls));
  EXPECT_EQ(rows.inserted + rows.removed + rows.moved + rows.resets, 0);
  EXPECT_TRUE(rows.changedRows.isEmpty());
  EXPECT_TRUE(spies.fired().isEmpty());
  EXPECT_EQ(pager.page(), 1);
  pager.setFilterIndex(int(CallLogFilter::missed));
  EXPECT_EQ(pager.page(), 0);
  // The two types alternate over 30 calls, which leaves 15 missed ones. The total counts the
  // filtered history, not the page.
  EXPECT_EQ(pager.total(), 15);
  EXPECT_EQ(pager.pageCallRows()->get(0).value("type").toString(), QStringLiteral("missed"));
  pager.setPageSize(25);
  EXPECT_EQ(pager.pageSize(), 25);
  EXPECT_EQ(pager.pageSizes(), QList<int>({10, 25, 50}));
  // Counted since the last clear, so even another filter and another page size must update the
  // rows without a model reset.
  EXPECT_EQ(rows.resets, 0);
}

TEST(CallLogPagerTest, ANewCallAndAChangedCallTouchOnlyTheirRows) {
  CallLogPager pager;
  QList<RecentCall> calls = history(12);
  pager.setHistory(recentCallsForQml(calls));
  // Attached after the first history, so only the two changes below are counted.
  testing::RowSignalSpies rows(pager.pageCallRows());
  testing::NotifySpies spies(&pager);

  // A call comes in on top: it is inserted, the tenth row leaves for the next page.
  RecentCall newest = calls.first();
  // The copy differs from the old first call by its id alone, so only the id can show that a row
  // was added.
  newest.id = QStringLiteral("c-new");
  calls.prepend(newest);
  pager.setHistory(recentCallsForQml(calls));
  // The page goes from c-0 to c-9 over to c-new and c-0 to c-8: one row in, one out, and the rest
  // merely shift without counting as moved.
  EXPECT_EQ(rows.inserted, 1);
  EXPECT_EQ(rows.removed, 1);
  EXPECT_EQ(rows.resets + rows.moved, 0);
  EXPECT_TRUE(rows.changedRows.isEmpty());
  EXPECT_EQ(pager.pageCallRows()->get(0).value("id").toString(), QStringLiteral("c-new"));
  EXPECT_EQ(spies.fired(), QStringList({"inputsChanged", "pageChanged"}));  // "of 13 calls"

  // A call's name is resolved: that row alone changes, the page stays.
  rows.clear();
  spies.clear();
  // After the prepend, index 3 is the call c-2, and on page 0 the index in the history is also the
  // row.
  calls[3].name = QStringLiteral("Resolved Name");
  pager.setHistory(recentCallsForQml(calls));
  EXPECT_EQ(rows.changedRows, QList<int>{3});
  EXPECT_EQ(rows.inserted + rows.removed + rows.moved + rows.resets, 0);
  // Neither the total nor the page differs, so the range text stays and pageChanged must not fire.
  EXPECT_EQ(spies.fired(), QStringList{"inputsChanged"});
}

TEST(CallLogPagerTest, ACallRoundTripsThroughItsMap) {
  // Three calls cover both shapes: c-0 has no duration, c-1 and c-2 have one, and each must come
  // back as it was.
  for (const RecentCall& call : history(3, {CallType::rejected})) {
    const RecentCall back = recentCallFromQml(recentCallForQml(call));
    EXPECT_EQ(back.id, call.id);
    EXPECT_EQ(back.type, call.type);
    EXPECT_EQ(back.name, call.name);
    EXPECT_EQ(back.number, call.number);
    EXPECT_EQ(back.duration, call.duration);
    EXPECT_EQ(back.time, call.time);
    EXPECT_EQ(back.initials, call.initials);
  }
  // The first call of a history has no duration, which the map tells by a flag and an empty text.
  const QVariantMap none = recentCallForQml(history(1).first());
  EXPECT_FALSE(none.value("hasDuration").toBool());
  EXPECT_EQ(none.value("duration").toString(), QString());
}

}  // namespace
}  // namespace quillmarsh
