#pragma once

// ErrorClassifier: tells a rate limit or a missing sign-in apart from other failures, from the
// error text an agent tool reported (or the tail of its standard error).
//
// Threads: pure; safe from any thread.

#include <optional>
#include <string_view>

#include "core/enums.h"

namespace wf {

class ErrorClassifier {
 public:
  // RateLimited or NotLoggedIn when the text says so (letter case ignored); nothing for blank
  // text or text that says neither. A text naming both counts as rate limited.
  static std::optional<ErrorKind> Classify(std::string_view text);
};

}  // namespace wf
