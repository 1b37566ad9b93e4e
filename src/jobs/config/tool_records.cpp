#include "jobs/config/tool_records.h"

#include <re2/re2.h>

#include "base/text/text.h"
#include "jobs/config/user_dirs.h"

namespace wf {

namespace {

// The path as text without a trailing separator (the root "/" stays).
std::string WithoutTrailingSlash(std::string s) {
  while (s.size() > 1 && s.back() == '/')
    s.pop_back();
  return s;
}

// Replaces every occurrence of token, matched ignoring ASCII case.
std::string ReplaceIgnoreCase(std::string_view s, std::string_view token, std::string_view with) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    if (s.size() - i >= token.size() && text::EqualsIgnoreCase(s.substr(i, token.size()), token)) {
      out += with;
      i += token.size();
    } else {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

const std::string& ToolDef::Rel() const {
  return Kind == "zip" || Kind == "npm-tgz" ? EntryPoint : FileName;
}

std::filesystem::path ToolDef::HyperframesCacheFor(const std::filesystem::path& profile) {
  return profile / ".cache" / "hyperframes";
}

std::optional<std::filesystem::path> ToolDef::TargetPath() const {
  return TargetPathFor(user_dirs::Profile());
}

std::optional<std::filesystem::path> ToolDef::TargetPathFor(
    const std::filesystem::path& profile) const {
  if (text::IsNullOrWhiteSpace(TargetDir)) return std::nullopt;
  std::string expanded = ReplaceIgnoreCase(TargetDir, "%USERPROFILE%", profile.string());
  // No other variable is expanded, and a half-expanded path is never used.
  if (expanded.find('%') != std::string::npos) return std::nullopt;
  // Definitions are written for either separator.
  for (char& c : expanded)
    if (c == '\\') c = '/';
  if (expanded.empty() || expanded.front() != '/') return std::nullopt;
  const std::string full =
      WithoutTrailingSlash(std::filesystem::path(expanded).lexically_normal().string());
  const std::string cache =
      WithoutTrailingSlash(HyperframesCacheFor(profile).lexically_normal().string()) + "/";
  // Only folders below the cache are acceptable, not the cache itself.
  if (full.size() <= cache.size() || full.compare(0, cache.size(), cache) != 0) return std::nullopt;
  return std::filesystem::path(full);
}

const re2::RE2& ToolPatterns::IdRx() {
  static const re2::RE2 rx("^[a-z0-9][a-z0-9-]{0,39}$");
  return rx;
}

const re2::RE2& ToolPatterns::ShaRx() {
  static const re2::RE2 rx("^[0-9a-fA-F]{64}$");
  return rx;
}

const re2::RE2& ToolPatterns::EnvNameRx() {
  static const re2::RE2 rx(
      "^(HYPERFRAMES|PUPPETEER|PLAYWRIGHT|U2NET|FFMPEG|FFPROBE)_[A-Z0-9_]{1,40}$");
  return rx;
}

bool ToolPatterns::IsId(std::string_view value) {
  return re2::RE2::FullMatch(value, IdRx());
}

bool ToolPatterns::IsSha256(std::string_view value) {
  return re2::RE2::FullMatch(value, ShaRx());
}

bool ToolPatterns::IsEnvName(std::string_view value) {
  return re2::RE2::FullMatch(value, EnvNameRx());
}

}  // namespace wf
