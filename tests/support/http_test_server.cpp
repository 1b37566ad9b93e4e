#include "support/http_test_server.h"

#include <zlib.h>

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <map>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/text/text.h"

namespace wf::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

std::string GzipEncode(std::string_view data) {
  z_stream zs{};
  // 15 window bits + 16 asks zlib for the gzip wrapper.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK) {
    throw std::runtime_error("deflateInit2 failed");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("deflate failed");
  return out;
}

bool AcceptsGzip(const TestRequest& request) {
  auto accept = request.Headers.Get("Accept-Encoding");
  return accept && text::ContainsIgnoreCase(*accept, "gzip");
}

std::string_view TrimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// True when an If-None-Match value names the tag (weak comparison, as for GET).
bool NoneMatchHits(std::string_view header, std::string_view etag) {
  auto opaque = [](std::string_view tag) {
    tag = TrimSpaces(tag);
    if (tag.starts_with("W/")) tag.remove_prefix(2);
    return tag;
  };
  for (std::string_view candidate : text::Split(header, ',')) {
    if (TrimSpaces(candidate) == "*" || opaque(candidate) == opaque(etag)) return true;
  }
  return false;
}

// Reads a single "bytes=a-b", "bytes=a-" or "bytes=-n" range into [first, last]. Empty when the
// header is not one; `unsatisfiable` is set when it is one that misses the body.
std::optional<std::pair<size_t, size_t>> ParseRange(std::string_view header, size_t size,
                                                    bool& unsatisfiable) {
  unsatisfiable = false;
  header = TrimSpaces(header);
  if (!header.starts_with("bytes=") || header.find(',') != std::string_view::npos) return {};
  std::string_view spec = header.substr(6);
  auto dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  auto first = text::ParseInt64(spec.substr(0, dash));
  auto last = text::ParseInt64(spec.substr(dash + 1));
  if (spec.substr(0, dash).empty()) {
    if (!last || *last <= 0) return {};
    if (size == 0) {
      unsatisfiable = true;
      return {};
    }
    size_t n = std::min<size_t>(static_cast<size_t>(*last), size);
    return std::pair<size_t, size_t>{size - n, size - 1};
  }
  if (!first || *first < 0) return {};
  if (!spec.substr(dash + 1).empty() && (!last || *last < *first)) return {};
  if (static_cast<size_t>(*first) >= size) {
    unsatisfiable = true;
    return {};
  }
  size_t end = last ? std::min<size_t>(static_cast<size_t>(*last), size - 1) : size - 1;
  return std::pair<size_t, size_t>{static_cast<size_t>(*first), end};
}

}  // namespace

TestHandler StaticHandler(StaticContent content) {
  return [content = std::move(content)](const TestRequest& request) {
    TestResponse response;
    if (request.Method != "GET" && request.Method != "HEAD") {
      response.Status = 405;
      response.Headers.Add("Allow", "GET, HEAD");
      return response;
    }
    if (content.ETag) response.Headers.Add("ETag", *content.ETag);
    if (content.Ranges) response.Headers.Add("Accept-Ranges", "bytes");
    if (content.ETag) {
      if (auto inm = request.Headers.Get("If-None-Match");
          inm && NoneMatchHits(*inm, *content.ETag)) {
        response.Status = 304;
        return response;
      }
    }
    response.Headers.Add("Content-Type", content.ContentType);
    response.Body = content.Body;
    response.Gzip = content.Gzip;
    if (content.Ranges) {
      if (auto range = request.Headers.Get("Range")) {
        bool unsatisfiable = false;
        auto span = ParseRange(*range, content.Body.size(), unsatisfiable);
        if (unsatisfiable) {
          response.Status = 416;
          response.Headers.Add("Content-Range", "bytes */" + std::to_string(content.Body.size()));
          response.Body.clear();
        } else if (span) {
          response.Status = 206;
          response.Headers.Add("Content-Range", "bytes " + std::to_string(span->first) + "-" +
                                                    std::to_string(span->second) + "/" +
                                                    std::to_string(content.Body.size()));
          response.Body = content.Body.substr(span->first, span->second - span->first + 1);
        }
      }
    }
    return response;
  };
}

TestHandler FailingHandler(int times, int status, std::optional<std::string> retryAfter,
                           TestHandler then) {
  auto count = std::make_shared<std::atomic<int>>(0);
  return [=](const TestRequest& request) {
    if (count->fetch_add(1) < times) {
      TestResponse response{.Status = status, .Body = "failing on purpose"};
      if (retryAfter) response.Headers.Add("Retry-After", *retryAfter);
      return response;
    }
    return then(request);
  };
}

TestHandler RedirectHandler(std::string location, int status) {
  return [location = std::move(location), status](const TestRequest&) {
    TestResponse response{.Status = status};
    response.Headers.Add("Location", location);
    return response;
  };
}

struct HttpTestServer::State {
  // Declared first so that it is destroyed last, after every socket and timer that uses it.
  asio::io_context Io{1};
  tcp::acceptor Acceptor{Io};
  uint16_t Port = 0;
  std::thread Thread;

  mutable std::mutex Mu;
  std::map<std::string, TestHandler, std::less<>> Routes;  // guarded by Mu
  std::vector<TestRequest> Log;                            // guarded by Mu
  int Connections = 0;                                     // guarded by Mu

