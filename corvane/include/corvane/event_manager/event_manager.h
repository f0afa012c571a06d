#pragma once
// The stack's typed publish/subscribe bus. Every object of the stack that reports something is
// an EventManager (the user agent, transactions, subscribers, call sessions), and free-standing
// instances travel as bags of handlers with requests and calls. Delivery is synchronous.
//
//   EventHandler onConnected = ua.on<EventSocketConnected>([&](const EventSocketConnected&) {
//     ...
//   });
//   ua.emit(EventSocketConnected{});
//   ua.remove(onConnected);
//
// A handler has an identity: the handler object `on` gave (copies compare equal), or, for
// `EventHandler::bound`, the same member function of the same object. Registering a handler
// again moves it to the end; removing one that is not registered logs a warning.
#include <corvane/event_manager/events.h>
#include <corvane/grammar_value.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

namespace corvane {

class EventHandler {
 public:
  // A handler of records of type T; its identity is this handler and its copies.
  template <class T, class F>
  static EventHandler of(F&& function) {
    EventHandler handler(typeid(T), T::kTypeName);
    handler.call_ =
        std::make_shared<const Call>([f = std::forward<F>(function)](const EventType& record) {
          f(static_cast<const T&>(record));
        });
    return handler;
  }

  // A member function of an object as a handler; every handler made of the same object and
  // member function is the same handler.
  template <class T, class C>
  static EventHandler bound(C* object, void (C::*method)(const T&)) {
    EventHandler handler(typeid(T), T::kTypeName);
    handler.call_ = std::make_shared<const Call>([object, method](const EventType& record) {
      (object->*method)(static_cast<const T&>(record));
    });
    handler.object_ = object;
    handler.member_.resize(sizeof method);
    std::memcpy(handler.member_.data(), &method, sizeof method);
    return handler;
  }

  std::type_index type() const { return type_; }
  std::string_view typeName() const { return typeName_; }
  void operator()(const EventType& record) const { (*call_)(record); }

  friend bool operator==(const EventHandler& a, const EventHandler& b) {
    if (a.type_ != b.type_) return false;
    if (a.object_ || b.object_) return a.object_ == b.object_ && a.member_ == b.member_;
    return a.call_ == b.call_;
  }

 private:
  using Call = std::function<void(const EventType&)>;
  EventHandler(std::type_index type, std::string_view typeName)
      : type_(type), typeName_(typeName) {}

  std::type_index type_;
  std::string_view typeName_;
  std::shared_ptr<const Call> call_;
  const void* object_ = nullptr;
  std::string member_;
};

class EventManager {
 public:
  EventManager() = default;
  EventManager(const EventManager&) = default;
  EventManager& operator=(const EventManager&) = default;
  virtual ~EventManager() = default;

  // Registers the handler for its record type; a handler registered before moves to the end.
  void on(const EventHandler& handler) { addListener(handler); }
  template <class T, class F>
  EventHandler on(F&& function) {
    EventHandler handler = EventHandler::of<T>(std::forward<F>(function));
    addListener(handler);
    return handler;
  }

  // Unregisters the handler; logs a warning when it was not registered.
  void remove(const EventHandler& handler);

  // Delivers the record to the handlers of its type, in order. A handler that throws is logged
  // at error level and the next one is called; handlers added or removed meanwhile take effect
  // at the next emission.
  void emit(const EventType& record) const;

  // Whether a handler is registered for the type.
  template <class T>
  bool hasListeners() const {
    return hasListeners(typeid(T));
  }
  bool hasListeners(const EventType& record) const { return hasListeners(typeid(record)); }

  // Registers every handler of `other` here, type by type, in order; the handlers are shared.
  void addAllEventHandlers(const EventManager& other);

 private:
  bool hasListeners(std::type_index type) const;
  void addListener(const EventHandler& handler);
  std::vector<EventHandler>* listOf(std::type_index type);
  const std::vector<EventHandler>* listOf(std::type_index type) const;

  // Record type to its handlers, in the order the types were first registered.
  std::vector<std::pair<std::type_index, std::vector<EventHandler>>> listeners_;
};

struct MapHelper {
  // Lays `overlay` over `target` in place, recursively where both hold a map under a key, and
  // returns `target`. Nested maps of `target` are copied before they change, so a map shared
  // with defaults stays as it was. An absent value in the overlay throws TypeError.
  static GrammarMap& merge(GrammarMap& target, const GrammarMap& overlay);
};

}  // namespace corvane
