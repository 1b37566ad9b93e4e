// The local HTTP server under load, measured from clients on loopback in this process:
// requests per second of a small JSON route over keep-alive connections (1 and 8 clients), the
// delay from a job-log append to 100 event-stream clients holding the event (median and p99), the
// memory that 100 idle event streams cost, the time of a worker-pool route while ten waiting
// handlers hang, and the memory that 20 never-reading stream clients cost beside a job that
// streams 20 MB (with one client that reads, checked to get every event).
// bench/serve_load.sh measures the same against the whole program (HOSTILE=1), uploads included.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/server/event_streams.h"
#include "app/server/http_server.h"
#include "app/server/request_binder.h"
#include "base/crypto/crypto.h"
#include "jobs/engine/job_log.h"

namespace {

namespace stdfs = std::filesystem;
using namespace wf;
using namespace wf::server;
using Clock = std::chrono::steady_clock;

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("connect failed");
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

void SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    sent += static_cast<size_t>(n);
  }
}

// Reads until `buffer` holds `text` after `from`; returns its position.
size_t ReadUntil(int fd, std::string& buffer, std::string_view text, size_t from = 0) {
  size_t pos;
  while ((pos = buffer.find(text, from)) == std::string::npos) {
    char chunk[16384];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) throw std::runtime_error("connection ended");
    buffer.append(chunk, static_cast<size_t>(n));
  }
  return pos;
}

class BenchServer {
 public:
  BenchServer() : dir_(stdfs::temp_directory_path() / ("wf-bench-http-" + crypto::RandomHex(12))) {
    stdfs::create_directories(dir_);
    log_ = std::make_unique<JobLog>(dir_ / "session.jsonl");
    Router router;
    router.Get(
        "/api/ping",
        [](Request&) { return JsonText(R"({"status":"ok","version":"0.1.0","skillCount":12})"); },
        HandlerKind::Quick);
    // The same route on the worker pool, as a handler that may block runs.
    router.Get("/api/ping-blocking", [](Request&) {
      return JsonText(R"({"status":"ok","version":"0.1.0","skillCount":12})");
    });
    // Stands in for a route that waits on a hung agent probe.
    router.Get(
        "/api/hang",
        [this](Request&) {
          std::unique_lock lock(hangMu_);
          hangCv_.wait(lock, [this] { return released_; });
          return Response::Empty(204);
        },
        HandlerKind::Waiting);
    AddEventStreamRoutes(
        router, hub_, [this](const std::string&, int64_t after) { return log_->Subscribe(after); });
    server_ = std::make_unique<HttpServer>(HttpServerOptions{.Port = 0}, std::move(router));
    server_->Start();
  }
  ~BenchServer() {
    Release();
    server_.reset();
    log_.reset();
    std::error_code ec;
    stdfs::remove_all(dir_, ec);
  }
  int Port() const { return server_->Port(); }
  JobLog& Log() { return *log_; }
  void Release() {
    {
      std::lock_guard lock(hangMu_);
      released_ = true;
    }
    hangCv_.notify_all();
  }

 private:
  std::mutex hangMu_;
  std::condition_variable hangCv_;
  bool released_ = false;  // guarded by hangMu_
  stdfs::path dir_;
  std::unique_ptr<JobLog> log_;
  EventHub hub_;
  std::unique_ptr<HttpServer> server_;
};

BenchServer& Shared() {
  static BenchServer server;
  return server;
}

