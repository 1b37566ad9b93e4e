#pragma once

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace wf::http {

// An ordered list of HTTP header fields. Names keep the spelling they were added with and are
// looked up without regard to ASCII case, as HTTP requires. A name may occur several times (a
// response may repeat a field); `Get` answers the first occurrence.
//
// A plain value type: copy it freely; not synchronised.
class HttpHeaders {
 public:
  using Entry = std::pair<std::string, std::string>;

  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<Entry> entries);

  // Appends a field, keeping any earlier field of the same name.
  void Add(std::string name, std::string value);
  // Replaces every field of that name by one field (appended when there was none).
  void Set(std::string name, std::string value);
  // Removes every field of that name.
  void Remove(std::string_view name);

  bool Contains(std::string_view name) const;
  // The value of the first field of that name.
  std::optional<std::string> Get(std::string_view name) const;
  // The values of every field of that name, in order.
  std::vector<std::string> GetAll(std::string_view name) const;

  const std::vector<Entry>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

  bool operator==(const HttpHeaders&) const = default;

 private:
  std::vector<Entry> entries_;
};

}  // namespace wf::http
