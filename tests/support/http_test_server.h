#pragma once

// A loopback HTTP/1.1 server for tests: downloads, feeds and other HTTP clients talk to it instead
// of anything outside the machine.
//
// The server binds 127.0.0.1 on a free port when constructed and serves on a thread of its own
// until destroyed; the destructor stops it and joins that thread without waiting for slow answers
// or open connections. Routes match the request path exactly (the query is ignored); unknown paths
// get 404. Handlers run on the server's thread, one at a time, and must return promptly: a slow
// answer is asked for with `TestResponse::Delay`, never by sleeping in the handler.
//
// Every member may be called from any thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http_headers.h"

namespace wf::test {

struct TestRequest {
  std::string Method;
  std::string Target;  // as sent: path and query
  std::string Path;    // without the query
  http::HttpHeaders Headers;
  std::string Body;
  int ConnectionId = 0;  // 1 for the server's first connection, 2 for the next, ...
};

struct TestResponse {
  int Status = 200;
  // Content-Length is added unless given; "Connection: close" when the server closes after.
  http::HttpHeaders Headers;
  std::string Body;

  // How the answer goes over the wire:
  // Wait this long before sending anything.
  std::chrono::milliseconds Delay{0};
  // Wait this long between the header block and the body.
  std::chrono::milliseconds BodyDelay{0};
  // Announce the whole body but send only this many bytes of it, then drop the connection.
  std::optional<size_t> CutAfter;
  // Send the body gzip-encoded (with "Content-Encoding: gzip") when the request accepts gzip.
  bool Gzip = false;
};

using TestHandler = std::function<TestResponse(const TestRequest&)>;

// Bytes served like a static file.
struct StaticContent {
  std::string Body;
  std::string ContentType = "application/octet-stream";
  // Sent as given (quotes included); a GET or HEAD whose If-None-Match names it gets 304.
  std::optional<std::string> ETag;
  // "Accept-Ranges: bytes"; a single "Range: bytes=a-b" (or "a-", "-n") gets 206 with
  // Content-Range, an unsatisfiable one 416.
  bool Ranges = false;
  // Gzip-encoded for clients that accept it.
  bool Gzip = false;
};

// Serves `content` for GET and HEAD; other methods get 405.
TestHandler StaticHandler(StaticContent content);
// The first `times` requests get `status` (with "Retry-After: <retryAfter>" when given); later
// requests go to `then`.
TestHandler FailingHandler(int times, int status, std::optional<std::string> retryAfter,
                           TestHandler then);
// Answers `status` with "Location: <location>".
TestHandler RedirectHandler(std::string location, int status = 302);

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t Port() const;
  // "http://127.0.0.1:<port>"
  std::string BaseUrl() const;
  // BaseUrl() + path; path starts with "/".
  std::string Url(std::string_view path) const;

  // Routes `path` to `handler`, replacing an earlier route of that path.
  void Handle(std::string path, TestHandler handler);
  // Handle(path, StaticHandler(content)).
  void ServeStatic(std::string path, StaticContent content);

  // Every request received so far, in order of arrival (logged before its handler runs).
  std::vector<TestRequest> Requests() const;
  std::vector<TestRequest> RequestsFor(std::string_view path) const;
  // Connections accepted so far.
  int ConnectionCount() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace wf::test
