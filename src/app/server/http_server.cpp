#include "app/server/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "app/server/request_binder.h"
#include "base/fs/fs.h"
#include "base/http/http_date.h"
#include "base/time/date_time.h"

namespace wf::server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session;

constexpr size_t kFileChunk = 64 * 1024;
constexpr size_t kBodyPiece = 64 * 1024;
constexpr size_t kStreamPull = 256 * 1024;  // text an event stream takes from its source at once
constexpr uint32_t kHeaderLimit = 16 * 1024;

// Header names and values never carry a line break into the answer.
std::string Clean(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

void AppendHeader(std::string& out, std::string_view name, std::string_view value) {
  out += Clean(name);
  out += ": ";
  out += Clean(value);
  out += "\r\n";
}

std::string StatusLine(int status) {
  const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(static_cast<unsigned>(status)));
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
}

void LogHandlerError(const Request& request, std::string_view what) {
  // The query may hold the token and the body API keys: neither is written.
  std::string line = "wrenfold: http: " + Clean(request.Method) + " " + Clean(request.Path) +
                     " failed: " + Clean(what) + "\n";
  std::cerr << line << std::flush;
}

// Threads for handlers that wait on something slow: a task gets an idle thread, else a new one
// while fewer than the limit run, else waits in line. A thread with nothing to do ends. The state
// is shared with the threads, so it outlives the last of them.
class WaitingThreads {
 public:
  explicit WaitingThreads(int limit) : state_(std::make_shared<State>()) {
    state_->Limit = std::max(1, limit);
  }

  void Post(std::function<void()> task) {
    std::lock_guard lock(state_->Mu);
    if (state_->Ending) return;  // the server stops: the task and its connection go
    state_->Queue.push_back(std::move(task));
    if (state_->Idle > 0) {
      state_->Cv.notify_one();
    } else if (state_->Running < state_->Limit) {
      ++state_->Running;
      std::thread([state = state_] { Run(*state); }).detach();
    }
  }

  // Runs what is in line, then waits for every thread to end.
  void Join() {
    std::unique_lock lock(state_->Mu);
    state_->Ending = true;
    state_->Cv.notify_all();
    state_->Cv.wait(lock, [this] { return state_->Running == 0; });
  }

 private:
  struct State {
    std::mutex Mu;
    std::condition_variable Cv;
    std::deque<std::function<void()>> Queue;  // guarded by Mu
    int Limit = 1;
    int Running = 0;      // guarded by Mu
    int Idle = 0;         // guarded by Mu
    bool Ending = false;  // guarded by Mu
  };

  static void Run(State& state) {
    std::unique_lock lock(state.Mu);
    while (true) {
      if (state.Queue.empty()) {
        if (state.Ending) break;
        ++state.Idle;
        // A thread stays a while for the next task, then ends.
        state.Cv.wait_for(lock, std::chrono::seconds(10),
                          [&] { return !state.Queue.empty() || state.Ending; });
        --state.Idle;
        if (state.Queue.empty()) break;
      }
      std::function<void()> task = std::move(state.Queue.front());
      state.Queue.pop_front();
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the thread counts as ended
      lock.lock();
    }
    --state.Running;
    state.Cv.notify_all();
  }

  std::shared_ptr<State> state_;
};

}  // namespace

struct HttpServer::Core {
  explicit Core(HttpServerOptions options, Router router, Gate gate)
      : Options(options), Routes(std::move(router)), Check(std::move(gate)) {}

  const HttpServerOptions Options;
  const Router Routes;
  const Gate Check;
  std::stop_source StopSource;
  std::atomic<int> BoundPort{0};
  std::atomic<bool> Stopping{false};
  bool Started = false;  // Start/Stop thread only
  std::vector<std::thread> Threads;
  std::unique_ptr<asio::thread_pool> Workers;
  std::unique_ptr<WaitingThreads> Waiters;

  std::mutex Mu;
  std::condition_variable Cv;
  std::unordered_map<Session*, std::weak_ptr<Session>> Sessions;  // guarded by Mu

  // Destroyed first, so connections still pending at the end find the members above alive.
  asio::io_context Io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Work;
  tcp::acceptor Acceptor{asio::make_strand(Io)};

  void Accept();
};

