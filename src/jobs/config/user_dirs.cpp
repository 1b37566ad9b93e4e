#include "jobs/config/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace wf::user_dirs {

namespace {

std::optional<std::string_view> Variable(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

bool IsAbsolute(std::optional<std::string_view> v) {
  return v && !v->empty() && v->front() == '/';
}

}  // namespace

std::filesystem::path Profile() {
  auto home = Variable("HOME");
  if (IsAbsolute(home)) return std::filesystem::path(*home);
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/')
    return std::filesystem::path(found->pw_dir);
  return std::filesystem::path("/");
}

std::filesystem::path RoamingDirFrom(std::optional<std::string_view> xdgConfigHome,
                                     const std::filesystem::path& profile) {
  if (IsAbsolute(xdgConfigHome)) return std::filesystem::path(*xdgConfigHome) / "Wrenfold";
  return profile / ".config" / "Wrenfold";
}

std::filesystem::path RoamingDir() {
  return RoamingDirFrom(Variable("XDG_CONFIG_HOME"), Profile());
}

}  // namespace wf::user_dirs
