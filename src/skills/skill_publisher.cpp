#include "skills/skill_publisher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <unordered_set>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/scope_guard.h"
#include "base/text/text.h"
#include "skills/feed_zip.h"
#include "skills/skill_errors.h"
#include "skills/skill_manifest_builder.h"
#include "skills/sync_state.h"

namespace wf {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kSkipNames = {"wrenfold.remote.json", ".DS_Store",
                                                        "Thumbs.db", "desktop.ini"};
constexpr std::array<std::string_view, 4> kStoredExtensions = {".webp", ".jpg", ".png", ".woff2"};

stdfs::path FullPath(const stdfs::path& p) {
  stdfs::path full = stdfs::absolute(p).lexically_normal();
  // "/s/" and "/s" name the same folder; keep the form without the empty last part.
  if (!full.has_filename() && full != full.root_path()) full = full.parent_path();
  return full;
}

bool IsRealDirectory(const stdfs::directory_entry& entry) {
  std::error_code ec;
  return entry.symlink_status(ec).type() == stdfs::file_type::directory;
}

// The direct subfolders of dir (hidden ones included, links left out), ordinal by full path.
std::vector<stdfs::path> Subfolders(const stdfs::path& dir) {
  std::vector<stdfs::path> folders;
  for (const auto& entry : stdfs::directory_iterator(dir)) {
    if (IsRealDirectory(entry)) folders.push_back(entry.path());
  }
  std::sort(folders.begin(), folders.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return feed::OrdinalLess(a.native(), b.native());
  });
  return folders;
}

// Every regular file below dir at any depth (links neither listed nor followed), ordinal by full
// path.
std::vector<stdfs::path> FilesBelow(const stdfs::path& dir) {
  std::vector<stdfs::path> files;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    std::error_code ec;
    if (entry.symlink_status(ec).type() == stdfs::file_type::regular) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return feed::OrdinalLess(a.native(), b.native());
  });
  return files;
}

// A file or folder name as a message line can show it: valid UTF-8 stays, every other byte and
// every control character is written as \xHH.
std::string Printable(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  size_t pos = 0;
  while (pos < name.size()) {
    const size_t start = pos;
    char32_t cp = 0;
    const bool valid = text::DecodeUtf8(name, pos, cp);
    if (valid && cp >= 0x20 && cp != 0x7F) {
      out.append(name.substr(start, pos - start));
      continue;
    }
    for (size_t i = start; i < pos; ++i) {
      const auto byte = static_cast<unsigned char>(name[i]);
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xF];
    }
  }
  return out;
}

constexpr std::string_view kNameRule =
    "name refused by feed clients (ASCII letters, digits, '-', '.' and '_' only)";

[[noreturn]] void ThrowErrno(int err, const std::string& what) {
  throw std::system_error(err, std::generic_category(), what);
}

// Copies source over target through a temporary file beside it, so a target that is a link is
// replaced rather than written through, and a failed copy leaves the old target.
void CopyOver(const stdfs::path& source, const stdfs::path& target) {
  fs::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in.Valid()) ThrowErrno(errno, "open " + source.string());
  const stdfs::path temp = target.parent_path() /
                           ("." + target.filename().string() + "." + crypto::RandomHex(8) + ".tmp");
  fs::UniqueFd out(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!out.Valid()) ThrowErrno(errno, "open " + temp.string());
  UndoOnFailure removeTemp([&] {
    std::error_code ignored;
    stdfs::remove(temp, ignored);
  });
  std::array<char, 81920> buffer;
  for (;;) {
    const ssize_t n = fs::ReadRetry(in.Get(), buffer.data(), buffer.size());
    if (n < 0) ThrowErrno(errno, "read " + source.string());
    if (n == 0) break;
    if (!fs::WriteAll(out.Get(), std::string_view(buffer.data(), static_cast<size_t>(n)))) {
      ThrowErrno(errno, "write " + temp.string());
    }
  }
  out.Reset();
  stdfs::rename(temp, target);
}

bool NeedsCopy(const stdfs::path& target, uintmax_t sourceSize, const std::string& sourceDigest) {
  std::error_code ec;
  if (stdfs::symlink_status(target, ec).type() != stdfs::file_type::regular) return true;
  const uintmax_t size = stdfs::file_size(target, ec);
  if (ec || size != sourceSize) return true;
  return feed::HashFile(target) != sourceDigest;
}

