/*
 * Registers the handlers that read and write the live preferences and the stored credentials. Each
 * PUT handler checks its body first, then changes the shared object and answers with the same view
 * its GET gives, so a client needs no second request. The handlers hold the preferences and the
 * store by reference and run for as long as the router does.
 */
#include "app/routes/settings_routes.h"

#include "app/server/request_binder.h"
#include "base/json/json.h"
#include "jobs/config/jobs_json.h"

namespace wf::server {

void AddPreferenceRoutes(Router& router, SharedPreferences& preferences) {
  router.Get(
      "/api/preferences",
      [&preferences](Request&) { return JsonText(JobsJson::Write(preferences.Snapshot())); },
      HandlerKind::Quick);
  router.Put("/api/preferences", [&preferences](Request& request) {
    // Read with the service-record contract whatever the content type; only the language counts.
    // Member names are exact: a body without "language" (say "Language") must not pass with the
    // record's default language.
    std::optional<Preferences> body;
    bool named = false;
    try {
      body = JobsJson::Read<Preferences>(request.Body);
      named = body && json::Document::Parse(request.Body, json::ReadOptions::File())
                          .Root()
                          .GetString("language");
    } catch (const json::JsonException&) {
      // A body the JSON reader rejects gets a bare 400; one that reads well but names no valid
      // language gets the message below.
      return Response::Empty(400);
    }
    if (!body || !named || !Preferences::IsValidLanguage(body->Language)) {
      return Bad("language must be vi or en", 400);
    }
    preferences.SetLanguage(body->Language);
    return JsonText(JobsJson::Write(preferences.Snapshot()));
  });
}

void AddCredentialRoutes(Router& router, CredentialStore& store, std::vector<std::string> known) {
  router.Get("/api/credentials", [&store, known](Request&) { return Json(store.List(known)); });
  router.Put("/api/credentials", [&store, known](Request& request) {
    RequestBinder bind(request);
    const auto write = bind.Body<CredentialWrite>();
    bind.Check();
    if (!IsCredentialName(write.Name)) return Bad("credential names are UPPER_SNAKE_CASE", 400);
    // An absent Value and an empty one both reach Set as nullopt. Otherwise the view points into
    // `write`, which must stay alive until Set returns.
    std::optional<std::string_view> value;
    if (write.Value && !write.Value->empty()) value = *write.Value;
    store.Set(write.Name, value);
    return Json(store.List(known));
  });
}

}  // namespace wf::server
