#pragma once
// Small helpers shared by the configuration tests: a private temporary folder, file access and the
// golden files under tests/fixtures/config.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include "support/test_files.h"

namespace wf::testing {

inline std::filesystem::path Golden(const std::string& name) {
  return std::filesystem::path(WF_FIXTURES_DIR) / "config" / name;
}

// Sets an environment variable for the life of the guard (tests run one at a time).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace wf::testing