// Deletes every file below dir not in keep, then every folder left empty, deepest first.
int32_t RemoveStale(const stdfs::path& dir, const std::unordered_set<std::string>& keep) {
  int32_t removed = 0;
  std::vector<stdfs::path> stale;
  std::vector<stdfs::path> folders;
  for (const auto& entry : stdfs::recursive_directory_iterator(dir)) {
    if (IsRealDirectory(entry)) {
      folders.push_back(entry.path());
    } else if (!keep.contains(entry.path().native())) {
      stale.push_back(entry.path());
    }
  }
  for (const auto& file : stale) {
    stdfs::remove(file);
    ++removed;
  }
  std::sort(folders.begin(), folders.end(), [](const stdfs::path& a, const stdfs::path& b) {
    return a.native().size() > b.native().size();
  });
  for (const auto& folder : folders) {
    std::error_code ec;
    if (stdfs::is_empty(folder, ec) && !ec) stdfs::remove(folder);
  }
  return removed;
}

}  // namespace

bool SkillPack::IsSkippedName(std::string_view name) {
  return std::any_of(kSkipNames.begin(), kSkipNames.end(),
                     [&](std::string_view skip) { return text::EqualsIgnoreCase(name, skip); });
}

std::optional<std::string> SkillPack::RaiseVersion(std::optional<std::string> version,
                                                   std::string_view step) {
  if (!version) return version;
  auto current = feed::ParseVersion(*version);
  auto wanted = feed::ParseVersion(step);
  if (current && wanted && feed::CompareVersions(*current, *wanted) < 0) return std::string(step);
  return version;
}

