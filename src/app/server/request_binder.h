#pragma once

// RequestBinder: reads the values of a request for route handlers; and the shared answer helpers.
//
// A handler reads its parameters through one RequestBinder and then calls Check() before using
// any of them: a value that is missing or does not parse makes its getter return a default and is
// remembered, so every parameter is looked at before the answer is chosen. Check() then throws
// BindFailure with the body's status (415, 400) when the body failed, else 400; the server
// answers that status alone, with no body, and logs nothing. A body over the server's limit never
// reaches a handler (413).
//
// Request bodies are read with the lenient profile of the JSON contract (ReadRequestBody): member
// names without regard to case, numbers inside strings.

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "app/server/http_message.h"
#include "base/json/binding.h"
#include "core/api_bodies.h"

namespace wf::server {

class BindFailure : public std::exception {
 public:
  explicit BindFailure(int status) : Status(status) {}
  const char* what() const noexcept override { return "request binding failed"; }
  int Status;
};

class RequestBinder {
 public:
  explicit RequestBinder(const Request& request) : request_(request) {}

  // A query value; several values of one name are joined with ",". Present but empty is "".
  std::optional<std::string> Text(std::string_view name);
  std::string RequiredText(std::string_view name);
  // Whole numbers: optional white space around, an optional sign, decimal digits. Absent or empty
  // gives nullopt; anything else that does not parse fails.
  std::optional<int64_t> Int64(std::string_view name);
  // "true" or "false" in any letter case.
  std::optional<bool> Bool(std::string_view name);

  // The JSON body as T. Fails with 415 when a body is sent with a type that is not JSON
  // ("application/json" or "+json", any parameters), 400 when it is absent, empty, null or does
  // not read as T.
  template <class T>
  T Body() {
    if (!CheckBodyType()) return T{};
    try {
      if (auto value = ReadRequestBody<T>(request_.Body)) return std::move(*value);
    } catch (const json::JsonException&) {
    }
    bodyStatus_ = 400;
    return T{};
  }

  // Throws BindFailure when anything failed.
  void Check() const;

  // Whole-number parsing of the binding rules; exposed for headers such as Last-Event-ID.
  static std::optional<int64_t> ParseInt64(std::string_view text);

 private:
  bool CheckBodyType();

  const Request& request_;
  bool failed_ = false;
  int bodyStatus_ = 0;
};

// 200 with "application/json; charset=utf-8" and the text as it is.
Response JsonText(std::string json);
// The same with a text in pieces, sent without joining them.
Response JsonText(TextPieces json);
// 200 with the value written with its JSON contract.
template <class T>
Response Json(const T& value, json::Layout layout = json::Layout::Compact) {
  return JsonText(json::ToJson(value, layout));
}
// `status` with an ApiError body holding the message.
Response Bad(std::string message, int status);
// Bad with the error's message and 400.
Response Fail(const std::exception& error);

}  // namespace wf::server
