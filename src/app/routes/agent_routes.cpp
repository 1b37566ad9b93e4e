#include "app/routes/agent_routes.h"

#include "app/server/request_binder.h"
#include "jobs/config/jobs_json.h"

namespace wf {
namespace {

using server::Request;
using server::Response;

template <class T>
Response Record(const T& value) {
  return server::JsonText(JobsJson::Write(value));
}

// The handler with the route's id, after the known-agent check (404 before anything else).
using AgentHandler = std::function<Response(Request&, const std::string& id)>;
server::Handler Known(AgentManager& agents, AgentHandler handler) {
  return [&agents, handler = std::move(handler)](Request& request) {
    std::string id(request.Route("id").value_or(""));
    if (!agents.Find(id)) return Response::Empty(404);
    return handler(request, id);
  };
}

bool Refresh(const Request& request) {
  server::RequestBinder bind(request);
  auto refresh = bind.Bool("refresh");
  bind.Check();
  return refresh.value_or(false);
}

std::string Name(const Request& request) {
  server::RequestBinder bind(request);
  std::string name = bind.RequiredText("name");
  bind.Check();
  return name;
}

}  // namespace

void AddAgentRoutes(server::Router& router, AgentManager& agents,
                    std::function<void(const std::string&)> open) {
  // Probes and agent commands wait on the agent programs: threads of their own.
  router.Get(
      "/api/agents",
      [&agents](Request& request) { return Record(agents.List(Refresh(request), request.Stop)); },
      server::HandlerKind::Waiting);
  router.Get("/api/agents/{id}",
             Known(agents,
                   [&agents](Request& request, const std::string& id) {
                     return Record(agents.Get(id, Refresh(request), request.Stop));
                   }),
             server::HandlerKind::Waiting);
  router.Get("/api/agents/{id}/models",
             Known(agents,
                   [&agents](Request& request, const std::string& id) {
                     return Record(agents.Models(id, Refresh(request), request.Stop));
                   }),
             server::HandlerKind::Waiting);
  router.Post("/api/agents/{id}/install", Known(agents, [&agents](Request&, const std::string& id) {
                if (!agents.StartInstall(id)) {
                  return server::Bad("an install or sign-in of this agent is already running", 409);
                }
                return Response::Empty(202);
              }));
  router.Post(
      "/api/agents/{id}/login", Known(agents, [&agents](Request& request, const std::string& id) {
        // A body counts only with a declared length above zero.
        std::optional<std::string> mode;
        if (request.Header("Content-Length") && !request.Body.empty()) {
          if (auto body = JobsJson::Read<AgentRequest>(request.Body)) mode = body->Mode;
        }
        if (!agents.StartLogin(id, mode)) {
          return server::Bad("cannot start sign-in (already running, or not supported)", 409);
        }
        return Response::Empty(202);
      }));
  router.Post("/api/agents/{id}/logout",
              Known(agents,
                    [&agents](Request& request, const std::string& id) {
                      if (auto failure = agents.Logout(id, request.Stop)) {
                        return server::Bad(*failure, 502);
                      }
                      return Record(agents.Get(id, /*refresh=*/true, request.Stop));
                    }),
              server::HandlerKind::Waiting);
  router.Post("/api/agents/{id}/cancel", [&agents](Request& request) {
    agents.Cancel(std::string(request.Route("id").value_or("")));
    return Response::Empty(200);
  });
  router.Post("/api/agents/{id}/open-url", [&agents, open](Request& request) {
    auto url = agents.LoginUrl(std::string(request.Route("id").value_or("")));
    if (!url) return Response::Empty(404);
    open(*url);
    return Response::Empty(200);
  });
  router.Put(
      "/api/agents/{id}/model",
      [&agents](Request& request) {
        std::string id(request.Route("id").value_or(""));
        auto body = JobsJson::Read<AgentRequest>(request.Body);
        if (!body || !agents.SetModel(id, body->Model, body->Effort)) {
          return server::Bad("unknown agent or unsupported model/effort", 400);
        }
        return Record(agents.Get(id, /*refresh=*/false, request.Stop));
      },
      server::HandlerKind::Waiting);
  router.Post("/api/agents/{id}/slash",
              Known(agents,
                    [&agents](Request& request, const std::string& id) {
                      std::string name = Name(request);
                      try {
                        return Record(AgentText{.Text = agents.Print(id, name, request.Stop)});
                      } catch (const AgentOperationError& e) {
                        return server::Bad(e.what(), 400);
                      }
                    }),
              server::HandlerKind::Waiting);
  router.Post("/api/agents/{id}/terminal",
              Known(agents, [&agents](Request& request, const std::string& id) {
                std::string name = Name(request);
                try {
                  agents.OpenInTerminal(id, name);
                } catch (const AgentOperationError& e) {
                  return server::Bad(e.what(), 400);
                }
                return Response::Empty(200);
              }));
}

}  // namespace wf
