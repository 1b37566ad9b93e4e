#include "app/routes/job_routes.h"

#include <sys/stat.h>
#include <unistd.h>

#include "app/server/request_binder.h"
#include "base/text/text.h"
#include "jobs/config/agent_records.h"
#include "jobs/config/jobs_json.h"

namespace wf {
namespace {

using server::Request;
using server::Response;

std::string RouteId(const Request& request) {
  return std::string(request.Route("id").value_or(""));
}

// The same number as the server's body limit: 200 MiB.
constexpr int64_t kUploadLimit = 209'715'200;

class UploadSink final : public server::IBodySink {
 public:
  explicit UploadSink(std::unique_ptr<UploadPieces> upload) : upload_(std::move(upload)) {}

  std::optional<Response> Write(std::string_view piece) override {
    try {
      upload_->Append(piece);
    } catch (const JobRequestRefused& e) {
      upload_.reset();  // the upload's folder goes at once
      return server::Bad(e.what(), 413);
    }
    return std::nullopt;
  }

  Response Finish() override { return server::Json(upload_->Commit()); }

 private:
  std::unique_ptr<UploadPieces> upload_;
};

Response Closing() {
  return server::Bad("the program is restarting for an update", 409);
}

}  // namespace

bool RefusedToOpen(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return true;
  if ((st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0) return true;
  std::string extension = text::ToLowerInvariant(file.extension().string());
  for (std::string_view script :
       {".sh", ".bash", ".py", ".pl", ".rb", ".desktop", ".jar", ".run", ".bin", ".appimage"}) {
    if (extension == script) return true;
  }
  return false;
}

void AddJobRoutes(server::Router& router, JobRouteServices s) {
  OrchestratorJobs& jobs = *s.Jobs;
  const std::atomic<bool>* closing = s.Closing;
  auto isClosing = [closing] { return closing && closing->load(); };

  router.Get("/api/jobs", [&jobs](Request&) { return server::JsonText(jobs.ListJson()); });
  // Choosing the runner may probe the agent programs.
  router.Post(
      "/api/jobs",
      [&jobs, isClosing](Request& request) {
        server::RequestBinder bind(request);
        const auto body = bind.Body<JobRequest>();
        bind.Check();
        if (isClosing()) return Closing();
        try {
          return server::Json(jobs.Submit(body));
        } catch (const JobRequestRefused& e) {
          return server::Bad(e.what(), 400);
        }
      },
      server::HandlerKind::Waiting);
  router.Post("/api/prompt-preview", [&jobs](Request& request) {
    server::RequestBinder bind(request);
    const auto body = bind.Body<JobRequest>();
    bind.Check();
    try {
      return server::Json(PromptPreview{.Text = jobs.PreviewPrompt(body)});
    } catch (const JobRequestRefused& e) {
      return server::Bad(e.what(), 400);
    }
  });
  router.Get("/api/jobs/{id}/brief", [&jobs](Request& request) {
    auto brief = jobs.Brief(RouteId(request));
    return brief ? server::Json(*brief) : Response::Empty(404);
  });
  router.Get("/api/jobs/{id}", [&jobs, filesPrefix = s.FilesPrefix](Request& request) {
    auto view = jobs.Get(RouteId(request));
    if (!view) return Response::Empty(404);
    Response r = server::Json(*view);
    // Where the job page's sandboxed frame loads this job's files from.
    if (filesPrefix) r.With("X-Wrenfold-Files", filesPrefix(view->Id));
    return r;
  });
  router.Delete("/api/jobs/{id}", [&jobs](Request& request) {
    try {
      return jobs.Delete(RouteId(request)) ? Response::Empty(200) : Response::Empty(404);
    } catch (const JobRequestRefused& e) {
      return server::Bad(e.what(), 409);
    }
  });
  router.Get("/api/jobs/{id}/log", [&jobs](Request& request) {
    auto events = jobs.Events(RouteId(request));
    if (!events) return Response::Empty(404);
    std::vector<SessionEvent> copy;
    copy.reserve(events->size());
    for (const EventPtr& event : *events)
      copy.push_back(*event);
    return server::Json(copy);
  });
  // Answers once the run has stopped, which can take the agent's whole stop grace.
  router.Post(
      "/api/jobs/{id}/cancel",
      [&jobs](Request& request) {
        auto view = jobs.Get(RouteId(request));
        if (!view || !jobs.Engine().CancelAndWait(view->Id))
          return server::Bad("job is not running", 409);
        return Response::Empty(200);
      },
      server::HandlerKind::Waiting);
  router.Post("/api/jobs/{id}/followup", [&jobs, isClosing](Request& request) {
    server::RequestBinder bind(request);
    const auto body = bind.Body<FollowupRequest>();
    bind.Check();
    if (isClosing()) return Closing();
    try {
      return server::Json(jobs.Followup(RouteId(request), body));
    } catch (const JobRequestRefused& e) {
      return server::Bad(e.what(), 400);
    }
  });
  router.Post("/api/jobs/{id}/model", [&jobs](Request& request) {
    // Read as it stands, member names exact; null sets every choice back to the default.
    auto body = JobsJson::Read<AgentRequest>(request.Body).value_or(AgentRequest{});
    try {
      return server::Json(jobs.SetModel(RouteId(request), body.Model, body.Effort, body.Runner));
    } catch (const JobRequestRefused& e) {
      return server::Bad(e.what(), 400);
    }
  });
  router.Post("/api/jobs/{id}/fork", [&jobs, isClosing](Request& request) {
    server::RequestBinder bind(request);
    const auto version = bind.Int64("version");
    bind.Check();
    if (version && (*version < INT32_MIN || *version > INT32_MAX)) return Response::Empty(400);
    if (isClosing()) return Closing();
    try {
      std::optional<int32_t> v;
      if (version) v = static_cast<int32_t>(*version);
      return server::Json(jobs.Fork(RouteId(request), v));
    } catch (const JobRequestRefused& e) {
      return server::Bad(e.what(), 400);
    }
  });
  // The body goes to the file as it arrives, never whole into memory.
  router.Post(
      "/api/uploads",
      [&jobs](Request& request) {
        server::RequestBinder bind(request);
        std::string name = bind.RequiredText("name");
        bind.Check();
        Response r;
        r.Sink = std::make_shared<UploadSink>(jobs.BeginUpload(name, kUploadLimit));
        return r;
      },
      server::HandlerKind::BodyInPieces);
  router.Post("/api/jobs/{id}/reveal", [&jobs, open = s.Open](Request& request) {
    auto view = jobs.Get(RouteId(request));
    if (!view) return Response::Empty(404);
    server::RequestBinder bind(request);
    auto path = bind.Text("path");
    bind.Check();
    std::filesystem::path target = view->Workspace;
    if (path) {
      auto file = jobs.Engine().ResolveJobFile(view->Id, *path);
      if (!file) return Response::Empty(404);
      target = file->parent_path();  // the file manager shows the folder that holds it
    }
    open(target);
    return Response::Empty(200);
  });
  router.Post("/api/jobs/{id}/open", [&jobs, open = s.Open](Request& request) {
    server::RequestBinder bind(request);
    std::string path = bind.RequiredText("path");
    bind.Check();
    auto view = jobs.Get(RouteId(request));
    if (!view) return Response::Empty(404);
    auto file = jobs.Engine().ResolveJobFile(view->Id, path);
    if (!file) return Response::Empty(404);
    if (RefusedToOpen(*file)) return server::Bad("this file is not opened: it could run code", 403);
    open(*file);
    return Response::Empty(200);
  });
}

}  // namespace wf
