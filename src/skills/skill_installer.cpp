#include "skills/skill_installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/binding.h"
#include "base/text/text.h"
#include "skills/skill_errors.h"
#include "skills/skill_manifest_builder.h"
#include "skills/style_guides.h"

namespace wf {
namespace {

namespace stdfs = std::filesystem;

constexpr std::string_view kCrLf = "\r\n";

[[noreturn]] void Fail(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// A folder name the copy may create: one plain component.
void RequireFolderName(std::string_view name, std::string_view what) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    throw SkillFormatError(std::string(what) + " '" + std::string(name) + "' is not a folder name");
  }
}

std::string TrimSlashes(std::string_view dir) {
  while (!dir.empty() && dir.back() == '/')
    dir.remove_suffix(1);
  return std::string(dir);
}

// Copies one file into the folder targetDir as name: a temporary file beside it, renamed over
// the name, so a link or a hard link the agent planted there is replaced, never written through.
// The permission bits of the source are kept (scripts stay executable).
void CopyFile(const stdfs::path& source, int targetDir, const std::string& name,
              const stdfs::path& shown) {
  const fs::UniqueFd in(fs::OpenRetry(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.Valid()) Fail(errno, "cannot read '" + source.string() + "'");
  struct stat st {};
  if (::fstat(in.Get(), &st) != 0) Fail(errno, "cannot read '" + source.string() + "'");
  const mode_t mode = st.st_mode & 0777;

  const std::string temporary = "." + name + "." + crypto::RandomHex(8) + ".tmp";
  fs::UniqueFd out(fs::OpenAtRetry(targetDir, temporary.c_str(),
                                   O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.Valid()) Fail(errno, "cannot create '" + (shown / temporary).string() + "'");

  auto failAndClean = [&](int error, const std::string& what) {
    out.Reset();
    ::unlinkat(targetDir, temporary.c_str(), 0);
    Fail(error, what);
  };
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = fs::ReadRetry(in.Get(), buffer, sizeof buffer);
    if (n < 0) failAndClean(errno, "cannot read '" + source.string() + "'");
    if (n == 0) break;
    if (!fs::WriteAll(out.Get(), std::string_view(buffer, static_cast<size_t>(n)))) {
      failAndClean(errno, "cannot write '" + (shown / name).string() + "'");
    }
  }
  if (::fchmod(out.Get(), mode) != 0) failAndClean(errno, "cannot set the mode of '" + name + "'");
  if (::close(out.Release()) != 0) {
    const int error = errno;
    ::unlinkat(targetDir, temporary.c_str(), 0);
    Fail(error, "cannot write '" + (shown / name).string() + "'");
  }
  if (::renameat(targetDir, temporary.c_str(), targetDir, name.c_str()) != 0) {
    const int error = errno;
    ::unlinkat(targetDir, temporary.c_str(), 0);
    Fail(error, "cannot replace '" + (shown / name).string() + "'");
  }
}

struct FolderId {
  dev_t Device;
  ino_t Inode;
  bool operator==(const FolderId&) const = default;
};

class FolderCopy {
 public:
  explicit FolderCopy(stdfs::path sourceRoot) : sourceRoot_(std::move(sourceRoot)) {}

  // Copies the folder's files, then its sub-folders, into targetDir (an open folder).
  void Copy(const stdfs::path& source, int targetDir, const stdfs::path& shown) {
    struct stat self {};
    if (::stat(source.c_str(), &self) != 0) Fail(errno, "cannot open '" + source.string() + "'");
    const FolderId id{self.st_dev, self.st_ino};
    // A link back to a folder being copied would never end.
    if (std::find(ancestors_.begin(), ancestors_.end(), id) != ancestors_.end()) return;
    ancestors_.push_back(id);

    std::vector<std::pair<stdfs::path, std::string>> folders;
    for (const stdfs::path& entry : fs::SortedListing(source)) {
      const std::string name = entry.filename().string();
      struct stat st {};
      if (::lstat(entry.c_str(), &st) != 0) Fail(errno, "cannot read '" + entry.string() + "'");
      if (S_ISLNK(st.st_mode)) {
        // Links are taken only when they stay inside the folder being copied.
        if (!fs::IsInside(sourceRoot_, entry) || ::stat(entry.c_str(), &st) != 0) continue;
      }
      if (S_ISDIR(st.st_mode)) {
        folders.emplace_back(entry, name);
      } else if (S_ISREG(st.st_mode) && !SkillInstaller::IsSkipped(name)) {
        CopyFile(entry, targetDir, name, shown);
      }
    }
    for (const auto& [entry, name] : folders) {
      if (::mkdirat(targetDir, name.c_str(), 0755) != 0 && errno != EEXIST) {
        Fail(errno, "cannot create '" + (shown / name).string() + "'");
      }
      const fs::UniqueFd child(fs::OpenAtRetry(targetDir, name.c_str(),
                                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child.Valid()) Fail(errno, "cannot open '" + (shown / name).string() + "'");
      Copy(entry, child.Get(), shown / name);
    }
    ancestors_.pop_back();
  }

 private:
  const stdfs::path sourceRoot_;
  std::vector<FolderId> ancestors_;
};

// Copies the folder source into workspace/relativeTarget, creating the target without following
// any link inside the workspace.
void CopyFolderInto(const stdfs::path& source, const stdfs::path& workspace,
                    const std::string& relativeTarget) {
  const fs::UniqueFd target =
      fs::OpenDirectoryNoFollow(workspace, relativeTarget, fs::MissingFolders::Create);
  FolderCopy(source).Copy(source, target.Get(), workspace / relativeTarget);
}

bool IsRegularFile(const stdfs::path& path) {
  std::error_code ec;
  return stdfs::is_regular_file(path, ec);
}

// The prompt's text, a line at a time with CR LF ends.
class PromptText {
 public:
  template <class... Parts>
  void Line(const Parts&... parts) {
    (text_.append(std::string_view(parts)), ...);
    text_ += kCrLf;
  }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

void WriteRules(PromptText& p) {
  p.Line("You are running unattended inside Wrenfold. The current directory is your workspace.");
  p.Line("");
  p.Line("Rules:");
  p.Line("- Write every deliverable under ./output/ . Do not write outside the workspace.");
  p.Line(
      "- When finished, write ./output/manifest.json: {\"files\": [relative paths of the "
      "deliverables], \"notes\": \"assumptions you made\"}.");
  p.Line(
      "- Do not ask clarifying questions. If something is missing, choose a sensible default and "
      "record it in manifest notes.");
  p.Line(
      "- Nobody is watching. If the skill describes confirmation checkpoints, questions, previews, "
      "or steps that open a window or wait for the user, treat every checkpoint as already "
      "approved, skip the waiting, and carry on with your best choice (note it in manifest "
      "notes).");
  p.Line(
      "- If a required dependency or API key is missing, stop and say exactly which one instead "
      "of faking output.");
  p.Line("");
}

// The style guide, the poster and the deliverable of a style that is not a video.
void WriteCategoryGuidance(PromptText& p, const SkillManifest& manifest, const std::string& dir) {
  const std::string category = json::EnumToString(manifest.Category);
  p.Line("Use ./.wrenfold/style-guides/", category,
         ".md for the build and output checks, with the selected skill defining the visual "
         "design.");
  if (manifest.Media.Poster) {
    p.Line("Inspect ./", dir,
           "/preview.webp if available. Use a sample output to guide composition, spacing, type "
           "and color. A title card only identifies the style. Never use the gallery image as the "
           "finished work.");
  }
  p.Line(
      "Inspect the installed files before following setup instructions. If the description "
      "mentions an example or template that is absent, build from its documented style and the "
      "brief using the available tools. Preserve the visual system while adapting the subject, "
      "copy and supplied assets to this job.");
  switch (manifest.Category) {
    case SkillCategory::Web:
      p.Line(
          "Build a working HTML entry page and local assets in ./output/. Check the navigation, "
          "controls, and layout at phone and desktop widths.");
      break;
    case SkillCategory::Image:
      p.Line(
          "Create the requested image in ./output/. Check its subject, framing, typography (if "
          "any) and aspect ratio against the brief and reference.");
      break;
    case SkillCategory::Slides:
      p.Line(
          "Create the requested deck in ./output/ as PPTX, PDF or HTML according to the brief. "
          "Apply the style across titles, content slides and closing slide, and check legibility "
          "and overflow.");
      break;
    case SkillCategory::Video:
      break;
  }
}

// Where the engine style of a style that runs on one is.
void WriteEngine(PromptText& p, const SkillManifest& manifest, const std::string& dir) {
  if (!manifest.Base) return;
  const std::string& base = *manifest.Base;
  if (manifest.BaseOverlay) {
    p.Line("This style runs on the engine skill \"", base,
           "\", whose files are already merged into ./", dir,
           "/ : run every script from that folder as its SKILL.md says. Do not look for a separate "
           "engine folder.");
  } else {
    const size_t slash = dir.find_last_of('/');
    const std::string parent = slash == std::string::npos ? "." : dir.substr(0, slash);
    p.Line("This style runs on the engine skill \"", base, "\", installed at ./", parent, "/", base,
           "/ . Its SKILL.md says how; the style file named in ./", dir,
           "/SKILL.md says what it should look like.");
  }
}

void WriteTier(PromptText& p, const SkillManifest& manifest, const std::string& dir) {
  if (manifest.Tier == "template") {
    p.Line(
        "Tier: template. The original project of this style is installed: change only what its "
        "SKILL.md lets you change (text, pictures, theme, length options). Do not redesign the "
        "scene or rewrite its timeline.");
  } else if (manifest.Tier == "library") {
    p.Line(
        "Tier: library. Combine the original scenes the SKILL.md lists; change only their "
        "content, theme and order.");
  } else if (manifest.Tier == "rebuild") {
    p.Line(
        "Tier: rebuild. No original project exists for this exact style. Start from the starter "
        "the SKILL.md names and make the result match ./",
        dir,
        "/reference/frames.jpg (frames of the demo video): layout, motion beats, palette, "
        "typography.");
  }
}

// The style's inputs in its order, then the brief's other entries.
void WriteBrief(PromptText& p, const SkillManifest& manifest, const StringMap& brief) {
  p.Line("");
  p.Line("Brief:");
  for (const SkillInput& input : manifest.Inputs) {
    const std::string* value = brief.Find(input.Id);
    if (value != nullptr && !text::IsNullOrWhiteSpace(*value)) {
      p.Line("- ", input.Label, ": ", *value);
    } else {
      p.Line("- ", input.Label, ": ",
             input.Required ? "(not provided - choose a sensible default)" : "(not provided)");
    }
  }
  for (const auto& entry : brief) {
    // Named references rather than a structured binding: the lambda below captures the key.
    const std::string& key = entry.first;
    const std::string& value = entry.second;
    const bool isInput = std::any_of(manifest.Inputs.begin(), manifest.Inputs.end(),
                                     [&](const SkillInput& input) { return input.Id == key; });
    if (!isInput) p.Line("- ", key, ": ", value);
  }
}

void WriteOptions(PromptText& p, const StringMap& options) {
  if (options.empty()) return;
  p.Line("");
  p.Line("Options:");
  for (const auto& [id, value] : options)
    p.Line("- ", id, ": ", value);
  for (const auto& [id, value] : options) {
    if (id != "render" || value != "draft") continue;
    p.Line("");
    p.Line(
        "Render mode = draft: this is a fast, cheap preview, not the final cut. Render at most "
        "960 px on the long side, 24-30 fps, a fast encoder preset (for x264: preset veryfast, "
        "CRF 28 or higher) and skip optional polish (4K, motion blur, mastering passes, extra "
        "takes). Keep the project source intact and say in manifest notes that this is a draft "
        "and how to re-render it at full quality; the user can ask for the final render with a "
        "follow-up. The Resolution option does not apply to a draft.");
  }
}

void WriteVideoChecks(PromptText& p) {
  p.Line("");
  p.Line(
      "Verify before you finish (the app re-checks the file afterwards): ffprobe the rendered "
      "file for resolution, frame rate and duration;");
  p.Line(
      "extract a frame near the start, the middle and the end, look at them, and fix clipped "
      "text, empty frames or off-brief visuals first.");
}

void WriteAttachments(PromptText& p, const std::vector<std::string>& attachments) {
  if (attachments.empty()) return;
  p.Line("");
  p.Line("Attached files (already in the workspace):");
  for (const std::string& name : attachments)
    p.Line("- ", name);
}

}  // namespace

bool SkillInstaller::IsSkipped(std::string_view name) {
  static constexpr std::array<std::string_view, 8> kSkipped = {
      "preview.mp4",          "preview.webp",  "meta.json",      "wrenfold.override.json",
      "wrenfold.remote.json", "skill.vi.json", ".hestom-import", ".quorvel-import"};
  return SkillManifestBuilder::IsDemoFile(name) ||
         std::any_of(kSkipped.begin(), kSkipped.end(), [&](std::string_view skipped) {
           return text::EqualsIgnoreCase(name, skipped);
         });
}

std::string SkillInstaller::Install(const SkillManifest& manifest, const stdfs::path& root,
                                    const stdfs::path& workspace, const SkillInstallLayout& layout,
                                    const std::optional<stdfs::path>& engineFolder) {
  RequireFolderName(manifest.Slug, "skill slug");
  const stdfs::path source = root / manifest.RelativePath;
  const std::string skillsDir = TrimSlashes(layout.SkillsDir);
  const std::string relativeTarget = skillsDir + "/" + manifest.Slug;

  if (manifest.Base) {
    std::error_code ec;
    if (!engineFolder || !stdfs::is_directory(*engineFolder, ec)) {
      throw SkillFolderNotFoundError("engine skill '" + *manifest.Base + "' of '" + manifest.Slug +
                                     "' is missing");
    }
    RequireFolderName(*manifest.Base, "engine slug");
  }

  if (manifest.Base && manifest.BaseOverlay) {
    // The style's files go in last, so they win over the engine's of the same name.
    CopyFolderInto(*engineFolder, workspace, relativeTarget);
    CopyFolderInto(source, workspace, relativeTarget);
  } else {
    CopyFolderInto(source, workspace, relativeTarget);
    if (manifest.Base) CopyFolderInto(*engineFolder, workspace, skillsDir + "/" + *manifest.Base);
  }

  if (manifest.Category == SkillCategory::Video) return relativeTarget;

  const stdfs::path poster = source / "preview.webp";
  if (IsRegularFile(poster) && fs::IsInside(source, poster)) {
    const fs::UniqueFd target =
        fs::OpenDirectoryNoFollow(workspace, relativeTarget, fs::MissingFolders::Create);
    CopyFile(poster, target.Get(), "preview.webp", workspace / relativeTarget);
  }

  const std::string category = json::EnumToString(manifest.Category);
  const std::optional<std::string_view> guide =
      FindStyleGuideResource("Wrenfold.StyleGuides." + category + ".md");
  if (!guide) throw SkillFormatError("Missing built-in style guide for " + category);
  fs::WriteFileNoFollow(workspace, ".wrenfold/style-guides/" + category + ".md", *guide,
                        fs::OpenMode::Replace);
  return relativeTarget;
}

void SkillInstaller::InstallNodeLibrary(const stdfs::path& source, const stdfs::path& workspace,
                                        std::string_view package) {
  if (package != "playwright-core") throw std::invalid_argument("unsupported managed library");
  const std::string relativeTarget = "node_modules/" + std::string(package);
  try {
    const fs::UniqueFd existing =
        fs::OpenDirectoryNoFollow(workspace, relativeTarget, fs::MissingFolders::Fail);
    struct stat st {};
    if (::fstatat(existing.Get(), "package.json", &st, AT_SYMLINK_NOFOLLOW) == 0) return;
  } catch (const std::system_error& e) {
    if (e.code() != std::errc::no_such_file_or_directory) throw;
  }
  CopyFolderInto(source, workspace, relativeTarget);
}

std::string SkillInstaller::AssemblePrompt(const SkillManifest& manifest, std::string_view skillDir,
                                           const StringMap& brief, const StringMap& options,
                                           const std::vector<std::string>& attachments,
                                           const std::vector<std::string>& notes) {
  PromptText p;
  const std::string dir(skillDir);
  WriteRules(p);
  p.Line("Skill: use the skill \"", manifest.Slug, "\" (", manifest.Title, "). Read ./", dir,
         "/SKILL.md first and follow it fully.");
  const bool video = manifest.Category == SkillCategory::Video;
  if (!video) WriteCategoryGuidance(p, manifest, dir);
  WriteEngine(p, manifest, dir);
  WriteTier(p, manifest, dir);
  for (const std::string& note : notes)
    p.Line(note);
  WriteBrief(p, manifest, brief);
  WriteOptions(p, options);
  if (video) WriteVideoChecks(p);
  WriteAttachments(p, attachments);
  return p.Take();
}

}  // namespace wf
