#pragma once
// An insertion-ordered map for the directory's least-recently-used caches: `put` and `touch`
// move an entry to the newest end, eviction takes from the oldest end, and iteration runs from
// the oldest entry to the newest. Lookups are hashed, so a cache of 1500 entries stays cheap.

#include <cstddef>
#include <iterator>
#include <list>
#include <utility>

#include <QHash>

namespace quillmarsh {

template <typename K, typename V>
class LruMap {
 public:
  using Entry = std::pair<K, V>;
  using iterator = typename std::list<Entry>::iterator;
  using const_iterator = typename std::list<Entry>::const_iterator;

  LruMap() = default;
  // The index points into the list: a copy would point into the original.
  LruMap(const LruMap&) = delete;
  LruMap& operator=(const LruMap&) = delete;

  std::size_t size() const { return order_.size(); }
  bool empty() const { return order_.empty(); }
  bool contains(const K& key) const { return index_.contains(key); }

  // The value without moving it; null when absent.
  V* find(const K& key) {
    const auto at = index_.find(key);
    return at == index_.end() ? nullptr : &(*at)->second;
  }
  const V* find(const K& key) const {
    const auto at = index_.constFind(key);
    return at == index_.cend() ? nullptr : &(*at)->second;
  }

  // Makes the entry the newest; nothing when absent.
  void touch(const K& key) {
    const auto at = index_.find(key);
    if (at != index_.end()) order_.splice(order_.end(), order_, *at);
  }

  // Inserts or replaces the value as the newest entry.
  V& put(const K& key, V value) {
    const auto at = index_.find(key);
    if (at != index_.end()) {
      (*at)->second = std::move(value);
      order_.splice(order_.end(), order_, *at);
      return (*at)->second;
    }
    order_.emplace_back(key, std::move(value));
    index_.insert(key, std::prev(order_.end()));
    return order_.back().second;
  }

  // `key` may be the entry's own key: the entry goes last.
  bool erase(const K& key) {
    const auto at = index_.find(key);
    if (at == index_.end()) return false;
    const iterator node = *at;
    index_.erase(at);
    order_.erase(node);
    return true;
  }

  const Entry& oldest() const { return order_.front(); }
  void popOldest() {
    index_.remove(order_.front().first);
    order_.pop_front();
  }

  // Removes every entry for which `drop(key, value)` holds.
  template <typename Predicate>
  void eraseIf(Predicate drop) {
    for (auto at = order_.begin(); at != order_.end();) {
      if (drop(at->first, at->second)) {
        index_.remove(at->first);
        at = order_.erase(at);
      } else {
        ++at;
      }
    }
  }

  void clear() {
    order_.clear();
    index_.clear();
  }

  iterator begin() { return order_.begin(); }
  iterator end() { return order_.end(); }
  const_iterator begin() const { return order_.begin(); }
  const_iterator end() const { return order_.end(); }

 private:
  std::list<Entry> order_;
  QHash<K, iterator> index_;
};

}  // namespace quillmarsh
