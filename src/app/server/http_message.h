#pragma once

// The request and answer records of the local HTTP server, and the small text helpers they need
// (percent-encoding, query and cookie parsing, content types by extension).
//
// A Request is filled by the server from the wire and handed to one handler on a worker thread;
// the handler owns it for its run. A Response is built by the handler and handed back; it is one
// of three kinds: a complete body, a file (sent in pieces, one byte range honoured) or an event
// stream (sent as events arrive, holding no thread while idle).

#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/fs/fs.h"
#include "base/text/text_pieces.h"

namespace wf::server {

using NameValues = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string Method;      // as sent, e.g. "GET"
  std::string Target;      // as sent: path and query
  std::string Path;        // the target before '?', still percent-encoded
  NameValues Query;        // decoded name and value pairs in order ('+' is a space)
  NameValues Headers;      // in order, names as sent
  std::string Body;        // read only once the access check and the router let the request through
  bool HasBody = false;    // a Content-Length above zero or a chunked body was announced
  NameValues RouteValues;  // decoded values of the matched route's parameters
  std::stop_token Stop;    // stopped when the server stops or the client goes away

  // The first value of a header (name without regard to case).
  std::optional<std::string_view> Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string_view> HeaderValues(std::string_view name) const;
  // Every value of a query parameter (exact name), in order.
  std::vector<std::string_view> QueryValues(std::string_view name) const;
  // The percent-decoded value of the first cookie of that exact name.
  std::optional<std::string> Cookie(std::string_view name) const;
  // A route value (name without regard to case).
  std::optional<std::string_view> Route(std::string_view name) const;
};

// An open regular file ready to be answered; see OpenServedFile.
struct ServedFile {
  fs::UniqueFd Fd;
  uint64_t Size = 0;
  std::time_t Modified = 0;
  std::string ContentType;
};

// The source of a server-sent-event answer. The server calls Start once after the headers and the
// opening comment went out, then Pull when the source woke it or a write finished, and Close
// exactly once when the connection ends for any reason (the stream ended, the client went away or
// fell too far behind, the server stops). Start, Pull, Waiting and Close run on the connection's
// own strand, one at a time; `wake` may be called from any thread, any number of times, also
// after Close (it then does nothing).
//
// The server pulls only while the client keeps up (no write under way), so what a slow client has
// not taken waits in the source, where Waiting counts it; past the server's limit the client is
// dropped and resumes from where it was (Last-Event-ID on the job stream).
class IEventSource {
 public:
  virtual ~IEventSource() = default;
  virtual void Start(std::function<void()> wake) = 0;
  // Appends the text that is ready to `out`, stopping once `out` holds `budget` bytes or more;
  // false once the stream is over (after its last text).
  virtual bool Pull(std::string& out, size_t budget) = 0;
  // Messages that arrived and were not pulled yet.
  virtual size_t Waiting() const = 0;
  virtual void Close() = 0;
};

struct Response;

// The taker of a request body that arrives in pieces: a handler of HandlerKind::BodyInPieces
// answers with one (Response::Sink) before the body is read, and the server hands it the body as
// it comes, so no request holds its body whole in memory. Write and Finish run on the connection's
// strand, one at a time, and must not wait (a local file write is fine). The sink is destroyed
// without Finish when the body does not arrive whole (the client went away or was too slow, the
// body was malformed or over the limit, Write refused): it then drops what it kept.
class IBodySink {
 public:
  virtual ~IBodySink() = default;
  // Takes the next piece; an answer ends the request at once (a refusal), the rest unread.
  virtual std::optional<Response> Write(std::string_view piece) = 0;
  // The whole body arrived: the answer.
  virtual Response Finish() = 0;
};

struct Response {
  int Status = 200;
  NameValues Headers;  // sent in order; Content-Length is the server's
  std::string Body;
  TextPieces MoreBody;  // the rest of the body after Body, sent as its pieces lie (never joined)
  std::shared_ptr<ServedFile> File;      // a file answer (Body unused)
  std::shared_ptr<IEventSource> Stream;  // an event-stream answer (Body unused)
  std::shared_ptr<IBodySink> Sink;       // not an answer yet: the taker of the body to come

  // A status with no body.
  static Response Empty(int status) { return Response{.Status = status}; }
  static Response Text(int status, std::string contentType, std::string body);
  Response& With(std::string name, std::string value) {
    Headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// Percent-decoding; '+' becomes a space only when `plusIsSpace`. A '%' not followed by two
// hexadecimal digits stays as it is.
std::string PercentDecode(std::string_view text, bool plusIsSpace = false);
// Percent-encodes every byte except the unreserved ones (letters, digits, "-._~").
std::string PercentEncode(std::string_view text);
// "a=1&b=&c" -> (a,1) (b,) (c,); names and values decoded with '+' as space.
NameValues ParseQuery(std::string_view query);

// The content type for a file name's extension (the last '.' of the last segment, lower-cased);
// "application/octet-stream" for any other.
std::string ContentType(std::string_view fileName);

// How a file answer treats a Range header (one "bytes=" range: "a-b", "a-" or "-n").
struct RangeAnswer {
  enum Type { Whole, Part, Unsatisfiable };
  Type Kind = Whole;
  uint64_t Offset = 0;  // of the part
  uint64_t Length = 0;  // of the part
};
// Whole for no header, another unit, several ranges or text that does not read; Unsatisfiable
// for a start at or past the end or an empty suffix; a last byte past the end is cut to the end.
RangeAnswer EvaluateRange(std::optional<std::string_view> header, uint64_t size);

// Opens `file` for an answer: not following a final symbolic link, regular files only. Nullopt
// when there is no such regular file.
std::shared_ptr<ServedFile> OpenServedFile(const std::string& file, std::string contentType);

}  // namespace wf::server
