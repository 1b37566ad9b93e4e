#pragma once

// Routes of the agents page, thin adapters over the agent manager (answers in the service-record
// contract):
//   GET  /api/agents?refresh               every agent's status, in catalog order
//   GET  /api/agents/{id}?refresh          one agent's status
//   GET  /api/agents/{id}/models?refresh   the models it offers
//   POST /api/agents/{id}/install          202; 409 while an install or sign-in runs
//   POST /api/agents/{id}/login            202 (optional body: the sign-in mode); 409 refused
//   POST /api/agents/{id}/logout           its fresh status; 502 with the failure text
//   POST /api/agents/{id}/cancel           200
//   POST /api/agents/{id}/open-url         opens the captured sign-in address; 404 without one
//   PUT  /api/agents/{id}/model            stores model and effort; 400 when refused
//   POST /api/agents/{id}/slash?name       the printed text of a "print" command; 400 refused
//   POST /api/agents/{id}/terminal?name    opens a "terminal" command's window; 400 refused
// An id the catalog does not know answers 404 with no body, except cancel, open-url and model.
//
// Threads: handlers run on the server's pool; the manager is safe for concurrent use.

#include <functional>
#include <string>

#include "app/server/router.h"
#include "jobs/installers/agent_manager.h"

namespace wf {

// `agents` must outlive the router; `open` hands an address to the browser.
void AddAgentRoutes(server::Router& router, AgentManager& agents,
                    std::function<void(const std::string&)> open);

}  // namespace wf
