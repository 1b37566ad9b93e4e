#pragma once

// SkillInstaller prepares a job's workspace for the agent: Install copies a style (and the engine
// style it runs on) into the runner's skill folder of the workspace, with the poster and the
// built-in style guide of its category; InstallNodeLibrary copies a Node.js package into
// "node_modules"; AssemblePrompt writes the unattended prompt of the first turn.
//
// Copies never follow a symbolic link inside the workspace (the agent controls that folder), never
// follow one out of the folder being copied, and never loop. Nothing is deleted: files the agent
// added stay. Stateless; safe to call from any thread (two jobs never share a workspace).

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/ordered_map.h"
#include "core/runner.h"
#include "core/skills.h"

namespace wf {

class SkillInstaller {
 public:
  // Copies root/<manifest.RelativePath> into workspace/<layout.SkillsDir>/<slug> and returns that
  // folder relative to the workspace with '/' separators. engineFolder is the full path of the
  // engine style's folder when the style has a Base. Throws SkillFolderNotFoundError ("engine
  // skill '<base>' of '<slug>' is missing") before copying anything, SkillFormatError when the
  // program lacks the category's style guide, and the I/O error of a failed copy (what was copied
  // stays).
  static std::string Install(const SkillManifest& manifest, const std::filesystem::path& root,
                             const std::filesystem::path& workspace,
                             const SkillInstallLayout& layout,
                             const std::optional<std::filesystem::path>& engineFolder);

  // Copies source to workspace/node_modules/<package> unless that already holds a package.json.
  // Only "playwright-core" is supported; any other name throws std::invalid_argument.
  static void InstallNodeLibrary(const std::filesystem::path& source,
                                 const std::filesystem::path& workspace, std::string_view package);

  // The prompt of the first turn, CR LF line ends. skillDir is what Install returned; brief and
  // options are in the order the job gave them; notes are the job engine's lines about tools.
  static std::string AssemblePrompt(const SkillManifest& manifest, std::string_view skillDir,
                                    const StringMap& brief, const StringMap& options,
                                    const std::vector<std::string>& attachments,
                                    const std::vector<std::string>& notes);

  // True for names a copy leaves out: previews, side files, import markers and demo videos.
  static bool IsSkipped(std::string_view name);
};

}  // namespace wf