SkillPack::Result SkillPack::Build(const stdfs::path& skillsDir, const stdfs::path& outDir,
                                   std::optional<std::string> minAppVersion, bool bundles,
                                   const IClock& clock) {
  // 1. Full paths; the output must not overlap the styles (the publisher deletes what it did not
  // publish under its output folders).
  const stdfs::path skills = FullPath(skillsDir);
  const stdfs::path out = FullPath(outDir);
  if (fs::IsInside(skills, out)) {
    throw std::invalid_argument("output folder must not be inside the skills folder");
  }
  if (fs::IsInside(out, skills)) {
    throw std::invalid_argument("skills folder must not be inside the output folder");
  }
  if (!stdfs::is_directory(skills)) {
    throw stdfs::filesystem_error("skills folder not found", skills,
                                  std::make_error_code(std::errc::no_such_file_or_directory));
  }

  // 2.
  const stdfs::path filesDir = out / "skills";
  const stdfs::path catalogDir = out / "catalog";
  stdfs::create_directories(filesDir);
  stdfs::create_directories(catalogDir);
  Result result;
  result.OutDir = out.string();
  FeedCatalog catalog;
  OrderedMap<std::string> baseMap;  // slug -> engine slug, in order of first addition
  bool needsOverlayVersion = false;
  std::set<std::string> slugs;

  // 3-4. Category folders, then style folders.
  for (const stdfs::path& categoryDir : Subfolders(skills)) {
    const std::string category = text::ToLowerInvariant(categoryDir.filename().string());
    for (const stdfs::path& styleDir : Subfolders(categoryDir)) {
      const std::string folderName = styleDir.filename().string();
      SkillManifest manifest;
      try {
        manifest = SkillManifestBuilder::Build(styleDir, skills);
      } catch (const SkillFormatError& e) {
        ++result.Problems;
        result.Messages.push_back("skip " + folderName + ": " + e.what());
        continue;
      }
      // The sync client ignores a style it cannot store under these names.
      if (!feed::SafeSkillLocation(category, manifest.Slug)) {
        ++result.Problems;
        result.Messages.push_back("skip " + Printable(categoryDir.filename().string()) + "/" +
                                  Printable(folderName) + ": " + std::string(kNameRule));
        continue;
      }
      // Readers key styles by slug alone and refuse a catalog that lists one twice.
      if (!slugs.insert(manifest.Slug).second) {
        ++result.Problems;
        result.Messages.push_back("skip " + folderName + ": slug '" + manifest.Slug +
                                  "' already published from another category");
        continue;
      }

      FeedSkill skill{.Slug = manifest.Slug, .Category = category};
      const stdfs::path targetDir = filesDir / category / skill.Slug;
      for (const stdfs::path& file : FilesBelow(styleDir)) {
        const std::string relative = file.lexically_relative(styleDir).generic_string();
        if (IsSkippedName(file.filename().string()) || relative.starts_with('.')) continue;
        // Every client would refuse the file and stay unhealthy for good: leave it out, loudly.
        if (!feed::SafeSkillFile(relative)) {
          ++result.Problems;
          result.Messages.push_back("skip " + category + "/" + skill.Slug + "/" +
                                    Printable(relative) + ": " + std::string(kNameRule));
          continue;
        }
        const std::string digest = feed::HashFile(file);
        const uintmax_t size = stdfs::file_size(file);
        const stdfs::path target = targetDir / relative;
        if (NeedsCopy(target, size, digest)) {
          fs::CreateDirectoriesNoFollow(filesDir,
                                        target.parent_path().lexically_relative(filesDir));
          CopyOver(file, target);
          ++result.Copied;
        }
        skill.Files.push_back(FeedFile{.Path = relative,
                                       .Sha256 = digest,
                                       .Size = static_cast<int64_t>(size),
                                       .Kind = feed::KindOf(relative)});
      }
      skill.Rev = feed::SkillRev(skill.Files);
      catalog.Skills.push_back(std::move(skill));

      if (manifest.Base) baseMap.Set(manifest.Slug, *manifest.Base);
      if (manifest.BaseOverlay || manifest.Hidden || !manifest.Media.Demos.empty()) {
        needsOverlayVersion = true;
      }
    }
  }

  // 5. Base check: an engine must be published and have no engine of its own.
  for (const auto& entry : baseMap) {
    // Named references rather than a structured binding: lambdas below capture them.
    const std::string& slug = entry.first;
    const std::string& engine = entry.second;
    const bool published = std::any_of(catalog.Skills.begin(), catalog.Skills.end(),
                                       [&](const FeedSkill& s) { return s.Slug == engine; });
    if (published && !baseMap.Contains(engine)) continue;
    std::erase_if(catalog.Skills, [&](const FeedSkill& s) { return s.Slug == slug; });
    ++result.Problems;
    result.Messages.push_back("skip " + slug + ": base skill '" + engine +
                              "' not in feed or has a base itself");
  }

  // 6. Minimum version.
  if (!baseMap.empty()) minAppVersion = RaiseVersion(std::move(minAppVersion), kBaseVersion);
  if (needsOverlayVersion) minAppVersion = RaiseVersion(std::move(minAppVersion), kOverlayVersion);

  // 7. Stale style files.
  std::unordered_set<std::string> keep;
  int64_t totalBytes = 0;
  for (const FeedSkill& skill : catalog.Skills) {
    for (const FeedFile& file : skill.Files) {
      keep.insert((filesDir / skill.Category / skill.Slug / file.Path).native());
      totalBytes += file.Size;
    }
  }
  result.Removed = RemoveStale(filesDir, keep);

  // 8. Catalog, named after its revision.
  const std::string catalogBytes = feed::ToJson(catalog);
  const std::string revision = feed::CatalogRevision(catalogBytes);
  const std::string catalogName = revision + ".json";
  for (const stdfs::path& entry : fs::SortedListing(catalogDir)) {
    std::error_code ec;
    if (entry.filename() != catalogName && !stdfs::is_directory(stdfs::symlink_status(entry, ec))) {
      stdfs::remove(entry);
    }
  }
  fs::AtomicReplace(catalogDir / catalogName, catalogBytes);

  // 9. Index.
  FeedIndex index;
  index.Schema = feed::kSchema;
  index.Revision = revision;
  index.GeneratedAt = feed::FormatUtcRoundTrip(clock.UtcNow());
  index.SkillCount = static_cast<int32_t>(catalog.Skills.size());
  index.TotalBytes = totalBytes;
  index.Catalog = "catalog/" + catalogName;
  index.FilesBase = "skills/";
  index.MinAppVersion = std::move(minAppVersion);

  // 10. Bundles.
  const stdfs::path bundlesDir = out / "bundles";
  if (bundles) {
    index.Bundles = BuildBundles(catalog, filesDir, bundlesDir);
  } else {
    stdfs::remove_all(bundlesDir);
  }

  // 11. The index last: it switches readers to everything written above.
  fs::AtomicReplace(out / "index.json", feed::ToJson(index));
  result.Index = std::move(index);
  return result;
}

