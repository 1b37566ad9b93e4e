#pragma once

// Routes over the composition root's services that the server's own route sets leave out:
//   GET  /api/tools                       the tool list (service-record JSON)
//   POST /api/tools/{id}/install          202; 409 for an unknown tool or a running install
//   POST /api/tools/{id}/cancel           200
//   GET  /api/update                      the updater's status
//   POST /api/update/check                a check, downloading unless this copy cannot update
//   POST /api/update/apply                swaps in the staged release, starts it, then ends this
//                                         process; 409 while a job runs or when the swap refuses
//   GET  /api/runners                     every runner probed, in runner order
//   GET  /api/doctor                      runners, tool rows, keys, style roots, jobs folder
//   GET  /api/diagnostics                 the style registry's snapshot, hidden styles included
//   GET  /api/diagnostics/requirements    what the listed styles need, checked on this machine
//   POST /api/diagnostics/get-git         200; the helper it points to exists only on Windows
//   GET  /api/skills-sync                 the feed sync status (feed JSON)
//   POST /api/skills-sync                 a forced sync, the style-set test, then the status
//   GET  /api/approvals                   the pending questions, by id
//   POST /api/approvals/{id}              answers one; 404 when it is no longer pending
//   GET  /api/music                       the listing after an unforced refresh ("off" without
//                                         a library)
//   POST /api/music/refresh               a forced refresh, then the listing; 404 without one
//   GET  /api/music/{id}/audio            the track's file with byte ranges; 404 when unknown
//
// Threads: handlers run on the server's pool; the services are safe for concurrent use.

#include <functional>

#include "app/app_host.h"
#include "app/server/router.h"

namespace wf {

struct HostRouteServices {
  AppHost* Host = nullptr;  // required; outlives the router
  // The style-set change test after a forced sync.
  std::function<void()> SkillsMaybeChanged;
  // The runner rows; null: a fresh probe of every runner.
  std::function<std::vector<RunnerInfo>(std::stop_token)> ProbeRunners;
  // Ends the process once an update was applied (required).
  std::function<void()> DeferredExit;
};

void AddHostRoutes(server::Router& router, HostRouteServices services);

}  // namespace wf
