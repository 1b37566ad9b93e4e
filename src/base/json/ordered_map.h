#pragma once
// A small map that keeps the order in which keys were first added. JSON objects written from it
// list their members in that order, and reading a JSON object into it keeps the document's order.

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf {

template <class V>
class OrderedMap {
 public:
  using Entry = std::pair<std::string, V>;
  using const_iterator = typename std::vector<Entry>::const_iterator;

  OrderedMap() = default;
  OrderedMap(std::initializer_list<Entry> entries) {
    for (const auto& e : entries)
      Set(e.first, e.second);
  }

  // Replaces the value of an existing key in place, so the key keeps its first position.
  void Set(std::string key, V value) {
    if (auto* v = FindMutable(key)) {
      *v = std::move(value);
      return;
    }
    entries_.emplace_back(std::move(key), std::move(value));
  }
  bool Erase(std::string_view key) {
    auto it = std::find_if(entries_.begin(), entries_.end(),
                           [&](const Entry& e) { return e.first == key; });
    if (it == entries_.end()) return false;
    entries_.erase(it);
    return true;
  }
  const V* Find(std::string_view key) const {
    for (const auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  V* FindMutable(std::string_view key) {
    for (auto& e : entries_)
      if (e.first == key) return &e.second;
    return nullptr;
  }
  bool Contains(std::string_view key) const { return Find(key) != nullptr; }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const_iterator begin() const { return entries_.begin(); }
  const_iterator end() const { return entries_.end(); }
  void clear() { entries_.clear(); }

  // Maps compare by content: the same keys with the same values, whatever their order.
  bool operator==(const OrderedMap& other) const {
    if (entries_.size() != other.entries_.size()) return false;
    for (const auto& e : entries_) {
      const V* v = other.Find(e.first);
      if (v == nullptr || !(*v == e.second)) return false;
    }
    return true;
  }

 private:
  std::vector<Entry> entries_;
};

using StringMap = OrderedMap<std::string>;

}  // namespace wf
