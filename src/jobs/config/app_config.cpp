#include "jobs/config/app_config.h"

#include <string_view>
#include <type_traits>

#include "base/fs/fs.h"
#include "base/http/url.h"
#include "base/text/text.h"
#include "jobs/config/invalid_data.h"
#include "jobs/config/user_dirs.h"

namespace wf {

namespace {

void Require(bool rule, std::string_view message) {
  if (!rule) throw InvalidDataException("config: " + std::string(message));
}

// A null for a text or list setting would leave the program without a folder, a runner or an
// address; the two word settings read a null as "" and fail their own rule instead.
bool NullRefused(std::string_view name) {
  return name != "DefaultPreset" && name != "SkillsMediaPolicy";
}

template <class M>
void ReadSetting(json::Reader& r, std::string_view name, M& out) {
  constexpr bool isList = std::is_same_v<M, std::vector<std::string>>;
  if constexpr (std::is_same_v<M, std::string> || isList) {
    if (r.Current() == json::Token::Null && NullRefused(name))
      throw InvalidDataException("config: " + std::string(name) + " must not be null");
  }
  if constexpr (isList) {
    // A null folder inside the list is refused too, rather than read as "".
    if (r.Current() == json::Token::StartArray) {
      out.clear();
      while (r.Next() && r.Current() != json::Token::EndArray) {
        if (r.Current() == json::Token::Null)
          throw InvalidDataException("config: " + std::string(name) + " must not hold null");
        json::ReadJson(r, out.emplace_back());
      }
      return;
    }
  }
  json::ReadJson(r, out);
}

}  // namespace

void json::Binding<AppConfig>::Write(Writer& w, const AppConfig& config) {
  w.StartObject();
  WriteMembers(w, config);
  w.EndObject();
}

void json::Binding<AppConfig>::Read(Reader& r, AppConfig& config) {
  if (r.Current() != Token::StartObject) r.FailConversion("an object");
  while (r.Next() && r.Current() == Token::PropertyName) {
    const std::string name(r.GetString());
    bool matched = false;
    std::apply(
        [&](const auto&... m) {
          (
              [&] {
                if (matched || m.Name != name) return;
                matched = true;
                r.Next();
                ReadSetting(r, m.Name, config.*(m.Ptr));
              }(),
              ...);
        },
        Members);
    if (!matched) r.Fail("The JSON property '" + name + "' is not a setting of config.json.");
  }
}

std::filesystem::path AppConfig::DefaultPath() {
  return user_dirs::RoamingDir() / "config.json";
}

std::string AppConfig::DefaultJobsRoot() {
  return (user_dirs::Profile() / "Wrenfold" / "jobs").string();
}

AppConfig AppConfig::Parse(std::string_view text) {
  return json::FromJson<AppConfig>(text, json::ReadOptions::Settings()).value_or(AppConfig{});
}

AppConfig AppConfig::Load(const std::filesystem::path& path) {
  AppConfig config;
  std::error_code ec;
  // Only a missing file means "defaults"; anything else that stands in the way is an I/O error
  // that ReadFile reports.
  if (std::filesystem::exists(path, ec) || ec)
    config = Parse(fs::ReadFile(path, fs::kSettingsFileMaxBytes));
  config.Validate();
  return config;
}

void AppConfig::Validate() const {
  Require(Port >= 1 && Port <= 65535, "Port must be 1..65535");
  Require(Concurrency >= 1 && VideoConcurrency >= 1, "Concurrency/VideoConcurrency must be >= 1");
  Require(TimeoutMinutes >= 1 && VideoTimeoutMinutes >= 1 && IdleMinutes >= 1,
          "timeouts must be >= 1 minute");
  Require(MaxAutoFixRounds >= 0 && MaxAutoFixRounds <= 5 && MaxRetries >= 0 && MaxRetries <= 10,
          "MaxAutoFixRounds 0..5, MaxRetries 0..10");
  Require(ApprovalTimeoutSeconds >= 10, "ApprovalTimeoutSeconds must be >= 10");
  Require(RepeatWarnAt >= 2 && (RepeatAbortAt == 0 || RepeatAbortAt > RepeatWarnAt),
          "RepeatAbortAt must be 0 or > RepeatWarnAt");
  Require(DefaultPreset == "safe" || DefaultPreset == "standard" || DefaultPreset == "full",
          "DefaultPreset must be safe|standard|full");
  Require(SkillsMediaPolicy == "all" || SkillsMediaPolicy == "lazy-video" ||
              SkillsMediaPolicy == "lazy-media",
          "SkillsMediaPolicy must be all|lazy-video|lazy-media");
  Require(SkillsSyncMinutes >= 1, "SkillsSyncMinutes must be >= 1");
  Require(text::IsNullOrWhiteSpace(NpmRegistry) ||
              http::IsPermittedUrl(std::string(text::Trim(NpmRegistry)), true),
          "NpmRegistry must be an https address (http only to a loopback host)");
}

std::string AppConfig::Dump() const {
  return json::ToJson(*this, json::Layout::Indented);
}

}  // namespace wf
