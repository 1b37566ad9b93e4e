#pragma once

// The npm registry that npm-sourced tools are downloaded from, found the way npm users expect, so
// that a user's mirror is honoured, no registry address is written into the program, and Node.js
// can be installed on a machine that has no npm yet.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/environment.h"
#include "platform/process_host.h"

namespace wf::tools {

// The config.json setting that names the registry.
inline constexpr std::string_view kNpmRegistrySetting = "NpmRegistry";

// Where the registry address may come from, in the order they are asked.
struct NpmRegistrySources {
  // The config.json setting; blank: not set.
  std::string Configured;
  // npm_config_registry, npm_config_userconfig (else $HOME/.npmrc) and npm_config_globalconfig
  // are read from here; null: none of them.
  const EnvironmentSnapshot* Environment = nullptr;
  // The global .npmrc files to read when npm_config_globalconfig is not set, first found wins.
  std::vector<std::filesystem::path> GlobalConfigs;
  // Both set: "npm config get registry" is asked last, when npm is found, within `Limit`.
  const ProcessHost* Host = nullptr;
  const ExecutableResolver* Resolver = nullptr;
  std::chrono::milliseconds Limit = std::chrono::seconds(15);
};

// The first source that gives an https address (http only to a loopback host): the setting, the
// environment variable, the `registry=` line of the user's .npmrc, then of the global .npmrc, then
// npm's own answer. A source giving another kind of address is passed over. nullopt when none
// gives one.
std::optional<std::string> NpmRegistry(const NpmRegistrySources& sources);

// The global .npmrc files npm itself reads on this machine: $PREFIX/etc/npmrc when PREFIX is set,
// the one beside the node found on the PATH, /usr/local/etc/npmrc and /etc/npmrc.
std::vector<std::filesystem::path> DefaultGlobalNpmConfigs(const EnvironmentSnapshot& environment,
                                                           const ExecutableResolver& resolver);

// The value of the last top-level `registry=` line of .npmrc text (comments, sections and quotes
// as npm reads them); nullopt when there is none.
std::optional<std::string> NpmrcRegistry(std::string_view npmrc);

// Why an npm-sourced tool has no address: names every place a registry can be given.
std::string NoNpmRegistryMessage(std::string_view toolName);

}  // namespace wf::tools
