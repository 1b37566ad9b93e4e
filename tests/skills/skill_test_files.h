#pragma once

// Small helpers for the style tests: a temporary folder that removes itself, and writing style
// folders into it.

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <string_view>

#include "core/skills.h"
#include "support/test_files.h"

namespace wf {
// Readable test failures.
inline void PrintTo(const SkillProblem& problem, std::ostream* os) {
  *os << problem.Path << ": " << problem.Message;
}
}  // namespace wf

namespace wf::testing {

// A SKILL.md with the three required keys, more frontmatter lines and a body.
inline std::string SkillMd(std::string_view name, std::string_view category = "Web",
                           std::string_view extraFrontmatter = "", std::string_view body = "",
                           std::string_view description = "A test style.") {
  std::string text = "---\nname: " + std::string(name) +
                     "\ndescription: " + std::string(description) +
                     "\ncategory: " + std::string(category) + "\n";
  text += extraFrontmatter;
  text += "---\n";
  text += body;
  return text;
}

// Writes root/<category folder>/<slug>/SKILL.md and returns the style folder.
inline std::filesystem::path WriteSkill(const std::filesystem::path& root,
                                        std::string_view categoryFolder, std::string_view slug,
                                        std::string_view skillMd) {
  const std::filesystem::path dir = root / categoryFolder / slug;
  WriteText(dir / "SKILL.md", skillMd);
  return dir;
}

}  // namespace wf::testing
