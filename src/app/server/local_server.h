#pragma once

// LocalServer: the program's local HTTP server put together: the access token and check, the
// event hub, the routes of the services given, and the listener on 127.0.0.1.
//
// Services that are not given (null, empty) leave their routes out. Routes of other services
// are added by MoreRoutes with the server's context at hand, e.g.
//
//   options.MoreRoutes = [&](Router& r, ServerContext& c) {
//     r.Get("/api/jobs", [&](Request&) { return Json(orchestrator.List()); });
//     r.Post("/api/jobs/{id}/cancel", [&](Request& q) { ...; c.Hub.Broadcast(...); ... });
//   };
//
// Start binds and serves; Stop (also the destructor) closes every connection and event stream.
// The members may be called from any thread once Start returned.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/routes/interface_routes.h"
#include "app/routes/job_files.h"
#include "app/server/access_check.h"
#include "app/server/event_streams.h"
#include "app/server/http_server.h"
#include "app/server/router.h"
#include "jobs/config/preferences.h"
#include "jobs/engine/credential_store.h"
#include "skills/skill_registry.h"
#include "skills/skill_sync.h"

namespace wf::server {

// What route handlers of other services may use.
struct ServerContext {
  EventHub& Hub;
  AccessCheck& Access;
};

struct LocalServerOptions {
  int Port = 0;       // 0: a free port
  std::string Token;  // AccessCheck::ChooseToken
  std::string Version;
  SharedPreferences* Preferences = nullptr;  // language of texts; preference routes
  SkillRegistry* Registry = nullptr;         // health, style and media routes
  SkillSync* Sync = nullptr;                 // media of synced styles
  std::function<std::vector<SkillDependency>(const SkillManifest&)> TagDependencies;
  CredentialStore* Credentials = nullptr;
  std::vector<std::string> KnownCredentials;
  std::optional<InterfaceTexts> Interface;
  JobLogLookup JobLogs;        // the per-job event stream
  JobFolderLookup JobFolders;  // job files, also under each job's files prefix
  std::function<void(Router&, ServerContext&)> MoreRoutes;
  HttpServerOptions Http;  // Port and OnBound are set from the above
};

class LocalServer {
 public:
  explicit LocalServer(LocalServerOptions options);
  ~LocalServer();

  // Throws std::system_error when the address cannot be bound.
  void Start();
  void Stop();

  int Port() const { return access_.Port(); }
  std::string BaseAddress() const { return access_.BaseAddress(); }
  std::string OpenAddress() const { return access_.OpenAddress(); }
  std::string IssueOneTimeCode() { return access_.IssueOneTimeCode(); }
  std::string JobFilesPrefix(std::string_view jobId) const { return access_.JobFilesPrefix(jobId); }
  EventHub& Hub() { return hub_; }
  // For the style watcher, the sync loop and the forced sync: announces a changed style set.
  void SkillsMaybeChanged();

 private:
  LocalServerOptions options_;
  AccessCheck access_;
  EventHub hub_;
  ServerContext context_;
  std::unique_ptr<HttpServer> http_;
};

}  // namespace wf::server
