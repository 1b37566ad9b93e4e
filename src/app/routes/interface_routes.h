#pragma once

// The four files of the embedded web interface, served behind the access check:
//   GET /          index.html, with the page's Content-Security-Policy
//   GET /app.css, /app.js, /i18n.js
// The texts are read once at start and never change.
// The "/" answer also names, in "X-Wrenfold-Files", the prefix under which job files are served
// without the cookie: a deliverable shown in a sandboxed frame has an origin of its own, so its
// images and scripts must come from there.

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

// filesPrefix: the public prefix of job files ("/p/<random>/"), or empty when none is served.
void AddInterfaceRoutes(Router& router, InterfaceTexts texts, std::string filesPrefix = {});

}  // namespace wf::server