std::vector<FeedBundle> SkillPack::BuildBundles(const FeedCatalog& catalog,
                                                const stdfs::path& filesDir,
                                                const stdfs::path& bundlesDir) {
  stdfs::create_directories(bundlesDir);

  // 2. Items: styles by category then slug, their non-video files by path.
  struct Item {
    std::string Name;
    int64_t Size;
  };
  std::vector<const FeedSkill*> styles;
  for (const FeedSkill& skill : catalog.Skills)
    styles.push_back(&skill);
  std::stable_sort(styles.begin(), styles.end(), [](const FeedSkill* a, const FeedSkill* b) {
    if (a->Category != b->Category) return feed::OrdinalLess(a->Category, b->Category);
    return feed::OrdinalLess(a->Slug, b->Slug);
  });
  std::vector<Item> items;
  for (const FeedSkill* skill : styles) {
    std::vector<const FeedFile*> files;
    for (const FeedFile& file : skill->Files) {
      if (file.Kind != feed::kKindVideo) files.push_back(&file);
    }
    std::stable_sort(files.begin(), files.end(), [](const FeedFile* a, const FeedFile* b) {
      return feed::OrdinalLess(a->Path, b->Path);
    });
    for (const FeedFile* file : files) {
      items.push_back({skill->Category + "/" + skill->Slug + "/" + file->Path, file->Size});
    }
  }

  // 3. Deal into groups of at most the cap (a larger single file gets a group of its own).
  std::vector<std::vector<const Item*>> groups(1);
  int64_t sum = 0;
  for (const Item& item : items) {
    if (sum > 0 && sum + item.Size > kBundleCap) {
      groups.emplace_back();
      sum = 0;
    }
    groups.back().push_back(&item);
    sum += item.Size;
  }

  // 4. One archive per group.
  std::vector<FeedBundle> result;
  std::set<std::string> kept;
  const time_t entryTime = feed::BundleEntryTime();
  for (size_t i = 0; i < groups.size(); ++i) {
    if (groups[i].empty()) continue;
    const stdfs::path temp = bundlesDir / (".boot-" + std::to_string(i) + ".tmp");
    UndoOnFailure removeTemp([&] {
      std::error_code ignored;
      stdfs::remove(temp, ignored);
    });
    std::error_code ignored;
    stdfs::remove(temp, ignored);
    fs::UniqueFd fd(
        ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) ThrowErrno(errno, "open " + temp.string());
    feed::FeedZipWriter zip(fd.Get(), entryTime);
    for (const Item* item : groups[i]) {
      const bool stored = std::any_of(
          kStoredExtensions.begin(), kStoredExtensions.end(),
          [&](std::string_view ext) { return text::EndsWithIgnoreCase(item->Name, ext); });
      zip.AddFile(item->Name, filesDir / item->Name, item->Size,
                  stored ? feed::ZipMethod::Stored : feed::ZipMethod::Deflated);
    }
    zip.Finish();
    if (::fchmod(fd.Get(), 0644) != 0) ThrowErrno(errno, "chmod " + temp.string());
    fd.Reset();
    const std::string digest = feed::HashFile(temp);
    const std::string fileName = "boot-" + std::to_string(i) + "-" + digest.substr(0, 12) + ".zip";
    const stdfs::path target = bundlesDir / fileName;
    stdfs::rename(temp, target);
    kept.insert(target.native());
    result.push_back(FeedBundle{.Name = "bundles/" + fileName,
                                .Sha256 = digest,
                                .Size = static_cast<int64_t>(stdfs::file_size(target))});
  }

  // 5. Bundles of earlier runs and leftovers of failed ones.
  for (const stdfs::path& entry : fs::SortedListing(bundlesDir)) {
    std::error_code ec;
    if (kept.contains(entry.native()) || stdfs::is_directory(stdfs::symlink_status(entry, ec))) {
      continue;
    }
    stdfs::remove(entry);
  }
  return result;
}

}  // namespace wf
