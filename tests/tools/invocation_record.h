#pragma once
// What the fake tools record about how they were started, for tests to check: the arguments, the
// working folder and the environment, as members of a JSON object being written.

#include <unistd.h>

#include <string>

#include "base/json/json.h"

extern char** environ;

namespace wf::tools {

inline void WriteInvocationMembers(json::Writer& w, int argc, char** argv) {
  w.Name("args");
  w.StartArray();
  for (int i = 1; i < argc; ++i)
    w.String(argv[i]);
  w.EndArray();
  char cwd[4096];
  w.Name("cwd");
  w.String(getcwd(cwd, sizeof cwd) ? cwd : "");
  w.Name("env");
  w.StartObject();
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    w.Name(entry.substr(0, eq));
    w.String(entry.substr(eq + 1));
  }
  w.EndObject();
}

}  // namespace wf::tools
