#pragma once
// Results of the checks the job engine runs: one requirement tested on this machine
// (DependencyStatus), one requirement over the whole style catalogue (RequirementSummary) and the
// facts of one output file or one problem of the output as a whole (ArtifactFacts).
//
// Plain immutable values; share them between threads freely.

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/binding.h"

namespace wf {

// One requirement of a style (or one row of the doctor's tool listing) as tested now.
//
// The text members of the records here are always set by the program; a record read back holds
// what the text held, null included.
struct DependencyStatus {
  std::optional<std::string> Kind;  // "env", "bash", "node", ..., "other", "tool"
  std::optional<std::string> Name;
  bool Required = false;
  bool Ok = false;
  std::optional<std::string> Detail;
  // Met only because a substitute stands in; always comes with Ok true.
  bool Fallback = false;
  bool operator==(const DependencyStatus&) const = default;
};

// One (Kind, Name) requirement counted over the listed styles of the catalogue.
struct RequirementSummary {
  std::optional<std::string> Kind;
  std::optional<std::string> Name;
  std::optional<std::string> Text;
  int32_t RequiredBy = 0;
  int32_t OptionalFor = 0;
  bool Ok = false;
  std::optional<std::string> Detail;
  std::optional<std::string> ToolId;  // the installable tool that meets it, when there is one
  bool Fallback = false;
  bool operator==(const RequirementSummary&) const = default;
};

// The tool manager's identifier of the tool that meets a requirement of this kind; empty for
// kinds no installable tool covers ("env", "bash", "music", "browser", "other", ...).
std::optional<std::string> ToolIdForKind(std::string_view kind);
// Every kind that ToolIdForKind knows.
std::vector<std::string> ToolKinds();

// Records compare their doubles by value, except that two NaN values count as equal.
inline bool SameDouble(const std::optional<double>& a, const std::optional<double>& b) {
  if (!a || !b) return a.has_value() == b.has_value();
  return *a == *b || (std::isnan(*a) && std::isnan(*b));
}

// The facts of one file under a job's output/ folder, or (Type "job") one problem of the output
// as a whole.
struct ArtifactFacts {
  // Relative to the workspace, "/" separators; "output/" for a "job" row.
  std::optional<std::string> Path;
  std::optional<std::string> Type;  // "image", "video", "html", "pptx", "pdf", "file" or "job"
  int64_t Bytes = 0;
  std::optional<int32_t> Width;  // pixels; for "pptx" the slide count
  std::optional<int32_t> Height;
  std::optional<double> DurationSeconds;
  std::optional<std::vector<std::string>> Problems = std::vector<std::string>{};
  // Computed from Problems on every read; written as "ok", never read back.
  bool Ok() const { return !Problems || Problems->empty(); }
  bool operator==(const ArtifactFacts& o) const {
    return Path == o.Path && Type == o.Type && Bytes == o.Bytes && Width == o.Width &&
           Height == o.Height && SameDouble(DurationSeconds, o.DurationSeconds) &&
           Problems == o.Problems;
  }
};

}  // namespace wf

namespace wf::json {

template <>
struct Binding<DependencyStatus> {
  static constexpr std::string_view TypeName = "DependencyStatus";
  static constexpr auto Members = std::make_tuple(
      Field("kind", &DependencyStatus::Kind), Field("name", &DependencyStatus::Name),
      Field("required", &DependencyStatus::Required), Field("ok", &DependencyStatus::Ok),
      Field("detail", &DependencyStatus::Detail), Field("fallback", &DependencyStatus::Fallback));
};

template <>
struct Binding<RequirementSummary> {
  static constexpr std::string_view TypeName = "RequirementSummary";
  static constexpr auto Members = std::make_tuple(
      Field("kind", &RequirementSummary::Kind), Field("name", &RequirementSummary::Name),
      Field("text", &RequirementSummary::Text),
      Field("requiredBy", &RequirementSummary::RequiredBy),
      Field("optionalFor", &RequirementSummary::OptionalFor), Field("ok", &RequirementSummary::Ok),
      Field("detail", &RequirementSummary::Detail), Field("toolId", &RequirementSummary::ToolId),
      Field("fallback", &RequirementSummary::Fallback));
};

namespace detail {
inline bool ArtifactOk(const ArtifactFacts& facts) {
  return facts.Ok();
}
}  // namespace detail

template <>
struct Binding<ArtifactFacts> {
  static constexpr std::string_view TypeName = "ArtifactFacts";
  static constexpr auto Members = std::make_tuple(
      Field("path", &ArtifactFacts::Path), Field("type", &ArtifactFacts::Type),
      Field("bytes", &ArtifactFacts::Bytes), Field("width", &ArtifactFacts::Width),
      Field("height", &ArtifactFacts::Height),
      Field("durationSeconds", &ArtifactFacts::DurationSeconds),
      Field("problems", &ArtifactFacts::Problems), Computed("ok", &detail::ArtifactOk));
};

}  // namespace wf::json