namespace {

// Lets an event source wake its connection from any thread without keeping it alive.
struct WakeState {
  WakeState(std::weak_ptr<Session> target, asio::any_io_executor strand)
      : Target(std::move(target)), Strand(std::move(strand)) {}
  std::weak_ptr<Session> Target;
  asio::any_io_executor Strand;
  std::atomic<bool> Queued{false};
};

// Passes the server's stop on to one request.
struct StopRelay {
  std::stop_source Target;
  void operator()() { Target.request_stop(); }
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Core& core) : stream_(std::move(socket)), core_(core) {}

  ~Session() {
    if (source_ && !closed_) source_->Close();
    std::lock_guard lock(core_.Mu);
    core_.Sessions.erase(this);
    core_.Cv.notify_all();
  }

  void Run() {
    {
      std::lock_guard lock(core_.Mu);
      core_.Sessions.emplace(this, weak_from_this());
    }
    beast::error_code ec;
    stream_.socket().set_option(tcp::no_delay(true), ec);
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadHeader(); });
  }

  void Shutdown() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->CloseNow(); });
  }

  // The source has more. While a write is under way the client has not taken the last text yet:
  // nothing is pulled (it waits in the source), and a client too far behind is dropped.
  void Pump() {
    if (closed_ || !source_) return;
    if (writing_) {
      const bool stalled =
          std::chrono::steady_clock::now() - writeStarted_ > core_.Options.StreamStallTimeout;
      if (stalled || source_->Waiting() > core_.Options.StreamMaxBehind) CloseNow();
      return;
    }
    FlushStream();
  }

 private:
  void ReadHeader() {
    if (closed_) return;
    request_ = Request{};
    file_.reset();
    bodySink_.reset();
    pieceParser_.reset();
    piece_ = std::string();
    // A large body leaves a large buffer behind; a kept-alive connection should not hold it.
    if (buffer_.capacity() > 64 * 1024) buffer_.shrink_to_fit();
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);  // checked once the request is let through
    stream_.expires_after(core_.Options.HeaderTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (closed_) return;
    if (ec) {
      if (ec == bhttp::error::header_limit) return SendSimple(Response::Empty(431), false);
      if (ec == bhttp::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        return CloseNow();
      }
      return SendSimple(Response::Empty(400), false);
    }
    stream_.expires_never();
    const auto& header = parser_->get();
    keepAlive_ = header.keep_alive();
    request_.Method = std::string(header.method_string());
    request_.Target = std::string(header.target());
    const size_t q = request_.Target.find('?');
    request_.Path = request_.Target.substr(0, q);
    if (q != std::string::npos) request_.Query = ParseQuery(request_.Target.substr(q + 1));
    for (const auto& field : header) {
      request_.Headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    const auto length = parser_->content_length();
    request_.HasBody = (length && *length > 0) || parser_->chunked();
    relay_.reset();
    requestStop_ = std::stop_source();
    relay_.emplace(core_.StopSource.get_token(), StopRelay{requestStop_});
    request_.Stop = requestStop_.get_token();
    // A body that is not read leaves the connection unusable for another request.
    const bool reusable = keepAlive_ && !request_.HasBody;

    if (request_.Path.empty() || request_.Path.front() != '/') {
      return SendSimple(Response::Empty(400), false);
    }
    if (core_.Check) {
      if (auto refused = core_.Check(request_)) return Send(std::move(*refused), reusable);
    }
    auto match = core_.Routes.Find(request_.Method, request_.Path);
    if (match.Kind == Router::Outcome::NotFound) return Send(Response::Empty(404), reusable);
    if (match.Kind == Router::Outcome::MethodNotAllowed) {
      return Send(Response::Empty(405).With("Allow", match.Allow), reusable);
    }
    handler_ = match.Target;
    runAs_ = match.RunAs;
    request_.RouteValues = std::move(match.Values);
    if (length && *length > core_.Options.MaxBodyBytes) {
      return SendSimple(Response::Empty(413), false);
    }
    if (match.RunAs == HandlerKind::BodyInPieces) {
      Response first = RunHandler();
      if (!first.Sink) return Send(std::move(first), reusable);
      bodySink_ = std::move(first.Sink);
      if (!request_.HasBody) return FinishSink();
    } else if (!request_.HasBody) {
      return Dispatch();
    }
    parser_->body_limit(core_.Options.MaxBodyBytes);
    const auto expect = request_.Header("Expect");
    if (!expect || !beast::iequals(*expect, "100-continue")) return StartBody();
    // The client waits for this before it sends the body.
    raw_ = "HTTP/1.1 100 Continue\r\n\r\n";
    asio::async_write(stream_, asio::buffer(raw_),
                      [self = shared_from_this()](beast::error_code writeEc, size_t) {
                        if (self->closed_) return;
                        if (writeEc) return self->CloseNow();
                        self->StartBody();
                      });
  }

  void StartBody() {
    bodyStart_ = std::chrono::steady_clock::now();
    bodyBytes_ = 0;
    // Reads fill what the buffer has room for: without room, a large body comes 512 bytes at a
    // time.
    buffer_.reserve(kBodyPiece);
    if (!bodySink_) return ReadBody();
    pieceParser_.emplace(std::move(*parser_));
    pieceParser_->body_limit(core_.Options.MaxBodyBytes);
    piece_.resize(kBodyPiece);
    ReadPiece();
  }

  // Whole bodies, for the handlers that take them as one text.
  void ReadBody() {
    stream_.expires_after(core_.Options.BodyTimeout);
    bhttp::async_read_some(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnBody(ec, n); });
  }

  void OnBody(beast::error_code ec, size_t n) {
    if (closed_ || BodyFailed(ec, n)) return;
    if (!parser_->is_done()) return ReadBody();
    stream_.expires_never();
    request_.Body = std::move(parser_->get().body());
    Dispatch();
  }

  // Bodies in pieces, for a sink.
  void ReadPiece() {
    auto& body = pieceParser_->get().body();
    body.data = piece_.data();
    body.size = piece_.size();
    stream_.expires_after(core_.Options.BodyTimeout);
    bhttp::async_read_some(
        stream_, buffer_, *pieceParser_,
        [self = shared_from_this()](beast::error_code ec, size_t n) { self->OnPiece(ec, n); });
  }

  void OnPiece(beast::error_code ec, size_t n) {
    if (closed_) return;
    if (ec == bhttp::error::need_buffer) ec = {};
    if (BodyFailed(ec, n)) return;
    const size_t got = piece_.size() - pieceParser_->get().body().size;
    if (got > 0) {
      std::optional<Response> early;
      if (!RunSink([&] { early = bodySink_->Write(std::string_view(piece_.data(), got)); })) return;
      if (early) {
        bodySink_.reset();
        return Send(std::move(*early), false);
      }
    }
    if (!pieceParser_->is_done()) return ReadPiece();
    stream_.expires_never();
    FinishSink();
  }

  void FinishSink() {
    Response answer;
    if (!RunSink([&] { answer = bodySink_->Finish(); })) return;
    bodySink_.reset();
    piece_ = std::string();
    Send(std::move(answer), keepAlive_);
  }

  // Runs a sink call; a failure answers like a failing handler, and the sink drops its body.
  template <class F>
  bool RunSink(F&& call) {
    Response failed = Response::Empty(500);
    try {
      call();
      return true;
    } catch (const BindFailure& failure) {
      failed = Response::Empty(failure.Status);
    } catch (const std::exception& error) {
      LogHandlerError(request_, error.what());
    } catch (...) {
      LogHandlerError(request_, "unknown error");
    }
    bodySink_.reset();
    Send(std::move(failed), false);
    return false;
  }

  // Ends the request when its body failed or comes too slowly; true when it did.
  bool BodyFailed(beast::error_code ec, size_t n) {
    if (ec == bhttp::error::body_limit) {
      bodySink_.reset();
      SendSimple(Response::Empty(413), false);
      return true;
    }
    if (ec == beast::error::timeout || ec == bhttp::error::partial_message ||
        ec == bhttp::error::end_of_stream || ec == asio::error::operation_aborted ||
        ec == asio::error::eof || ec == asio::error::connection_reset) {
      bodySink_.reset();
      CloseNow();
      return true;
    }
    if (ec) {
      bodySink_.reset();
      SendSimple(Response::Empty(400), false);
      return true;
    }
    bodyBytes_ += n;
    const auto elapsed = std::chrono::steady_clock::now() - bodyStart_;
    if (elapsed > core_.Options.BodyTimeout) {
      const double seconds = std::chrono::duration<double>(elapsed).count();
      if (static_cast<double>(bodyBytes_) <
          seconds * static_cast<double>(core_.Options.MinBodyBytesPerSecond)) {
        bodySink_.reset();
        CloseNow();
        return true;
      }
    }
    return false;
  }

  void Dispatch() {
    if (runAs_ == HandlerKind::Quick) return Send(RunHandler(), keepAlive_);
    handlerRunning_ = true;
    WatchWhileRunning();
    auto task = [self = shared_from_this()] {
      Response answer = self->RunHandler();
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->Send(std::move(answer), self->keepAlive_);
      });
    };
    if (runAs_ == HandlerKind::Waiting) return core_.Waiters->Post(std::move(task));
    asio::post(*core_.Workers, std::move(task));
  }

  // While a blocking handler runs, an end of stream from the client stops its request. Bytes of
  // a next request only end the watch.
  void WatchWhileRunning() {
    stream_.socket().async_wait(
        tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->handlerRunning_ || self->closed_) return;
          const int socket = self->stream_.socket().native_handle();
          char byte;
          const ssize_t n =
              fs::RetryOnEintr([&] { return ::recv(socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT); });
          if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) {
            self->requestStop_.request_stop();
          } else if (n < 0) {
            self->WatchWhileRunning();
          }
        });
  }

  Response RunHandler() {
    try {
      return (*handler_)(request_);
    } catch (const BindFailure& failure) {
      return Response::Empty(failure.Status);
    } catch (const std::exception& error) {
      // A request cancelled by the server's stop or the client leaving failed for that reason
      // alone: nothing to report.
      if (!request_.Stop.stop_requested()) LogHandlerError(request_, error.what());
    } catch (...) {
      LogHandlerError(request_, "unknown error");
    }
    return Response::Empty(500);
  }

  void Send(Response answer, bool keepAlive) {
    handlerRunning_ = false;
    if (closed_) return;
    if (answer.Stream) return StartStream(std::move(answer));
    if (answer.File) return SendFile(std::move(answer), keepAlive);
    SendSimple(std::move(answer), keepAlive);
  }

  std::string HeaderBlock(const Response& answer, int status, bool keepAlive) {
    std::string out = StatusLine(status);
    for (const auto& [name, value] : answer.Headers)
      AppendHeader(out, name, value);
    if (!keepAlive) out += "Connection: close\r\n";
    return out;
  }

  // The header block, then the body as the handler gave it: one gathered write, no copy.
  void SendSimple(Response answer, bool keepAlive) {
    raw_ = HeaderBlock(answer, answer.Status, keepAlive);
    AppendHeader(raw_, "Content-Length",
                 std::to_string(answer.Body.size() + answer.MoreBody.Size()));
    raw_ += "\r\n";
    body_ = std::move(answer.Body);
    moreBody_ = std::move(answer.MoreBody);
    buffers_.clear();
    buffers_.push_back(asio::buffer(raw_));
    if (!body_.empty()) buffers_.push_back(asio::buffer(body_));
    for (std::string_view piece : moreBody_.Pieces)
      buffers_.push_back(asio::buffer(piece));
    asio::async_write(stream_, buffers_,
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        // A connection kept open holds nothing of the answer it sent.
                        self->buffers_.clear();
                        std::string().swap(self->body_);
                        self->moreBody_ = {};
                        self->AfterWrite(ec, keepAlive);
                      });
  }

  void AfterWrite(beast::error_code ec, bool keepAlive) {
    if (closed_) return;
    if (ec || !keepAlive) return CloseNow();
    ReadHeader();
  }

  void SendFile(Response answer, bool keepAlive) {
    file_ = std::move(answer.File);
    const RangeAnswer range = EvaluateRange(request_.Header("Range"), file_->Size);
    const int status = range.Kind == RangeAnswer::Part            ? 206
                       : range.Kind == RangeAnswer::Unsatisfiable ? 416
                                                                  : 200;
    raw_ = HeaderBlock(answer, status, keepAlive);
    AppendHeader(raw_, "Content-Type", file_->ContentType);
    AppendHeader(raw_, "Accept-Ranges", "bytes");
    AppendHeader(raw_, "Last-Modified",
                 http::FormatHttpDate(DateTimeOffset::FromUnixSeconds(file_->Modified)));
    fileOffset_ = 0;
    fileRemain_ = file_->Size;
    if (range.Kind == RangeAnswer::Part) {
      fileOffset_ = range.Offset;
      fileRemain_ = range.Length;
      AppendHeader(raw_, "Content-Range",
                   "bytes " + std::to_string(range.Offset) + "-" +
                       std::to_string(range.Offset + range.Length - 1) + "/" +
                       std::to_string(file_->Size));
    } else if (range.Kind == RangeAnswer::Unsatisfiable) {
      fileRemain_ = 0;
      AppendHeader(raw_, "Content-Range", "bytes */" + std::to_string(file_->Size));
    }
    AppendHeader(raw_, "Content-Length", std::to_string(fileRemain_));
    raw_ += "\r\n";
    WriteFileChunk(keepAlive);
  }

  // Sends what raw_ holds (the header first), then the file piece by piece.
  void WriteFileChunk(bool keepAlive) {
    if (raw_.empty() && fileRemain_ == 0) return AfterWrite({}, keepAlive);
    if (raw_.empty()) {
      raw_.resize(static_cast<size_t>(std::min<uint64_t>(kFileChunk, fileRemain_)));
      const ssize_t n = fs::RetryOnEintr([&] {
        return ::pread(file_->Fd.Get(), raw_.data(), raw_.size(), static_cast<off_t>(fileOffset_));
      });
      // A file that shrank or failed under us cannot keep the announced length: drop the line.
      if (n <= 0) return CloseNow();
      raw_.resize(static_cast<size_t>(n));
      fileOffset_ += static_cast<uint64_t>(n);
      fileRemain_ -= static_cast<uint64_t>(n);
    }
    asio::async_write(stream_, asio::buffer(raw_),
                      [self = shared_from_this(), keepAlive](beast::error_code ec, size_t) {
                        if (self->closed_) return;
                        if (ec) return self->CloseNow();
                        self->raw_.clear();
                        self->WriteFileChunk(keepAlive);
                      });
  }

  void StartStream(Response answer) {
    source_ = std::move(answer.Stream);
    raw_ = HeaderBlock(answer, answer.Status, false);
    AppendHeader(raw_, "Content-Type", "text/event-stream");
    AppendHeader(raw_, "Cache-Control", "no-cache");
    raw_ += "\r\n: connected\n\n";
    writing_ = true;
    writeStarted_ = std::chrono::steady_clock::now();
    asio::async_write(
        stream_, asio::buffer(raw_),
        [self = shared_from_this()](beast::error_code ec, size_t) { self->OnStreamWrite(ec); });
    auto wake = std::make_shared<WakeState>(weak_from_this(), stream_.get_executor());
    source_->Start([wake] {
      if (wake->Queued.exchange(true)) return;
      asio::post(wake->Strand, [wake] {
        wake->Queued.store(false);
        if (auto target = wake->Target.lock()) target->Pump();
      });
    });
    WatchClient();
  }

  // The client sends nothing more on an event stream; a read that ends means it went away.
  void WatchClient() {
    stream_.async_read_some(asio::buffer(sink_),
                            [self = shared_from_this()](beast::error_code ec, size_t) {
                              if (self->closed_) return;
                              if (ec) return self->CloseNow();
                              self->WatchClient();
                            });
  }

  void FlushStream() {
    if (closed_ || writing_) return;
    if (pending_.empty() && !ending_ && !source_->Pull(pending_, kStreamPull)) ending_ = true;
    if (!pending_.empty()) {
      writing_ = true;
      writeStarted_ = std::chrono::steady_clock::now();
      raw_.swap(pending_);
      pending_.clear();
      asio::async_write(
          stream_, asio::buffer(raw_),
          [self = shared_from_this()](beast::error_code ec, size_t) { self->OnStreamWrite(ec); });
    } else if (ending_) {
      CloseNow();
    }
  }

  void OnStreamWrite(beast::error_code ec) {
    writing_ = false;
    if (closed_) return;
    if (ec) return CloseNow();
    FlushStream();
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    if (source_) source_->Close();
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Core& core_;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  // A body taken in pieces: the parser that hands them out, the piece, the sink.
  std::optional<bhttp::request_parser<bhttp::buffer_body>> pieceParser_;
  std::string piece_;
  std::shared_ptr<IBodySink> bodySink_;
  std::chrono::steady_clock::time_point bodyStart_;
  uint64_t bodyBytes_ = 0;
  Request request_;
  const Handler* handler_ = nullptr;
  HandlerKind runAs_ = HandlerKind::Blocking;
  bool handlerRunning_ = false;  // a blocking handler has the request
  std::stop_source requestStop_;
  std::optional<std::stop_callback<StopRelay>> relay_;
  bool keepAlive_ = false;
  bool closed_ = false;
  std::string raw_;  // the bytes being written
  // A simple answer's body while it is written, and the pieces of the write.
  std::string body_;
  TextPieces moreBody_;
  std::vector<asio::const_buffer> buffers_;
  // File answers.
  std::shared_ptr<ServedFile> file_;
  uint64_t fileOffset_ = 0;
  uint64_t fileRemain_ = 0;
  // Event streams.
  std::shared_ptr<IEventSource> source_;
  std::string pending_;  // text pulled from the source, not written yet
  bool writing_ = false;
  bool ending_ = false;
  std::chrono::steady_clock::time_point writeStarted_;  // of the write under way
  std::array<char, 256> sink_{};
};

}  // namespace

