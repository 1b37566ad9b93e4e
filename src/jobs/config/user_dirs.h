#pragma once
// The two per-user folders this module needs before the platform layer exists: the user's profile
// (home) folder and the roaming application-data folder "Wrenfold", following the XDG rules
// ($XDG_CONFIG_HOME, else $HOME/.config). A variable holding a relative path is ignored.
//
// Threads: safe from any thread as long as nobody changes the environment meanwhile.

#include <filesystem>
#include <optional>
#include <string_view>

namespace wf::user_dirs {

// $HOME when it is absolute, else the home folder of the user's account entry, else "/".
std::filesystem::path Profile();

// <config home>/Wrenfold, where config.json and preferences.json live.
std::filesystem::path RoamingDir();

// The rule behind RoamingDir, for given variable values (nullopt: unset).
std::filesystem::path RoamingDirFrom(std::optional<std::string_view> xdgConfigHome,
                                     const std::filesystem::path& profile);

}  // namespace wf::user_dirs
