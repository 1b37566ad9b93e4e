#pragma once

// Routes of the job pages over the job service (answers in the shared record contract):
//   GET    /api/jobs                   every job, newest first
//   POST   /api/jobs                   submits a request (body JobRequest); 400 when refused
//   POST   /api/prompt-preview         the first prompt a request would get; 400 when refused
//   GET    /api/jobs/{id}              one job, its files prefix in "X-Wrenfold-Files"; 404 unknown
//   GET    /api/jobs/{id}/brief        its editable brief; 404 unknown
//   DELETE /api/jobs/{id}              marks it deleted; 404 unknown, 409 refused
//   GET    /api/jobs/{id}/log          every logged event, in order; 404 unknown
//   POST   /api/jobs/{id}/cancel       200; 409 "job is not running"
//   POST   /api/jobs/{id}/followup     a change request (body FollowupRequest); 400 refused
//   POST   /api/jobs/{id}/model        model, effort, agent of the next turn; 400 refused
//   POST   /api/jobs/{id}/fork?version a copy as a new job; 400 refused
//   POST   /api/jobs/{id}/reveal?path  shows the workspace, or the file's folder; 404
//   POST   /api/jobs/{id}/open?path    opens a job file with its default application; 404
//   POST   /api/uploads?name           stores the raw body as it arrives under a new token; 413
//                                       over 200 MiB
// Once an update was applied (the process is about to end), submit, follow-up and fork answer
// 409: nothing new may start. Open refuses files that are executable or scripts: the agent wrote
// them.
//
// Threads: handlers run on the server's pool; the service is safe for concurrent use.

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "app/orchestrator_jobs.h"
#include "app/server/router.h"

namespace wf {

struct JobRouteServices {
  OrchestratorJobs* Jobs = nullptr;            // required; outlives the router
  const std::atomic<bool>* Closing = nullptr;  // set once an update was applied
  // Hands a path (a folder, or a file) to the desktop's default application.
  std::function<void(const std::filesystem::path&)> Open;
  // The prefix under which a job's files are served without the token ("/p/<key>/").
  std::function<std::string(std::string_view jobId)> FilesPrefix;
};

void AddJobRoutes(server::Router& router, JobRouteServices services);

// Whether a file must not be handed to the default application: executable, or a script by its
// name (.sh .bash .py .pl .rb .desktop .jar .run .bin .AppImage, any case).
bool RefusedToOpen(const std::filesystem::path& file);

}  // namespace wf