// One ping route asked again and again on one kept-open connection, each answer read whole.
void PingRoundTrips(benchmark::State& state, int fd, const std::string& path) {
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const std::string expected = R"({"status":"ok","version":"0.1.0","skillCount":12})";
  std::string buffer;
  for (auto _ : state) {
    SendAll(fd, request);
    const size_t end = ReadUntil(fd, buffer, expected);
    buffer.erase(0, end + expected.size());
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SmallRoute(benchmark::State& state, const std::string& path) {
  const int fd = Connect(Shared().Port());
  PingRoundTrips(state, fd, path);
  ::close(fd);
}
BENCHMARK_CAPTURE(BM_SmallRoute, quick, std::string("/api/ping"))
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_SmallRoute, blocking, std::string("/api/ping-blocking"))
    ->Threads(1)
    ->Threads(8)
    ->UseRealTime();

long ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

// 100 clients follow one job; each iteration appends one event and waits until all hold it.
void BM_EventToHundredClients(benchmark::State& state) {
  constexpr int kClients = 100;
  BenchServer server;
  const int64_t base = server.Log().LastSeq();
  std::vector<int> fds;
  std::atomic<int64_t> appendedAt{0};  // steady-clock ticks of the last append
  std::vector<std::vector<int64_t>> delays(kClients);
  std::atomic<int64_t> received{0};
  const long before = ResidentBytes();
  for (int i = 0; i < kClients; ++i) {
    fds.push_back(Connect(server.Port()));
    SendAll(fds.back(), "GET /api/jobs/j/events?from=" + std::to_string(base) +
                            " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    std::string buffer;
    ReadUntil(fds.back(), buffer, ": connected\n\n");
  }
  const long idleStreams = ResidentBytes() - before;
  std::vector<std::jthread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      std::string buffer;
      size_t from = 0;
      try {
        while (true) {
          const size_t end = ReadUntil(fds[i], buffer, "\n\n", from) + 2;
          const int64_t now = Clock::now().time_since_epoch().count();
          delays[i].push_back(now - appendedAt.load());
          from = end;
          if (buffer.size() > (1 << 20)) {
            buffer.erase(0, from);
            from = 0;
          }
          received.fetch_add(1);
        }
      } catch (const std::exception&) {
      }
    });
  }
  int64_t expected = 0;
  for (auto _ : state) {
    appendedAt.store(Clock::now().time_since_epoch().count());
    server.Log().Append(RunnerNotice{.Level = "info", .Text = "progress"});
    expected += kClients;
    while (received.load() < expected)
      std::this_thread::yield();
  }
  for (int fd : fds)
    ::shutdown(fd, SHUT_RDWR);
  readers.clear();
  for (int fd : fds)
    ::close(fd);
  std::vector<int64_t> all;
  for (auto& d : delays)
    all.insert(all.end(), d.begin(), d.end());
  std::sort(all.begin(), all.end());
  const auto micros = [](int64_t ticks) {
    return std::chrono::duration<double, std::micro>(Clock::duration(ticks)).count();
  };
  if (!all.empty()) {
    state.counters["p50_us"] = micros(all[all.size() / 2]);
    state.counters["p99_us"] = micros(all[all.size() * 99 / 100]);
  }
  state.counters["idle_stream_bytes"] = static_cast<double>(idleStreams) / kClients;
  state.SetItemsProcessed(state.iterations() * kClients);
}
BENCHMARK(BM_EventToHundredClients)->UseRealTime()->Iterations(2000);

// A worker-pool route while ten handlers wait on something that hangs (more than the 8 workers).
void BM_RouteWhileTenWaitersHang(benchmark::State& state) {
  BenchServer server;
  std::vector<int> hanging;
  for (int i = 0; i < 10; ++i) {
    hanging.push_back(Connect(server.Port()));
    SendAll(hanging.back(), "GET /api/hang HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const int fd = Connect(server.Port());
  PingRoundTrips(state, fd, "/api/ping-blocking");
  ::close(fd);
  server.Release();
  for (int hung : hanging)
    ::close(hung);
}
BENCHMARK(BM_RouteWhileTenWaitersHang)->UseRealTime();

// 20 clients that never read follow a job that streams 20,000 one-kilobyte events, beside one
// client that reads everything: the memory the server holds for them stays bounded.
void BM_NeverReadingClientsBesideAStream(benchmark::State& state) {
  constexpr int kStalled = 20;
  constexpr int kEvents = 20000;
  for (auto _ : state) {
    BenchServer server;
    const int64_t base = server.Log().LastSeq();
    const std::string request = "GET /api/jobs/j/events?from=" + std::to_string(base) +
                                " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const long before = ResidentBytes();
    std::vector<int> stalled;
    for (int i = 0; i < kStalled; ++i) {
      stalled.push_back(Connect(server.Port()));
      SendAll(stalled.back(), request);
    }
    const int reader = Connect(server.Port());
    SendAll(reader, request);
    std::atomic<int64_t> got{0};
    std::jthread reading([&] {
      std::string buffer;
      try {
        while (got.load() < kEvents) {
          const size_t end = ReadUntil(reader, buffer, "\n\n") + 2;
          if (buffer.compare(0, 4, "id: ") == 0) got.fetch_add(1);
          buffer.erase(0, end);
        }
      } catch (const std::exception&) {
      }
    });
    long peak = 0;
    const std::string text(1000, 'x');
    for (int i = 0; i < kEvents; ++i) {
      server.Log().Append(RunnerNotice{.Level = "info", .Text = text});
      if (i % 1000 == 0) peak = std::max(peak, ResidentBytes() - before);
    }
    reading.join();
    peak = std::max(peak, ResidentBytes() - before);
    state.counters["peak_growth_mib"] = static_cast<double>(peak) / (1 << 20);
    state.counters["reader_events"] = static_cast<double>(got.load());
    ::close(reader);
    for (int fd : stalled)
      ::close(fd);
  }
}
BENCHMARK(BM_NeverReadingClientsBesideAStream)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