void HttpServer::Core::Accept() {
  // Accepted with close-on-exec set at once (accept4), so no child started meanwhile by any
  // thread (the window's web helpers, an agent) ever holds a connection.
  Acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
    if (Stopping.load()) return;
    if (ec == asio::error::operation_aborted) return;
    if (!ec) {
      const int fd = fs::RetryOnEintr(
          [&] { return ::accept4(Acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC); });
      if (fd >= 0) {
        beast::error_code assigned;
        tcp::socket socket(asio::make_strand(Io));
        socket.assign(tcp::v4(), fd, assigned);
        if (assigned) {
          ::close(fd);
        } else {
          std::make_shared<Session>(std::move(socket), *this)->Run();
        }
      }
    }
    // Running out of descriptors is passing; the listener keeps going.
    Accept();
  });
}

HttpServer::HttpServer(HttpServerOptions options, Router router, Gate gate)
    : core_(std::make_shared<Core>(options, std::move(router), std::move(gate))) {}

HttpServer::~HttpServer() {
  Stop();
}

void HttpServer::Start() {
  Core& core = *core_;
  const auto port = static_cast<unsigned short>(core.Options.Port);
  const tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), port);
  try {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener < 0) throw boost::system::system_error(errno, boost::system::system_category());
    core.Acceptor.assign(endpoint.protocol(), listener);
    core.Acceptor.set_option(asio::socket_base::reuse_address(true));
    core.Acceptor.bind(endpoint);
    core.Acceptor.listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& error) {
    beast::error_code ignored;
    core.Acceptor.close(ignored);
    throw std::system_error(error.code().value(), std::generic_category(),
                            "cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  core.BoundPort = core.Acceptor.local_endpoint().port();
  if (core.Options.OnBound) core.Options.OnBound(core.BoundPort.load());
  core.Work.emplace(asio::make_work_guard(core.Io));
  core.Workers = std::make_unique<asio::thread_pool>(std::max(1, core.Options.WorkerThreads));
  core.Waiters = std::make_unique<WaitingThreads>(core.Options.WaitingThreads);
  core.Started = true;
  core.Accept();
  for (int i = 0; i < std::max(1, core.Options.IoThreads); ++i) {
    core.Threads.emplace_back([&core] { core.Io.run(); });
  }
}

int HttpServer::Port() const {
  return core_->BoundPort.load();
}

void HttpServer::Stop() {
  Core& core = *core_;
  if (!core.Started || core.Stopping.exchange(true)) return;
  core.StopSource.request_stop();
  asio::post(core.Acceptor.get_executor(), [&core] {
    beast::error_code ec;
    core.Acceptor.close(ec);
  });
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core.Mu);
    for (auto& [raw, weak] : core.Sessions) {
      if (auto session = weak.lock()) open.push_back(std::move(session));
    }
  }
  // Outside the lock: dropping the last reference runs the destructor, which takes it.
  for (auto& session : open)
    session->Shutdown();
  open.clear();
  core.Workers->join();
  core.Waiters->Join();
  {
    std::unique_lock lock(core.Mu);
    core.Cv.wait_for(lock, core.Options.StopGrace, [&] { return core.Sessions.empty(); });
  }
  core.Work.reset();
  core.Io.stop();
  for (auto& thread : core.Threads)
    thread.join();
  core.Threads.clear();
  // Work posted to the pool after it was joined still holds connections: release them while the
  // connection threads' context is alive.
  core.Workers.reset();
  core.Waiters.reset();
}

}  // namespace wf::server