  TestResponse Answer(const TestRequest& request) {
    TestHandler handler;
    {
      std::lock_guard lock(Mu);
      Log.push_back(request);
      auto it = Routes.find(request.Path);
      if (it != Routes.end()) handler = it->second;
    }
    if (!handler) return TestResponse{.Status = 404, .Body = "not found"};
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return TestResponse{.Status = 500, .Body = e.what()};
    }
  }

  static asio::awaitable<void> Pause(std::chrono::milliseconds delay) {
    if (delay.count() <= 0) co_return;
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
  }

  asio::awaitable<void> Serve(tcp::socket socket, int connectionId) {
    beast::flat_buffer buffer;
    for (;;) {
      beast::http::request_parser<beast::http::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      co_await beast::http::async_read(socket, buffer, parser, asio::use_awaitable);
      const auto& message = parser.get();

      TestRequest request;
      request.Method = std::string(message.method_string());
      request.Target = std::string(message.target());
      request.Path = request.Target.substr(0, request.Target.find('?'));
      for (const auto& field : message) {
        request.Headers.Add(std::string(field.name_string()), std::string(field.value()));
      }
      request.Body = message.body();
      request.ConnectionId = connectionId;

      TestResponse response = Answer(request);
      bool head = request.Method == "HEAD";
      bool bodyless = response.Status == 204 || response.Status == 304 ||
                      (response.Status >= 100 && response.Status < 200);
      bool close = !message.keep_alive() || response.CutAfter.has_value();

      if (response.Gzip && AcceptsGzip(request) && !bodyless) {
        response.Body = GzipEncode(response.Body);
        response.Headers.Set("Content-Encoding", "gzip");
        response.Headers.Add("Vary", "Accept-Encoding");
      }
      if (!bodyless && !response.Headers.Contains("Content-Length")) {
        response.Headers.Add("Content-Length", std::to_string(response.Body.size()));
      }
      if (close) response.Headers.Set("Connection", "close");

      std::string headBlock = "HTTP/1.1 " + std::to_string(response.Status) + " " +
                              std::string(beast::http::obsolete_reason(beast::http::int_to_status(
                                  static_cast<unsigned>(response.Status)))) +
                              "\r\n";
      for (const auto& [name, value] : response.Headers.Entries()) {
        headBlock += name + ": " + value + "\r\n";
      }
      headBlock += "\r\n";

      std::string_view body = (head || bodyless) ? std::string_view() : response.Body;
      if (response.CutAfter) body = body.substr(0, std::min(*response.CutAfter, body.size()));
      co_await Pause(response.Delay);
      if (response.BodyDelay.count() > 0) {
        co_await asio::async_write(socket, asio::buffer(headBlock), asio::use_awaitable);
        co_await Pause(response.BodyDelay);
        co_await asio::async_write(socket, asio::buffer(body.data(), body.size()),
                                   asio::use_awaitable);
      } else {
        // One write, so that a small answer is not held back by Nagle's algorithm.
        std::array<asio::const_buffer, 2> buffers{asio::buffer(headBlock),
                                                  asio::buffer(body.data(), body.size())};
        co_await asio::async_write(socket, buffers, asio::use_awaitable);
      }
      if (close) {
        beast::error_code ignored;
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        co_return;
      }
    }
  }

  asio::awaitable<void> AcceptLoop() {
    for (;;) {
      tcp::socket socket = co_await Acceptor.async_accept(asio::use_awaitable);
      beast::error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      int id = 0;
      {
        std::lock_guard lock(Mu);
        id = ++Connections;
      }
      // A connection's failure (the client went away, a malformed request) ends only that
      // connection; `detached` drops its exception.
      asio::co_spawn(Io, Serve(std::move(socket), id), asio::detached);
    }
  }
};

HttpTestServer::HttpTestServer() : state_(std::make_unique<State>()) {
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  state_->Acceptor.open(endpoint.protocol());
  state_->Acceptor.set_option(tcp::acceptor::reuse_address(true));
  state_->Acceptor.bind(endpoint);
  state_->Acceptor.listen();
  state_->Port = state_->Acceptor.local_endpoint().port();
  asio::co_spawn(state_->Io, state_->AcceptLoop(), asio::detached);
  state_->Thread = std::thread([state = state_.get()] { state->Io.run(); });
}

HttpTestServer::~HttpTestServer() {
  // Stopping abandons pending accepts, reads, writes and delays; the coroutines holding them are
  // destroyed with the io_context, which closes their sockets.
  state_->Io.stop();
  if (state_->Thread.joinable()) state_->Thread.join();
}

uint16_t HttpTestServer::Port() const {
  return state_->Port;
}

std::string HttpTestServer::BaseUrl() const {
  return "http://127.0.0.1:" + std::to_string(state_->Port);
}

std::string HttpTestServer::Url(std::string_view path) const {
  return BaseUrl() + std::string(path);
}

void HttpTestServer::Handle(std::string path, TestHandler handler) {
  std::lock_guard lock(state_->Mu);
  state_->Routes[std::move(path)] = std::move(handler);
}

void HttpTestServer::ServeStatic(std::string path, StaticContent content) {
  Handle(std::move(path), StaticHandler(std::move(content)));
}

std::vector<TestRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(state_->Mu);
  return state_->Log;
}

std::vector<TestRequest> HttpTestServer::RequestsFor(std::string_view path) const {
  std::lock_guard lock(state_->Mu);
  std::vector<TestRequest> out;
  for (const auto& request : state_->Log) {
    if (request.Path == path) out.push_back(request);
  }
  return out;
}

int HttpTestServer::ConnectionCount() const {
  std::lock_guard lock(state_->Mu);
  return state_->Connections;
}

}  // namespace wf::test
