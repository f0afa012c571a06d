#pragma once
// An insertion-ordered map from text keys to values: the parameter and header maps of URIs,
// name-addr values and the parsed-header record. Setting an existing key replaces its value in
// place. Small maps (the usual case) are searched linearly; a map that grows large (hostile
// input with thousands of parameters) gets a hash index so that every lookup stays cheap.
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

namespace corvane {

template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using const_iterator = typename std::vector<value_type>::const_iterator;
  using iterator = typename std::vector<value_type>::iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<value_type> items) {
    for (const auto& item : items) set(item.first, item.second);
  }
  OrderedMap(const OrderedMap& other) : items_(other.items_) {
    if (other.index_) buildIndex();
  }
  OrderedMap(OrderedMap&& other) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      items_ = other.items_;
      index_.reset();
      if (other.index_) buildIndex();
    }
    return *this;
  }
  OrderedMap& operator=(OrderedMap&& other) noexcept = default;

  const V* find(std::string_view key) const {
    const std::ptrdiff_t i = indexOf(key);
    return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
  }
  V* find(std::string_view key) {
    const std::ptrdiff_t i = indexOf(key);
    return i < 0 ? nullptr : &items_[static_cast<std::size_t>(i)].second;
  }
  bool contains(std::string_view key) const { return indexOf(key) >= 0; }

  // Stores the value under the key: in place when the key exists, else at the end.
  V& set(std::string key, V value) {
    const std::ptrdiff_t i = indexOf(key);
    if (i >= 0) {
      V& slot = items_[static_cast<std::size_t>(i)].second;
      slot = std::move(value);
      return slot;
    }
    return append(std::move(key), std::move(value));
  }

  // The value under the key, inserted default-constructed at the end when absent.
  V& getOrInsert(std::string_view key) {
    if (V* found = find(key)) return *found;
    return emplaceNew(key);
  }

  bool erase(std::string_view key) {
    const std::ptrdiff_t i = indexOf(key);
    if (i < 0) return false;
    items_.erase(items_.begin() + i);
    index_.reset();
    if (items_.size() > kLinearLimit) buildIndex();
    return true;
  }

  // Room for this many entries without growing.
  void reserve(std::size_t count) { items_.reserve(count); }

  void clear() {
    items_.clear();
    index_.reset();
  }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

  // The map of the same keys in the same order, each value converted by `convert` (called with
  // the value, which it may move from when the map is an rvalue). The keys are unique already,
  // so they go over without a lookup.
  template <class W, class F>
  OrderedMap<W> convertValues(F&& convert) && {
    OrderedMap<W> out;
    out.items_.reserve(items_.size());
    for (auto& [key, value] : items_) out.items_.emplace_back(std::move(key), convert(value));
    if (index_) out.buildIndex();
    clear();
    return out;
  }
  template <class W, class F>
  OrderedMap<W> convertValues(F&& convert) const& {
    OrderedMap<W> out;
    out.items_.reserve(items_.size());
    for (const auto& [key, value] : items_) out.items_.emplace_back(key, convert(value));
    if (index_) out.buildIndex();
    return out;
  }

 private:
  template <class>
  friend class OrderedMap;

  static constexpr std::size_t kLinearLimit = 16;
  static constexpr std::size_t kFirstCapacity = 4;

  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Index = std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>>;

  std::ptrdiff_t indexOf(std::string_view key) const {
    if (index_) return indexedOf(key);
    for (std::size_t i = 0; i < items_.size(); ++i) {
      if (items_[i].first == key) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
  }

  // Adds an entry whose key is not in the map.
  V& append(std::string&& key, V&& value) { return emplaceNew(std::move(key), std::move(value)); }
  // The same, the key and the value made in place in the new entry from the arguments given.
  template <class K, class... Args>
  V& emplaceNew(K&& key, Args&&... value) {
    // Most maps hold a few entries: room for them at once, not one growth at a time.
    if (items_.capacity() == 0) items_.reserve(kFirstCapacity);
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(value)...));
    if (index_) {
      indexLast();
    } else if (items_.size() > kLinearLimit) {
      buildIndex();
    }
    return items_.back().second;
  }

  // The hash index serves only maps of many entries (hostile input): its code stays out of line
  // and apart, so that the usual small map's lookups and inserts are compact where they are used.
  [[gnu::noinline, gnu::cold]] std::ptrdiff_t indexedOf(std::string_view key) const {
    auto it = index_->find(key);
    return it == index_->end() ? -1 : static_cast<std::ptrdiff_t>(it->second);
  }
  [[gnu::noinline, gnu::cold]] void indexLast() {
    index_->emplace(items_.back().first, items_.size() - 1);
  }
  [[gnu::noinline, gnu::cold]] void buildIndex() {
    index_ = std::make_unique<Index>();
    index_->reserve(items_.size() * 2);
    for (std::size_t i = 0; i < items_.size(); ++i) index_->emplace(items_[i].first, i);
  }

  std::vector<value_type> items_;
  std::unique_ptr<Index> index_;
};

}  // namespace corvane
