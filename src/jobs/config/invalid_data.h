#pragma once
// The failure kind for data that is well-formed but not acceptable: a configuration that breaks a
// rule (messages begin "config: "), a style folder that cannot be used. It carries a short English
// message for the user; callers tell it apart from I/O errors and JSON reader errors by its type.

#include <stdexcept>

namespace wf {

class InvalidDataException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace wf
