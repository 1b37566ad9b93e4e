#pragma once

// Router: maps a method and a path to a handler.
//
// Patterns are absolute paths whose segments are literals (compared without regard to letter
// case), parameters "{name}" (one non-empty segment) or, as the last segment, a catch-all
// "{**name}" (the non-empty rest of the path, "/" kept). Route values are percent-decoded segment
// by segment, so an encoded "/" never splits a segment. Where several patterns match, the one
// with more literal segments in front wins. A path that some pattern matches under another
// method is told apart from one no pattern matches (405 and 404).
//
// Routes are added before the server starts; Find may then be called from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "app/server/http_message.h"

namespace wf::server {

using Handler = std::function<Response(Request&)>;

// Where a handler runs. Blocking handlers run on the server's worker pool and may wait (long work
// honours Request::Stop). Quick handlers run on the connection's own thread, saving two thread
// hops per request; they must only compute, read local files or take short locks, never wait.
// BodyInPieces handlers run like Quick ones, before the body is read, and answer either at once
// or with a Response::Sink that then takes the body piece by piece (uploads). Waiting handlers
// wait on something slow outside the server (an agent probe, a download, a sync): each runs on a
// thread of its own, so however long it waits, the worker pool stays free for the other routes.
enum class HandlerKind { Blocking, Quick, BodyInPieces, Waiting };

class Router {
 public:
  enum class Outcome { Found, NotFound, MethodNotAllowed };
  struct Match {
    Outcome Kind = Outcome::NotFound;
    const Handler* Target = nullptr;  // set when Found; lives as long as the router
    HandlerKind RunAs = HandlerKind::Blocking;
    NameValues Values;  // set when Found
    std::string Allow;  // set when MethodNotAllowed: "GET, POST"
  };

  // Throws std::invalid_argument for a pattern that is not one of the forms above, or one that
  // matches the same paths as a pattern already added for the method.
  void Add(std::string method, std::string_view pattern, Handler handler,
           HandlerKind kind = HandlerKind::Blocking);
  void Get(std::string_view pattern, Handler h, HandlerKind kind = HandlerKind::Blocking) {
    Add("GET", pattern, std::move(h), kind);
  }
  void Post(std::string_view pattern, Handler h, HandlerKind kind = HandlerKind::Blocking) {
    Add("POST", pattern, std::move(h), kind);
  }
  void Put(std::string_view pattern, Handler h, HandlerKind kind = HandlerKind::Blocking) {
    Add("PUT", pattern, std::move(h), kind);
  }
  void Delete(std::string_view pattern, Handler h, HandlerKind kind = HandlerKind::Blocking) {
    Add("DELETE", pattern, std::move(h), kind);
  }

  // `path` is the request's path, still percent-encoded.
  Match Find(std::string_view method, std::string_view path) const;

 private:
  struct Segment {
    enum Kind { Literal, Param, CatchAll } Kind;
    std::string Text;  // the literal, or the parameter's name
  };
  struct Route {
    std::string Method;
    std::vector<Segment> Segments;
    Handler Target;
    HandlerKind Kind;
  };
  static bool SamePattern(const std::vector<Segment>& a, const std::vector<Segment>& b);
  static bool Matches(const Route& route, const std::vector<std::string_view>& parts,
                      NameValues* values);

  std::vector<Route> routes_;
};

}  // namespace wf::server
