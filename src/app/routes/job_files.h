#pragma once

// Job files as the local API serves them: only existing regular files under one of a job's four
// folders ("output/", "versions/", "inputs/", "logs/"), with symbolic links resolved and the
// result still under one of those folders of the same workspace. The agent writes these folders,
// so everything about them is treated as hostile: ".." and encoded forms of it, absolute paths,
// links out of the workspace, and a link swapped in between the check and the open.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app/server/http_message.h"
#include "app/server/router.h"

namespace wf::server {

// The opened file, or nullptr when `relative` (decoded, "/"-separated) names nothing servable.
std::shared_ptr<ServedFile> OpenJobFile(const std::filesystem::path& workspace,
                                        std::string_view relative);

// The workspace of the registered job with exactly this id; nullopt when none.
using JobFolderLookup = std::function<std::optional<std::filesystem::path>(std::string_view id)>;

// Adds GET <prefix>files/{id}/{**path}. Answers carry "Content-Security-Policy: sandbox
// allow-scripts allow-popups allow-forms" and "X-Content-Type-Options: nosniff"; anything not
// servable is 404.
void AddJobFileRoute(Router& router, std::string_view prefix, JobFolderLookup lookup);

// Whether `key` is the files key of the job `id` (AccessCheck::JobFilesKeyMatches).
using JobFilesKeyCheck = std::function<bool(std::string_view key, std::string_view id)>;
// Adds GET /p/{key}/files/{id}/{**path}: the same answers for the sandboxed frame of a deliverable,
// which has an origin of its own and no cookie, only under the job's own key (404 otherwise), so a
// page that learns its address reaches its own job's files and no other's.
void AddJobFilesUnderKeyRoute(Router& router, JobFilesKeyCheck keyMatches, JobFolderLookup lookup);

}  // namespace wf::server
