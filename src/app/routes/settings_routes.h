#pragma once

// Routes of the settings page that need only the preferences and the credential store:
//   GET /api/preferences, PUT /api/preferences   the live preferences (service-record contract);
//                                                 a write takes only "language" ("vi" or "en")
//   GET /api/credentials, PUT /api/credentials   names and whether each is set, never a value
//
// Credential writes carry API keys: their bodies are never logged (see HttpServer) and never
// answered back.

#include <string>
#include <vector>

#include "app/server/router.h"
#include "jobs/config/preferences.h"
#include "jobs/engine/credential_store.h"

namespace wf::server {

// `preferences` must outlive the router.
void AddPreferenceRoutes(Router& router, SharedPreferences& preferences);

// `store` must outlive the router; `known` are the names every list shows.
void AddCredentialRoutes(Router& router, CredentialStore& store, std::vector<std::string> known);

}  // namespace wf::server
