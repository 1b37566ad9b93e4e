#include "app/routes/interface_routes.h"

#include <memory>

namespace wf::server {

void AddInterfaceRoutes(Router& router, InterfaceTexts texts) {
  auto t = std::make_shared<const InterfaceTexts>(std::move(texts));
  auto serve = [t](const std::string InterfaceTexts::*text, const char* type, bool policy) {
    return [t, text, type, policy](Request&) {
      Response r = Response::Text(200, type, (*t).*text);
      if (policy) r.With("Content-Security-Policy", std::string(kInterfacePolicy));
      return r;
    };
  };
  router.Get("/", serve(&InterfaceTexts::IndexHtml, "text/html; charset=utf-8", true),
             HandlerKind::Quick);
  router.Get("/app.css", serve(&InterfaceTexts::AppCss, "text/css; charset=utf-8", false),
             HandlerKind::Quick);
  router.Get("/app.js", serve(&InterfaceTexts::AppJs, "text/javascript; charset=utf-8", false),
             HandlerKind::Quick);
  router.Get("/i18n.js", serve(&InterfaceTexts::I18nJs, "text/javascript; charset=utf-8", false),
             HandlerKind::Quick);
}

}  // namespace wf::server
