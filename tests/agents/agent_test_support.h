#pragma once

// Helpers shared by the runner tests: readable event printing, a temporary folder, and a PATH
// folder holding the fake agent tool under the names of the real ones.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/events.h"
#include "support/test_files.h"

namespace wf {

inline void PrintTo(const SessionEvent& event, std::ostream* os) {
  *os << json::ToDisplayString(event);
}

template <EventKind K>
void PrintTo(const K& kind, std::ostream* os) {
  *os << json::ToDisplayString(SessionEvent(kind));
}

}  // namespace wf

namespace wf::testing_agents {

using testing::ReadText;
using testing::TempDir;
using testing::WriteText;

// Lines of a file, without their line ends.
inline std::vector<std::string> ReadLines(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return lines;
}

}  // namespace wf::testing_agents
