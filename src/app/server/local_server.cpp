/*
 * Puts the local server together from the services it is given and runs it. The constructor ties
 * the access check, the hub and the context that refers to both; Start fills a router, moves it
 * into a new HttpServer and makes the access check its gate. Handlers, gate and port callback
 * reach back into this object through captured pointers, so the destructor stops the server while
 * the members still exist.
 */
#include "app/server/local_server.h"

#include "app/routes/settings_routes.h"
#include "app/routes/style_routes.h"

namespace wf::server {

LocalServer::LocalServer(LocalServerOptions options)
    : options_(std::move(options)),
      access_(AccessOptions{.Token = options_.Token,
                            .Language =
                                [prefs = options_.Preferences] {
                                  // Asked anew on each call, so a changed preference takes effect
                                  // without a restart; "en" stands in when there are no
                                  // preferences.
                                  return prefs ? prefs->Language() : std::string("en");
                                }}),
      context_{hub_, access_} {
  if (options_.Registry) hub_.SetSkillsSignature(options_.Registry->Signature());
}

LocalServer::~LocalServer() {
  Stop();
}

void LocalServer::Start() {
  Router router;
  auto language = [prefs = options_.Preferences] {
    return prefs ? prefs->Language() : std::string("en");
  };
  if (options_.Registry) {
    AddStyleRoutes(router, {.Registry = options_.Registry,
                            .Sync = options_.Sync,
                            .Language = language,
                            .Version = options_.Version,
                            .TagDependencies = options_.TagDependencies});
  }
  if (options_.Preferences) AddPreferenceRoutes(router, *options_.Preferences);
  if (options_.Credentials) {
    AddCredentialRoutes(router, *options_.Credentials, options_.KnownCredentials);
  }
  if (options_.JobLogs) {
    AddEventStreamRoutes(router, hub_, options_.JobLogs);
  } else {
    // The event route exists even without job logs; it then streams from the hub alone.
    router.Get(
        "/api/events", [this](Request&) { return hub_.OpenStream(); }, HandlerKind::Quick);
  }
  if (options_.JobFolders) {
    AddJobFileRoute(router, "/", options_.JobFolders);
    AddJobFilesUnderKeyRoute(
        router,
        [this](std::string_view key, std::string_view id) {
          return access_.JobFilesKeyMatches(key, id);
        },
        options_.JobFolders);
  }
  if (options_.Interface) AddInterfaceRoutes(router, *options_.Interface);
  // Must come before the router is moved into the server below.
  if (options_.MoreRoutes) options_.MoreRoutes(router, context_);

  // A copy, so Port and OnBound override whatever options_.Http held.
  HttpServerOptions http = options_.Http;
  http.Port = options_.Port;
  // With Port 0 the number is known only after binding, so the access check learns it here.
  http.OnBound = [this](int port) { access_.SetPort(port); };
  http_ = std::make_unique<HttpServer>(http, std::move(router),
                                       [this](const Request& r) { return access_.Check(r); });
  http_->Start();
}

void LocalServer::Stop() {
  // http_ is null when Start never ran, and the destructor calls this again after an explicit
  // Stop.
  if (http_) http_->Stop();
}

void LocalServer::SkillsMaybeChanged() {
  if (options_.Registry) hub_.SkillsMaybeChanged(options_.Registry->Signature());
}

}  // namespace wf::server
