#pragma once

// KnownFolders: where the program keeps its per-user data on Linux, following the XDG base
// directory rules.
//
//   ConfigHome  $XDG_CONFIG_HOME, else $HOME/.config      (the roaming application data)
//   DataHome    $XDG_DATA_HOME, else $HOME/.local/share   (the local application data)
//   RoamingDir  ConfigHome/Wrenfold: configuration, preferences, credentials
//   LocalDir    DataHome/Wrenfold: synced styles, tools, agent installs, music, updates
//   Profile     $HOME, else the home folder of the user's account entry
//   Temp        $TMPDIR, else /tmp
//   RuntimeDir  $XDG_RUNTIME_DIR, absent when unset
//
// RoamingDir and LocalDir already end in "Wrenfold"; callers add only their own names. As the XDG
// rules require, a variable holding a relative path is ignored (the default is used). Nothing is
// created here.
//
// Threads: the record is plain data; FromEnvironment is safe from any thread.

#include <optional>
#include <string>

#include "platform/environment.h"

namespace wf {

struct KnownFolders {
  std::string ConfigHome;
  std::string DataHome;
  std::string RoamingDir;
  std::string LocalDir;
  std::string Profile;
  std::string Temp;
  std::optional<std::string> RuntimeDir;

  bool operator==(const KnownFolders&) const = default;

  // Folders for the given variables. When HOME is unset or relative, the account entry of the
  // current user is asked; when that fails too, "/" stands in so paths stay absolute.
  static KnownFolders FromEnvironment(const EnvironmentSnapshot& environment);
  // Folders for the program's own variables (EnvironmentSnapshot::Process()).
  static KnownFolders ForProcess();
};

}  // namespace wf
