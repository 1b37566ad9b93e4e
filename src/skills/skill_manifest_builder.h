#pragma once

// SkillManifestBuilder turns one style folder (SKILL.md and its side files) into a SkillManifest,
// or refuses it with one message (SkillFormatError). It infers inputs and dependencies from the
// plain-language items of SKILL.md, gives each category its default options, tags the style,
// finds its media (also files the feed sync has not downloaded yet), applies the override file,
// attaches the Vietnamese texts and detects undeclared dependencies.
//
// Stateless: every call reads the folder afresh and keeps nothing, so all functions are safe to
// call from any thread at once. An I/O failure reading SKILL.md, the override file, meta.json or
// the lazy-file marker is thrown as std::system_error, unchanged.

#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.h"
#include "core/skills.h"

namespace wf {

// The lists of a SKILL.md body, by section name (names compare ignoring case).
struct SkillSections {
  std::vector<std::pair<std::string, std::vector<std::string>>> Lists;

  // The items of the section, or nothing when the body has no such section.
  const std::vector<std::string>* Find(std::string_view name) const;
  bool operator==(const SkillSections&) const = default;
};

class SkillManifestBuilder {
 public:
  // The manifest of the style folder dir; root is the skills root it was found under and serves
  // only for the relative path. Throws SkillFormatError with the refusal message, or the I/O error.
  static SkillManifest Build(const std::filesystem::path& dir, const std::filesystem::path& root);

  // "demo-" + one ASCII digit + ".mp4", exactly (case-sensitive).
  static bool IsDemoFile(std::string_view name);
  // Identifier form: lower-case ASCII letters and digits, every other run one '_', at most 32
  // characters, no '_' at either end (may be empty).
  static std::string Slugify(std::string_view text);
  // Engine slugs: ASCII letters, digits, '-', '.', '_', not empty, no "..".
  static bool IsSlug(std::string_view value);
  // Environment variable names: at least 6 characters of 'A'-'Z', '0'-'9', '_', with a '_'.
  static bool IsEnvName(std::string_view word);
  static std::vector<SkillOption> DefaultOptions(SkillCategory category);
  static SkillInput InferInput(std::string_view item);
  static SkillDependency InferDependency(std::string_view item);
  // The tags of the style-tag table whose keywords occur in title, description and name.
  static std::vector<std::string> StyleTags(std::string_view title, std::string_view description,
                                            std::string_view name);

  // Body conventions.
  static SkillSections ParseSections(std::string_view body);
  static std::optional<std::string> FirstHeading(std::string_view body);
  static std::optional<std::string> ExtractCost(std::string_view body);

  // Side files.
  // The texts of "skill.<language>.json" in dir, or nothing (absent, unreadable or not JSON).
  static std::optional<SkillText> ReadTranslation(const std::filesystem::path& dir,
                                                  std::string_view language);
  // The paths listed by the lazy-file marker "wrenfold.remote.json" (empty when absent or not
  // JSON). Throws the I/O error.
  static std::set<std::string> LazyFiles(const std::filesystem::path& dir);
  // True when "meta.json" names a preview video ("preview_video_url" is a string). Throws the I/O
  // error.
  static bool MetaHasVideo(const std::filesystem::path& dir);
  // True when a "*.sh" file lies in dir or up to three folder levels below it (hidden entries
  // skipped, links not followed); any failure of the search counts as false.
  static bool ShellScripts(const std::filesystem::path& dir);
  // The manifest with the members that "wrenfold.override.json" replaces. Throws SkillFormatError
  // ("wrenfold.override.json invalid: " + the reader's message) or the I/O error.
  static SkillManifest ApplyOverride(SkillManifest manifest, const std::filesystem::path& dir);
  // Dependencies found beyond the declared ones: tool commands in the body, shell scripts, and
  // tools named inside a declared dependency's text.
  static std::vector<SkillDependency> Detect(const std::filesystem::path& dir,
                                             std::string_view body,
                                             const std::vector<SkillDependency>& declared);
};

}  // namespace wf
