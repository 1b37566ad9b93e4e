#include "skills/skill_watcher.h"

#include <algorithm>
#include <array>
#include <system_error>

namespace wf {

namespace stdfs = std::filesystem;

SkillWatcher::SkillWatcher(const std::vector<stdfs::path>& roots, std::function<void()> callback,
                           std::chrono::milliseconds debounce, FolderWatchOptions options)
    : callback_(std::move(callback)), debounce_(debounce) {
  timer_ = std::make_unique<Timer>([this] {
    try {
      callback_();
    } catch (...) {
      // A failing refresh must not end the timer's thread, nor the program.
    }
  });
  for (const stdfs::path& root : roots) {
    std::error_code ec;
    if (!stdfs::is_directory(root, ec)) continue;
    try {
      watchers_.push_back(WatchFolderTree(
          root, [this, root](const FolderChange& change) { OnChange(root, change); }, options));
    } catch (const std::exception& e) {
      AddProblem(SkillProblem{.Path = root.string(), .Message = e.what()});
    }
  }
}

SkillWatcher::~SkillWatcher() {
  Dispose();
}

void SkillWatcher::Dispose() {
  std::lock_guard lock(disposeMu_);
  // The folder watchers first: they arm the timer.
  watchers_.clear();
  timer_.reset();
}

std::vector<SkillProblem> SkillWatcher::Problems() const {
  std::lock_guard lock(mu_);
  return problems_;
}

void SkillWatcher::AddProblem(SkillProblem problem) {
  std::lock_guard lock(mu_);
  if (std::find(problems_.begin(), problems_.end(), problem) == problems_.end()) {
    problems_.push_back(std::move(problem));
  }
}

void SkillWatcher::OnChange(const stdfs::path& root, const FolderChange& change) {
  if (change.Kind == FolderChangeKind::Error) {
    AddProblem(SkillProblem{.Path = root.string(), .Message = change.Message});
  }
  if (IsRelevant(change)) timer_->Arm(debounce_);
}

bool SkillWatcher::IsRelevant(const FolderChange& change) {
  if (change.Kind == FolderChangeKind::Error) return true;
  // A rename away from SKILL.md (or a side file) changes the style as much as a delete does.
  if (change.Kind == FolderChangeKind::Renamed && IsRelevant(change.OldPath)) return true;
  return IsRelevant(change.Path);
}

bool SkillWatcher::IsRelevant(std::string_view relativePath) {
  if (relativePath.empty()) return true;
  const size_t slash = relativePath.find_last_of('/');
  const std::string_view name =
      slash == std::string_view::npos ? relativePath : relativePath.substr(slash + 1);
  const size_t dot = name.find_last_of('.');
  if (dot == std::string_view::npos || dot + 1 == name.size()) return true;  // no extension
  static constexpr std::array<std::string_view, 7> kEndings = {
      "SKILL.md",      "preview.mp4", "preview.webp", "meta.json",
      "override.json", "remote.json", ".vi.json"};
  return std::any_of(kEndings.begin(), kEndings.end(),
                     [&](std::string_view ending) { return name.ends_with(ending); });
}

}  // namespace wf
