/*
 * Checks how an event manager registers, orders, emits, removes and merges typed handlers, then
 * how an error cause prints and how nested grammar maps merge. The handler tests share one
 * pattern: register on a fresh bag, emit a record, then compare what the handlers left behind,
 * either names in call order or counters. Failures inside the manager are observed through the
 * captured log rather than through return values. The last two tests need no fixture, since they
 * work on plain values.
 */
#include <corvane/errors.h>
#include <corvane/event_manager/call_events.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/event_manager/internal_events.h>
#include <corvane/event_manager/register_events.h>
#include <corvane/event_manager/transport_events.h>

#include <gtest/gtest.h>

#include <stdexcept>

#include "core_test_support.h"

namespace corvane {
namespace {

class EventManagerTest : public test::CapturedLog {
 protected:
  // Every call builds a separate handler, even for an equal name; only copies of one returned
  // handler count as the same registration. The handler keeps `this`, so it must not be emitted to
  // after the fixture is gone.
  EventHandler record(const std::string& name) {
    return EventHandler::of<EventSocketConnected>(
        [this, name](const EventSocketConnected&) { calls.push_back(name); });
  }
  EventManager bag;
  std::vector<std::string> calls;
};

TEST_F(EventManagerTest, SameHandlerTwiceIsCalledOnce) {
  const EventHandler a = record("A");
  bag.on(a);
  bag.on(a);
  bag.emit(EventSocketConnected{});
  EXPECT_EQ(calls, (std::vector<std::string>{"A"}));
}

// The order goes from A, B to B, A: registering a present handler again drops its old place
// instead of being ignored.
TEST_F(EventManagerTest, ReRegistrationMovesTheHandlerToTheEnd) {
  const EventHandler a = record("A");
  bag.on(a);
  bag.on(record("B"));
  bag.on(a);
  bag.emit(EventSocketConnected{});
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "A"}));
}

TEST_F(EventManagerTest, RecordsGoOnlyToHandlersOfTheirType) {
  bag.on(record("connected"));
  std::optional<std::string> cause;
  // The handler dereferences the cause unchecked, so the emitted record must have one set.
  bag.on<EventSocketDisconnected>(
      [&](const EventSocketDisconnected& e) { cause = e.cause->cause; });
  EventSocketDisconnected lost;
  lost.cause = ErrorCause{0, "Connection Error", std::nullopt};
  bag.emit(lost);
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(cause, "Connection Error");
}

TEST_F(EventManagerTest, ChangesDuringAnEmissionTakeEffectAtTheNext) {
  // The variable has to exist before the lambda that captures it by reference, so that the handler
  // can remove itself; this first value is never registered.
  EventHandler self = record("unused");
  self = EventHandler::of<EventSocketConnected>([&](const EventSocketConnected&) {
    calls.push_back("self");
    bag.remove(self);
    bag.on(record("added"));
  });
  bag.on(self);
  bag.emit(EventSocketConnected{});
  EXPECT_EQ(calls, (std::vector<std::string>{"self"}));
  // Only now does "added" run, and "self" is gone. Had the first emission walked the live list,
  // "added" could already have run there.
  bag.emit(EventSocketConnected{});
  EXPECT_EQ(calls, (std::vector<std::string>{"self", "added"}));
}

TEST_F(EventManagerTest, ThrowingHandlerDoesNotStopTheOthers) {
  bag.on(record("before"));
  bag.on<EventSocketConnected>(
      [](const EventSocketConnected&) { throw std::runtime_error("handler broke"); });
  bag.on(record("after"));
  bag.emit(EventSocketConnected{});
  EXPECT_EQ(calls, (std::vector<std::string>{"before", "after"}));
  ASSERT_EQ(at(LogLevel::error), (std::vector<std::string>{"handler broke"}));
  EXPECT_EQ(lines.back().error, "handler broke");
}

TEST_F(EventManagerTest, RemovingAnUnknownHandlerWarns) {
  const EventHandler known = record("known");
  bag.on(known);
  // The stranger has the same event type but another identity, so nothing matches: the manager
  // logs a warning and keeps the known handler.
  bag.remove(record("stranger"));
  EXPECT_EQ(at(LogLevel::warning),
            (std::vector<std::string>{
                "Failed to remove any listeners for EventType EventSocketConnected"}));
  EXPECT_TRUE(bag.hasListeners<EventSocketConnected>());
  bag.remove(known);
  EXPECT_FALSE(bag.hasListeners<EventSocketConnected>());
  EXPECT_FALSE(bag.hasListeners(EventRegistered{}));
}

