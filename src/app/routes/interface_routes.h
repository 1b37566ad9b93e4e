#pragma once

// The four files of the embedded web interface, served behind the access check:
//   GET /          index.html, with the page's Content-Security-Policy
//   GET /app.css, /app.js, /i18n.js
// The texts are read once at start and never change.

#include <string>

#include "app/server/router.h"

namespace wf::server {

struct InterfaceTexts {
  std::string IndexHtml;
  std::string AppCss;
  std::string AppJs;
  std::string I18nJs;
};

inline constexpr std::string_view kInterfacePolicy =
    "default-src 'self'; img-src 'self' data:; media-src 'self'; style-src 'self' "
    "'unsafe-inline'; script-src 'self'; frame-src 'self'; connect-src 'self'";

// The four files as they stand in src/app/web, embedded at build time.
InterfaceTexts EmbeddedInterfaceTexts();

void AddInterfaceRoutes(Router& router, InterfaceTexts texts);

}  // namespace wf::server
