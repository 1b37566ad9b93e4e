#pragma once

// StartDetached: the one way the program starts a program it hands something to and never ends
// (the default-application opener, a dialog). The program runs in a session of its own, without
// a parent-death signal, and is not a child of this program once started (SpawnDetached), so
// what it opens (a browser, a file's application) outlives this program and is never claimed by
// a run of the process host. It is started without a shell, with the given environment as it is.
//
// Threads: safe from any thread.

#include <optional>
#include <string>
#include <vector>

#include "platform/environment.h"
#include "platform/executable_resolver.h"

namespace wf {

struct DetachedStart {
  ResolvedCommand Command;
  std::vector<std::string> Args;
  // Written to its standard input, which is then closed; nullopt: /dev/null.
  std::optional<std::string> Input;
  // Return only once the program has ended (once nothing holds its output open any more): a
  // dialog that waits to be dismissed. Otherwise return as soon as it runs.
  bool WaitForEnd = false;
};

// Throws std::system_error when the program cannot be started.
void StartDetached(const DetachedStart& start, const EnvironmentSnapshot& environment);

}  // namespace wf
