#pragma once

// AccessCheck: the step that runs before routing on every request of the local server, whatever
// the method and whether or not a route matches.
//
//   1. Host: the Host header's name without port must be exactly "127.0.0.1" or "localhost"
//      (one Host header), else 421.
//   2. "/": the query value "t" equal to the token, or a one-time code (query "code") handed out
//      by IssueOneTimeCode and not used or expired, sets the cookie and answers 302 to "/".
//      Otherwise a valid cookie passes, and anything else gets the 401 page in the preferences'
//      language. The header and the Origin are not looked at there.
//   3. Every other path: the cookie, or failing that exactly one X-Wrenfold-Token header, must
//      equal the token, and the Origin must be absent, or the server's own address under
//      "127.0.0.1" or "localhost"; else 403.
//   GET /p/<key>/files/<id>/... is let through without token or Origin when <key> is the job's
//   own files key (JobFilesPrefix): the sandboxed frame of a deliverable loads its side files from
//   there, and what it learns from its own address opens no other job's files. The keys come
//   from a secret made at start, so they last as long as the process.
//
// The cookie is named per port ("wf_token_<port>") so two instances on one machine never overwrite
// each other's, and carries the token percent-encoded. Token comparisons take constant time.
// The token never leaves memory; it appears only in the open address.
//
// Threads: Check may be called from any thread at once with SetPort and IssueOneTimeCode.

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "app/server/http_message.h"

namespace wf::server {

struct AccessOptions {
  std::string Token;  // see ChooseToken
  // The preferences' language, read per 401 page ("vi" gives Vietnamese).
  std::function<std::string()> Language = [] { return std::string("en"); };
  // How long a one-time code stays good.
  std::chrono::steady_clock::duration CodeLifetime = std::chrono::minutes(1);
  std::function<std::chrono::steady_clock::time_point()> Now = [] {
    return std::chrono::steady_clock::now();
  };
};

class AccessCheck {
 public:
  explicit AccessCheck(AccessOptions options);

  // `WRENFOLD_TOKEN` when it has at least 16 characters (unchanged), else 32 random lower-case
  // hexadecimal digits.
  static std::string ChooseToken(const std::optional<std::string>& fromEnvironment);

  // The port the server listens on; set once it is bound.
  void SetPort(int port) { port_.store(port); }
  int Port() const { return port_.load(); }

  // "http://127.0.0.1:<port>".
  std::string BaseAddress() const;
  // The base address, "/?t=" and the percent-encoded token: for the banner and the desktop window.
  std::string OpenAddress() const;
  // The base address with "/?code=" and a fresh code that "/" accepts once within the code's
  // lifetime: for a browser opener, whose command line other local users can read.
  std::string IssueOneTimeCode();
  std::string CookieName() const;
  // "/p/<key>/": the prefix under which the job's files are served without the token.
  std::string JobFilesPrefix(std::string_view jobId) const;
  // Whether `key` is the files key of the job `jobId` (constant time).
  bool JobFilesKeyMatches(std::string_view key, std::string_view jobId) const;

  // nullopt lets the request on; otherwise the answer to send.
  std::optional<Response> Check(const Request& request);

 private:
  bool TokenMatches(std::string_view candidate) const;
  bool TakeCode(std::string_view code);
  Response CookieRedirect() const;
  Response Unauthorized() const;

  const AccessOptions options_;
  std::string JobFilesKey(std::string_view jobId) const;
  bool IsJobFilePath(std::string_view path) const;

  const std::string filesSecret_;
  std::atomic<int> port_{0};
  std::mutex mu_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> codes_;  // guarded by mu_
};

}  // namespace wf::server
