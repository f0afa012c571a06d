/*
 * Delivers events to handlers kept in one list per event type, and merges nested maps.
 * Registration, removal and emission find their list through listOf, which compares types for
 * equality, so an event reaches the handlers stored under exactly its own type. Handlers run in
 * list order, and the failure of one does not stop the next.
 */
#include <corvane/errors.h>
#include <corvane/event_manager/event_manager.h>
#include <corvane/logger.h>

#include <algorithm>

namespace corvane {

// Missing parts print as null, for example Code: [486], Cause: Busy, Reason: null.
std::string ErrorCause::toString() const {
  return "Code: [" + (status_code ? std::to_string(*status_code) : std::string("null")) +
         "], Cause: " + cause.value_or("null") + ", Reason: " + reason_phrase.value_or("null");
}

// The pointer leads into listeners_, so use it before another type is added.
std::vector<EventHandler>* EventManager::listOf(std::type_index type) {
  for (auto& [key, list] : listeners_) {
    if (key == type) return &list;
  }
  return nullptr;
}

const std::vector<EventHandler>* EventManager::listOf(std::type_index type) const {
  for (const auto& [key, list] : listeners_) {
    if (key == type) return &list;
  }
  return nullptr;
}

void EventManager::addListener(const EventHandler& handler) {
  try {
    std::vector<EventHandler>* list = listOf(handler.type());
    if (!list) list = &listeners_.emplace_back(handler.type(), std::vector<EventHandler>{}).second;
    // A handler appears at most once in its list. Adding it again moves it to the end: A, B plus A
    // gives B, A.
    const auto found = std::find(list->begin(), list->end(), handler);
    if (found != list->end()) list->erase(found);
    list->push_back(handler);
  } catch (const std::exception& e) {
    logger().error(e.what(), e.what());
  }
}

void EventManager::remove(const EventHandler& handler) {
  std::vector<EventHandler>* list = listOf(handler.type());
  // A type without a list returns silently; the warning is for a list that lacks this handler.
  if (!list) return;
  const auto found = std::find(list->begin(), list->end(), handler);
  if (found == list->end()) {
    logger().warning("Failed to remove any listeners for EventType " +
                     std::string(handler.typeName()));
    return;
  }
  list->erase(found);
}

void EventManager::emit(const EventType& record) const {
  // Runs outside the try block, so an exception from it reaches the caller, unlike one from a
  // handler.
  record.sanityCheck();
  const std::vector<EventHandler>* list = listOf(typeid(record));
  if (!list || list->empty()) return;
  // A copy: handlers may register or remove handlers of this bag while they run.
  const std::vector<EventHandler> handlers = *list;
  for (const EventHandler& handler : handlers) {
    try {
      handler(record);
    } catch (const std::exception& e) {
      logger().error(e.what(), e.what());
    } catch (...) {
      logger().error("unknown failure in a handler of " + std::string(record.typeName()));
    }
  }
}

bool EventManager::hasListeners(std::type_index type) const {
  const std::vector<EventHandler>* list = listOf(type);
  // remove() leaves emptied lists in place, so finding a list is not enough.
  return list && !list->empty();
}

void EventManager::addAllEventHandlers(const EventManager& other) {
  // Adding to itself would erase and append in the list being iterated.
  if (&other == this) return;
  for (const auto& [type, list] : other.listeners_) {
    for (const EventHandler& handler : list) addListener(handler);
  }
}

GrammarMap& MapHelper::merge(GrammarMap& target, const GrammarMap& overlay) {
  for (const auto& [key, value] : overlay) {
    // Keys handled before the throw stay changed in target.
    if (value.isAbsent())
      throw TypeError("MapHelper.merge: the overlay maps \"" + key + "\" to nothing");
    const GrammarValue* current = target.find(key);
    if (current && current->isMap() && value.isMap()) {
      // Merging into a copy leaves the old nested map untouched: {a: {x: 1}} with {a: {y: 2}}
      // gives {a: {x: 1, y: 2}}.
      auto merged = std::make_shared<GrammarMap>(current->map());
      merge(*merged, value.map());
      target.set(key, GrammarValue(std::move(merged)));
    } else {
      target.set(key, value);
    }
  }
  return target;
}

}  // namespace corvane
