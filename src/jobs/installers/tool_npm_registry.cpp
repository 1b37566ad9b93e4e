#include "jobs/installers/tool_npm_registry.h"

#include "base/fs/fs.h"
#include "base/http/url.h"
#include "base/text/text.h"

namespace wf::tools {

namespace {

namespace stdfs = std::filesystem;

// An .npmrc is a few lines; anything far larger is not one.
constexpr size_t kNpmrcMaxBytes = 1u << 20;

std::optional<std::string> Permitted(std::optional<std::string> address) {
  if (!address) return std::nullopt;
  std::string trimmed(text::Trim(*address));
  if (trimmed.empty() || !http::IsPermittedUrl(trimmed, /*allowLoopbackHttp=*/true)) {
    return std::nullopt;
  }
  return trimmed;
}

// npm reads its npm_config_* variables in either case.
std::optional<std::string> NpmVariable(const EnvironmentSnapshot* environment,
                                       std::string_view key) {
  if (environment == nullptr) return std::nullopt;
  const std::string lower = "npm_config_" + std::string(key);
  if (auto value = environment->GetNonEmpty(lower)) return value;
  return environment->GetNonEmpty(text::ToUpperInvariant(lower));
}

std::optional<std::string> FromNpmrc(const stdfs::path& file) {
  auto content = fs::TryReadFile(file, kNpmrcMaxBytes);
  if (!content) return std::nullopt;
  return NpmrcRegistry(*content);
}

std::optional<std::string> AskNpm(const ProcessHost& host, const ExecutableResolver& resolver,
                                  std::chrono::milliseconds limit) {
  auto npm = resolver.Resolve("npm");
  if (!npm) return std::nullopt;
  std::shared_ptr<ProcessRun> run;
  try {
    run = host.Start({.Command = *npm, .Args = {"config", "get", "registry"}, .StdinText = ""});
  } catch (const std::system_error&) {
    return std::nullopt;
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::optional<std::string> address;
  auto lines = run->Lines();
  for (;;) {
    auto line = lines.ReadUntil(deadline);
    if (line.Status != ChannelReadStatus::Item) break;
    const std::string_view said = text::Trim(line.Value->Text);
    if (!line.Value->IsStderr && !address && !said.empty()) address = std::string(said);
  }
  run->Dispose();
  const auto exit = run->Exited().TryGet();
  if (!exit || exit->ExitCode != 0) return std::nullopt;
  return address;
}

}  // namespace

std::optional<std::string> NpmrcRegistry(std::string_view npmrc) {
  std::optional<std::string> found;
  bool inSection = false;
  while (!npmrc.empty()) {
    const size_t end = npmrc.find('\n');
    std::string_view line = text::Trim(npmrc.substr(0, end));
    npmrc = end == std::string_view::npos ? std::string_view() : npmrc.substr(end + 1);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // Keys below a section header belong to that section, not to npm's settings.
      inSection = true;
      continue;
    }
    const size_t equals = line.find('=');
    if (inSection || equals == std::string_view::npos) continue;
    if (text::Trim(line.substr(0, equals)) != "registry") continue;
    std::string_view value = text::Trim(line.substr(equals + 1));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    found = std::string(value);
  }
  return found;
}

std::optional<std::string> NpmRegistry(const NpmRegistrySources& sources) {
  if (auto configured = Permitted(sources.Configured)) return configured;
  if (auto variable = Permitted(NpmVariable(sources.Environment, "registry"))) return variable;

  std::optional<stdfs::path> user;
  if (auto named = NpmVariable(sources.Environment, "userconfig")) {
    user = *named;
  } else if (sources.Environment != nullptr) {
    if (auto home = sources.Environment->GetNonEmpty("HOME")) user = stdfs::path(*home) / ".npmrc";
  }
  if (user) {
    if (auto address = Permitted(FromNpmrc(*user))) return address;
  }

  std::vector<stdfs::path> globals = sources.GlobalConfigs;
  if (auto named = NpmVariable(sources.Environment, "globalconfig")) globals = {*named};
  for (const stdfs::path& global : globals) {
    std::error_code ec;
    if (!stdfs::exists(global, ec)) continue;
    if (auto address = Permitted(FromNpmrc(global))) return address;
  }

  if (sources.Host != nullptr && sources.Resolver != nullptr) {
    return Permitted(AskNpm(*sources.Host, *sources.Resolver, sources.Limit));
  }
  return std::nullopt;
}

std::vector<stdfs::path> DefaultGlobalNpmConfigs(const EnvironmentSnapshot& environment,
                                                 const ExecutableResolver& resolver) {
  std::vector<stdfs::path> out;
  if (auto prefix = environment.GetNonEmpty("PREFIX"))
    out.push_back(stdfs::path(*prefix) / "etc/npmrc");
  if (auto node = resolver.FindOnPath("node")) {
    std::error_code ec;
    const stdfs::path real = stdfs::canonical(*node, ec);
    if (!ec) out.push_back(real.parent_path().parent_path() / "etc/npmrc");
  }
  out.push_back("/usr/local/etc/npmrc");
  out.push_back("/etc/npmrc");
  return out;
}

std::string NoNpmRegistryMessage(std::string_view toolName) {
  return "no npm registry to download " + std::string(toolName) + " from: set \"" +
         std::string(kNpmRegistrySetting) +
         "\" in config.json, the npm_config_registry environment variable, or a registry= line "
         "in ~/.npmrc";
}

}  // namespace wf::tools
