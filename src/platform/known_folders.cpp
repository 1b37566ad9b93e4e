#include "platform/known_folders.h"

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

namespace wf {
namespace {

std::optional<std::string> AbsoluteVariable(const EnvironmentSnapshot& environment,
                                            std::string_view name) {
  auto value = environment.GetNonEmpty(name);
  if (!value || value->front() != '/') return std::nullopt;
  return std::filesystem::path(*value).lexically_normal().string();
}

std::string AccountHome() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/') {
    return found->pw_dir;
  }
  return "/";
}

std::string StripTrailingSlash(std::string path) {
  while (path.size() > 1 && path.back() == '/')
    path.pop_back();
  return path;
}

}  // namespace

KnownFolders KnownFolders::FromEnvironment(const EnvironmentSnapshot& environment) {
  namespace fs = std::filesystem;
  KnownFolders folders;
  folders.Profile =
      StripTrailingSlash(AbsoluteVariable(environment, "HOME").value_or(AccountHome()));
  folders.ConfigHome =
      StripTrailingSlash(AbsoluteVariable(environment, "XDG_CONFIG_HOME")
                             .value_or((fs::path(folders.Profile) / ".config").string()));
  folders.DataHome =
      StripTrailingSlash(AbsoluteVariable(environment, "XDG_DATA_HOME")
                             .value_or((fs::path(folders.Profile) / ".local" / "share").string()));
  folders.RoamingDir = (fs::path(folders.ConfigHome) / "Wrenfold").string();
  folders.LocalDir = (fs::path(folders.DataHome) / "Wrenfold").string();
  folders.Temp = StripTrailingSlash(AbsoluteVariable(environment, "TMPDIR").value_or("/tmp"));
  if (auto runtime = AbsoluteVariable(environment, "XDG_RUNTIME_DIR")) {
    folders.RuntimeDir = StripTrailingSlash(*runtime);
  }
  return folders;
}

KnownFolders KnownFolders::ForProcess() {
  return FromEnvironment(*EnvironmentSnapshot::Process());
}

}  // namespace wf
