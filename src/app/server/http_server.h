#pragma once

// HttpServer: the local HTTP/1.1 server on Boost.Beast, bound to 127.0.0.1 only.
//
// Each request goes: header read -> Gate (the access check) -> Router (404, 405) -> body read
// under the body limit (413) and the body time limit -> handler on a worker thread -> answer on
// the connection's strand. A BodyInPieces handler runs before the body is read instead, and its
// sink takes the body piece by piece as it arrives (memory of one piece, whatever the size).
// So nothing reads the body of a request that the gate or the router turned away. The connection
// threads never block: handlers run on a separate pool (Waiting ones on threads of their own, so
// a slow outside program never holds a worker), and an idle event stream is only a pending read
// on its socket (noticing the client going away) plus a wake function its source calls when there
// is more to send. A stream pulls from its source only while the client takes what was sent.
//
// Answers: a Response's body with Content-Length; a file answer with "Accept-Ranges: bytes",
// "Last-Modified", one byte range (206, 416 with "Content-Range: bytes */<size>"; several ranges
// or one that does not read are ignored and the whole file is sent); an event stream with
// "Content-Type: text/event-stream", "Cache-Control: no-cache", the opening ": connected" comment
// and then whatever its source yields, until the source ends (the connection is then closed).
//
// Request::Stop of a handler fires when the server stops and, for a blocking handler, when the
// client closes its connection while the handler runs.
//
// A handler that throws BindFailure gets its status alone; any other exception gets 500 with no
// body and one line on standard error naming the method, the path (never the query, which may
// hold the token, nor the body, which may hold API keys) and the error.
//
// Lifetime: Start binds and serves; Stop (also run by the destructor) closes the listener, ends
// every open connection and event stream, waits for running handlers (Request::Stop is stopped
// first) and joins its threads. Start and Stop are called from one thread; Port may be called
// from any thread after Start.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "app/server/http_message.h"
#include "app/server/router.h"

namespace wf::server {

// Runs on a connection thread before routing; nullopt lets the request on. Must not block.
using Gate = std::function<std::optional<Response>(const Request&)>;

struct HttpServerOptions {
  int Port = 0;  // 0: any free port (tests); Port() tells which
  int IoThreads = 4;
  int WorkerThreads = 8;
  // Threads of their own for Waiting handlers, at most this many at once (more wait their turn).
  int WaitingThreads = 64;
  uint64_t MaxBodyBytes = 209'715'200;
  // A connection that sends no complete header within this time is closed.
  std::chrono::milliseconds HeaderTimeout = std::chrono::seconds(30);
  // A request body that brings no byte for BodyTimeout, or that once BodyTimeout has passed has
  // come at fewer than MinBodyBytesPerSecond on average, is cut off (the connection closed): a
  // lying Content-Length or chunks that never end hold nothing for long.
  std::chrono::milliseconds BodyTimeout = std::chrono::seconds(30);
  uint64_t MinBodyBytesPerSecond = 240;
  // An event stream whose client has this many messages waiting, or has taken nothing for
  // StreamStallTimeout while messages wait (it stopped reading while they kept coming), is closed;
  // a client that keeps up never gets there, even through a burst. The job stream resumes from
  // Last-Event-ID. Waiting messages are shared with their source, not copied per client.
  size_t StreamMaxBehind = 65536;
  std::chrono::milliseconds StreamStallTimeout = std::chrono::seconds(30);
  // How long Stop waits for connections to close before it abandons them.
  std::chrono::milliseconds StopGrace = std::chrono::seconds(2);
  // Called by Start with the bound port before the first connection is taken (the access check
  // compares Origins with it).
  std::function<void(int)> OnBound;
};

class HttpServer {
 public:
  HttpServer(HttpServerOptions options, Router router, Gate gate = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds 127.0.0.1:Port and starts serving. Throws std::system_error when the address cannot be
  // bound.
  void Start();
  int Port() const;
  void Stop();

  struct Core;

 private:
  std::shared_ptr<Core> core_;
};

}  // namespace wf::server
