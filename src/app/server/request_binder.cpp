/*
 * Reads query values and the body's type for route handlers, noting failures instead of throwing
 * at once. Text is the base of the other query getters, which set failed_, while body problems go
 * to bodyStatus_; Check turns either into a BindFailure. The functions at the end build the JSON
 * answers, success and error alike, on one JsonText.
 */
#include "app/server/request_binder.h"

#include <charconv>

namespace wf::server {

namespace {

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

// Parameters are cut at the first semicolon: "Application/Problem+JSON; charset=utf-8" becomes
// "application/problem+json" and passes by its suffix.
bool IsJsonMediaType(std::string_view type) {
  type = TrimSpace(type.substr(0, type.find(';')));
  std::string lower(type);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return lower == "application/json" ||
         (lower.find('/') != std::string::npos && lower.size() > 5 && lower.ends_with("+json"));
}

}  // namespace

std::optional<int64_t> RequestBinder::ParseInt64(std::string_view text) {
  text = TrimSpace(text);
  // from_chars takes a minus but no plus, so one plus is dropped first; "+" alone is then empty
  // and gives nullopt.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text.front() == '+') return std::nullopt;
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be used: "12a" stops at the "a", and 9223372036854775808 is out of range,
  // so both give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::string> RequestBinder::Text(std::string_view name) {
  const auto values = request_.QueryValues(name);
  if (values.empty()) return std::nullopt;
  // For ?id=1&id=2 this gives "1,2", which Int64 then rejects at the comma.
  std::string joined(values.front());
  for (size_t i = 1; i < values.size(); ++i) {
    joined.push_back(',');
    joined += values[i];
  }
  return joined;
}

std::string RequestBinder::RequiredText(std::string_view name) {
  auto value = Text(name);
  // Only absence fails; a present but empty value passes as "".
  if (!value) failed_ = true;
  return value.value_or("");
}

std::optional<int64_t> RequestBinder::Int64(std::string_view name) {
  const auto text = Text(name);
  // Empty counts as absent, but a value of spaces alone reaches ParseInt64 and fails.
  if (!text || text->empty()) return std::nullopt;
  auto value = ParseInt64(*text);
  if (!value) failed_ = true;
  return value;
}

std::optional<bool> RequestBinder::Bool(std::string_view name) {
  const auto text = Text(name);
  if (!text || text->empty()) return std::nullopt;
  std::string lower = *text;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // Nothing is trimmed here, so " true" fails, unlike numbers.
  if (lower == "true") return true;
  if (lower == "false") return false;
  failed_ = true;
  return std::nullopt;
}

bool RequestBinder::CheckBodyType() {
  // The type is judged before emptiness, so an empty body sent with a wrong type gives 415, not
  // 400.
  if (request_.HasBody) {
    const auto type = request_.Header("Content-Type");
    if (!type || !IsJsonMediaType(*type)) {
      bodyStatus_ = 415;
      return false;
    }
  }
  if (TrimSpace(request_.Body).empty()) {
    bodyStatus_ = 400;
    return false;
  }
  return true;
}

void RequestBinder::Check() const {
  // The body's status wins when a query value failed too.
  if (bodyStatus_ != 0) throw BindFailure(bodyStatus_);
  if (failed_) throw BindFailure(400);
}

Response JsonText(std::string json) {
  return Response::Text(200, "application/json; charset=utf-8", std::move(json));
}

Response JsonText(TextPieces json) {
  Response r = JsonText(std::string());
  r.MoreBody = std::move(json);
  return r;
}

Response Bad(std::string message, int status) {
  Response r = JsonText(json::ToJson(ApiError{.Error = std::move(message)}));
  r.Status = status;
  return r;
}

Response Fail(const std::exception& error) {
  return Bad(error.what(), 400);
}

}  // namespace wf::server
