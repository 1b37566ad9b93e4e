#include "app/routes/host_routes.h"

#include "app/doctor.h"
#include "app/server/request_binder.h"
#include "core/api_bodies.h"
#include "jobs/config/jobs_json.h"
#include "jobs/config/music_records.h"
#include "jobs/engine/music_library.h"
#include "jobs/installers/tool_manager.h"
#include "jobs/installers/updater.h"
#include "skills/feed_format.h"

namespace wf {
namespace {

using server::HandlerKind;
using server::Request;
using server::Response;

template <class T>
Response Record(const T& value) {
  return server::JsonText(JobsJson::Write(value));
}

std::string RouteId(const Request& request) {
  return std::string(request.Route("id").value_or(""));
}

void AddToolRoutes(server::Router& router, ToolManager& tools) {
  router.Get("/api/tools",
             [&tools](Request&) { return server::JsonText(JobsJson::Write(tools.List())); });
  router.Post("/api/tools/{id}/install", [&tools](Request& request) {
    if (!tools.StartInstall(RouteId(request)))
      return server::Bad("unknown tool or an install is already running", 409);
    return Response::Empty(202);
  });
  router.Post("/api/tools/{id}/cancel", [&tools](Request& request) {
    tools.Cancel(RouteId(request));
    return Response::Empty(200);
  });
}

void AddDiagnosticRoutes(server::Router& router, const HostRouteServices& services) {
  AppHost& host = *services.Host;
  auto probe = services.ProbeRunners;
  if (!probe) probe = [&host](std::stop_token) { return ProbeRunners(host.Runners); };
  // Probes, downloads and syncs wait on programs and the network: threads of their own.
  router.Get(
      "/api/runners", [probe](Request& request) { return server::Json(probe(request.Stop)); },
      HandlerKind::Waiting);
  router.Get(
      "/api/doctor",
      [&host, probe](Request& request) {
        DoctorReport report;
        report.Runners = probe(request.Stop);
        report.Tools = host.Checks->Tools();
        report.Credentials = host.Credentials->List(AppHost::KnownCredentials());
        report.SkillsRoots = host.SkillRoots;
        report.JobsRoot = host.Config.JobsRoot;
        return server::Json(report);
      },
      HandlerKind::Waiting);
  router.Get("/api/diagnostics",
             [&host](Request&) { return server::Json(*host.Skills->Snapshot()); });
  router.Get(
      "/api/diagnostics/requirements",
      [&host](Request&) {
        PreflightContext context = host.Checks->Machine();
        context.MusicLibrary = host.Music && host.Music->Available();
        auto lookup = [&host](std::string_view slug) { return host.Skills->Get(slug); };
        return server::Json(
            host.Checks->Summarize(host.Skills->Listed(), lookup, *host.Credentials, &context));
      },
      HandlerKind::Waiting);
  // Git Bash is a Windows helper; on Linux the shell is always there, so nothing opens.
  router.Post("/api/diagnostics/get-git", [](Request&) { return Response::Empty(200); });
}

void AddSyncRoutes(server::Router& router, const HostRouteServices& services) {
  AppHost& host = *services.Host;
  router.Get("/api/skills-sync",
             [&host](Request&) { return server::JsonText(feed::ToJson(host.SyncStatusRecord())); });
  router.Post(
      "/api/skills-sync",
      [&host, changed = services.SkillsMaybeChanged](Request& r) {
        host.SyncSkills(/*force=*/true, r.Stop);
        if (changed) changed();
        return server::JsonText(feed::ToJson(host.SyncStatusRecord()));
      },
      HandlerKind::Waiting);
}

void AddUpdateRoutes(server::Router& router, const HostRouteServices& services) {
  AppHost& host = *services.Host;
  AppUpdater& updater = *host.Updater;
  router.Get("/api/update", [&updater](Request&) { return Record(updater.Status()); });
  router.Post(
      "/api/update/check",
      [&updater](Request& request) {
        return Record(updater.Check(/*download=*/!updater.Blocker(), request.Stop));
      },
      HandlerKind::Waiting);
  auto exit = services.DeferredExit;
  router.Post("/api/update/apply", [&host, &updater, exit](Request&) {
    if (host.Jobs) {
      for (const JobView& job : host.Jobs->List()) {
        if (job.Status == JobStatus::Queued || job.Status == JobStatus::Running ||
            job.Status == JobStatus::Validating) {
          return server::Bad(host.Prefs->Language() == "vi"
                                 ? "Đang có job chạy: đợi xong hoặc huỷ rồi cập nhật."
                                 : "A job is running: wait for it or cancel it, then update.",
                             409);
        }
      }
    }
    if (auto reason = updater.ApplyAndRestart(host.Arguments)) return server::Bad(*reason, 409);
    exit();
    return Response::Empty(200);
  });
}

void AddApprovalRoutes(server::Router& router, ApprovalService& approvals) {
  router.Get("/api/approvals", [&approvals](Request&) { return server::Json(approvals.List()); });
  router.Post("/api/approvals/{id}", [&approvals](Request& request) {
    server::RequestBinder bind(request);
    const auto answer = bind.Body<ApprovalAnswer>();
    bind.Check();
    if (!approvals.Answer(RouteId(request), answer.Allow, answer.Always))
      return Response::Empty(404);
    return Response::Empty(200);
  });
}

// Without a music library the list says "off" and the others find nothing.
void AddMusicRoutes(server::Router& router, MusicLibrary* music) {
  router.Get(
      "/api/music",
      [music](Request& request) {
        if (!music) return server::JsonText(JobsJson::Write(MusicListing::Off()));
        music->Refresh(/*force=*/false, request.Stop);
        return server::JsonText(JobsJson::Write(music->Listing()));
      },
      HandlerKind::Waiting);
  router.Post(
      "/api/music/refresh",
      [music](Request& request) {
        if (!music) return Response::Empty(404);
        music->Refresh(/*force=*/true, request.Stop);
        return server::JsonText(JobsJson::Write(music->Listing()));
      },
      HandlerKind::Waiting);
  router.Get(
      "/api/music/{id}/audio",
      [music](Request& request) {
        if (!music) return Response::Empty(404);
        auto path = music->EnsureTrack(RouteId(request), request.Stop);
        if (!path) return Response::Empty(404);
        auto served = server::OpenServedFile(path->string(), "audio/mpeg");
        if (!served) return Response::Empty(404);
        Response r;
        r.File = std::move(served);
        return r;
      },
      HandlerKind::Waiting);
}

}  // namespace

void AddHostRoutes(server::Router& router, HostRouteServices services) {
  AddToolRoutes(router, *services.Host->Tools);
  AddDiagnosticRoutes(router, services);
  AddSyncRoutes(router, services);
  AddApprovalRoutes(router, *services.Host->Approvals);
  AddUpdateRoutes(router, services);
  AddMusicRoutes(router, services.Host->Music.get());
}

}  // namespace wf
