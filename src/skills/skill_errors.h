#pragma once

// The failures of the skills library that carry a message for the user. I/O failures are
// std::system_error (std::filesystem::filesystem_error included) and are told apart from these.

#include <stdexcept>

namespace wf {

// Invalid data: a style folder that breaks the format (the message says how, for example
// "frontmatter 'name' missing"), or a built-in resource the program lacks.
class SkillFormatError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A folder an operation needs is not there (an engine style's folder at install time).
class SkillFolderNotFoundError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace wf
