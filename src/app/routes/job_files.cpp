#include "app/routes/job_files.h"

#include <unistd.h>

#include <array>
#include <string>
#include <system_error>

namespace wf::server {

namespace stdfs = std::filesystem;

namespace {

constexpr std::array<std::string_view, 4> kServedFolders = {"output", "versions", "inputs", "logs"};

bool IsServedFolder(const stdfs::path& first) {
  for (const auto folder : kServedFolders) {
    if (first == folder) return true;
  }
  return false;
}

// The first element of `inner` relative to `root`, when `inner` lies strictly inside it.
std::optional<stdfs::path> FirstElementInside(const stdfs::path& root, const stdfs::path& inner) {
  const stdfs::path rel = inner.lexically_relative(root);
  if (rel.empty() || rel.is_absolute()) return std::nullopt;
  const stdfs::path first = *rel.begin();
  if (first == ".." || first == ".") return std::nullopt;
  return first;
}

}  // namespace

std::shared_ptr<ServedFile> OpenJobFile(const stdfs::path& workspace, std::string_view relative) {
  if (relative.empty() || relative.front() == '/' ||
      relative.find('\0') != std::string_view::npos) {
    return nullptr;
  }
  const stdfs::path rel = stdfs::path(relative).lexically_normal();
  if (rel.empty() || rel.is_absolute() || !IsServedFolder(*rel.begin())) return nullptr;

  std::error_code ec;
  const stdfs::path root = stdfs::canonical(workspace, ec);
  if (ec) return nullptr;
  const stdfs::path resolved = stdfs::canonical(root / rel, ec);
  if (ec) return nullptr;
  const auto first = FirstElementInside(root, resolved);
  if (!first || !IsServedFolder(*first)) return nullptr;

  auto file = OpenServedFile(resolved.string(), ContentType(resolved.filename().string()));
  if (!file) return nullptr;
  // What was opened must be what was checked: a folder swapped for a link in between is caught.
  std::array<char, 4096> buffer{};
  const std::string self = "/proc/self/fd/" + std::to_string(file->Fd.Get());
  const ssize_t n = ::readlink(self.c_str(), buffer.data(), buffer.size() - 1);
  if (n <= 0 || stdfs::path(std::string(buffer.data(), static_cast<size_t>(n))) != resolved) {
    return nullptr;
  }
  return file;
}

namespace {

Response ServeJobFile(const Request& request, const JobFolderLookup& lookup) {
  const auto workspace = lookup(*request.Route("id"));
  auto file = workspace ? OpenJobFile(*workspace, *request.Route("path")) : nullptr;
  if (!file) return Response::Empty(404);
  Response r;
  r.File = std::move(file);
  r.With("Content-Security-Policy", "sandbox allow-scripts allow-popups allow-forms");
  r.With("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace

void AddJobFileRoute(Router& router, std::string_view prefix, JobFolderLookup lookup) {
  router.Get(
      std::string(prefix) + "files/{id}/{**path}",
      [lookup](Request& request) { return ServeJobFile(request, lookup); }, HandlerKind::Quick);
}

void AddJobFilesUnderKeyRoute(Router& router, JobFilesKeyCheck keyMatches, JobFolderLookup lookup) {
  router.Get(
      "/p/{key}/files/{id}/{**path}",
      [keyMatches, lookup](Request& request) {
        if (!keyMatches(*request.Route("key"), *request.Route("id"))) return Response::Empty(404);
        return ServeJobFile(request, lookup);
      },
      HandlerKind::Quick);
}

}  // namespace wf::server