struct Owner {
  void onRegistered(const EventRegistered&) { ++count; }
  int count = 0;
};

// Identity comes from the object together with the method, so separately built bindings are equal.
// That lets a caller remove one without having kept the original handler.
TEST_F(EventManagerTest, BoundMethodsOfTheSameObjectAreOneHandler) {
  Owner owner;
  Owner other;
  bag.on(EventHandler::bound(&owner, &Owner::onRegistered));
  bag.on(EventHandler::bound(&owner, &Owner::onRegistered));
  bag.on(EventHandler::bound(&other, &Owner::onRegistered));
  bag.emit(EventRegistered{});
  EXPECT_EQ(owner.count, 1);
  EXPECT_EQ(other.count, 1);
  bag.remove(EventHandler::bound(&owner, &Owner::onRegistered));
  bag.emit(EventRegistered{});
  EXPECT_EQ(owner.count, 1);
  EXPECT_EQ(other.count, 2);
  // An empty warning list confirms that the freshly built binding matched a registered one.
  EXPECT_TRUE(at(LogLevel::warning).empty());
}

TEST_F(EventManagerTest, AddAllEventHandlersSharesHandlersTypeByType) {
  EventManager caller;
  const EventHandler a = record("A");
  caller.on(a);
  int timeouts = 0;
  caller.on<EventOnRequestTimeout>([&](const EventOnRequestTimeout&) { ++timeouts; });
  bag.on(a);
  bag.on(record("B"));
  // The bag holds A, B and receives A again, which moves it behind B just as a direct registration
  // would; the timeout handler arrives under its own type.
  bag.addAllEventHandlers(caller);
  bag.emit(EventSocketConnected{});
  bag.emit(EventOnRequestTimeout{});
  EXPECT_EQ(calls, (std::vector<std::string>{"B", "A"}));
  EXPECT_EQ(timeouts, 1);
}

// An absent code or reason is printed as the word null, not left out.
TEST(ErrorCauseTest, TextForm) {
  EXPECT_EQ((ErrorCause{408, "Request Timeout", "Request Timeout"}).toString(),
            "Code: [408], Cause: Request Timeout, Reason: Request Timeout");
  EXPECT_EQ((ErrorCause{std::nullopt, "Canceled", std::nullopt}).toString(),
            "Code: [null], Cause: Canceled, Reason: null");
}

GrammarValue mapOf(std::initializer_list<std::pair<std::string, GrammarValue>> items) {
  auto m = std::make_shared<GrammarMap>();
  for (const auto& [k, v] : items) m->set(k, v);
  return GrammarValue(m);
}

TEST(MapHelperTest, DeepMerge) {
  const GrammarValue inner = mapOf({{"x", 1}, {"y", 2}});
  // Copying the map still shares the nested map behind "a", so a merge that wrote into it in place
  // would also change `inner`.
  GrammarMap target = mapOf({{"a", inner}, {"b", 3}}).map();
  MapHelper::merge(target, mapOf({{"a", mapOf({{"y", 5}})}, {"c", 4}}).map());
  EXPECT_EQ(GrammarValue(std::make_shared<GrammarMap>(target)).toDebugString(),
            "{a: {x: 1, y: 5}, b: 3, c: 4}");
  // The nested map the target shared is left as it was.
  EXPECT_EQ(inner.toDebugString(), "{x: 1, y: 2}");
  GrammarMap second = mapOf({{"a", inner}, {"b", 3}}).map();
  // A value that is not a map replaces the whole nested map, and "b", absent from the source,
  // stays.
  MapHelper::merge(second, mapOf({{"a", 7}}).map());
  EXPECT_EQ(GrammarValue(std::make_shared<GrammarMap>(second)).toDebugString(), "{a: 7, b: 3}");
  // A default-constructed value is rejected with an exception rather than overwriting the existing
  // 7.
  EXPECT_THROW(MapHelper::merge(second, mapOf({{"a", GrammarValue()}}).map()), TypeError);
}

}  // namespace
}  // namespace corvane
