// Many finished jobs at rest, measured on the real program: `wrenfold serve` idle and after one job
// list, GET /api/jobs, and `wrenfold jobs list`, with 1,000, 10,000 and 20,000 jobs of 28 events
// (the shared jobs-folder generator) in one run, so the cost per job shows whether it stays flat.
// Goals at 10,000 jobs: serve idle under 50 MB, GET /api/jobs under 40 ms, jobs list under 0.2 s.
//
// `bench_many_jobs --write <folder> <jobs>` only writes such a folder (the browser benchmark of
// the home page uses it). WF_PROGRAM in the environment measures another build of the program.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/jobs_folder.h"
#include "support/temp_folder.h"

extern char** environ;

namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kEventsPerJob = 28;
constexpr const char* kToken = "bench-token-0123456789abcdef";

double Ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double Median(std::vector<double> xs) {
  std::sort(xs.begin(), xs.end());
  const size_t n = xs.size();
  return n % 2 ? xs[n / 2] : (xs[n / 2 - 1] + xs[n / 2]) / 2;
}

// A private home, configuration and data folder: nothing of the user's is read, and every
// outside address is a closed loopback port.
std::vector<std::string> Environment(const stdfs::path& box) {
  for (const char* d : {"home", "config/Wrenfold", "data", "run"})
    stdfs::create_directories(box / d);
  stdfs::permissions(box / "run", stdfs::perms::owner_all);
  std::ofstream(box / "config/Wrenfold/config.json")
      << R"({"ToolsManifestUrl": "http://127.0.0.1:9/tools/manifest.json", )"
      << R"("SkillsFeedUrl": "http://127.0.0.1:9/feed/index.json", "MusicLibraryUrl": "off"})";
  return {"HOME=" + (box / "home").string(),
          "XDG_CONFIG_HOME=" + (box / "config").string(),
          "XDG_DATA_HOME=" + (box / "data").string(),
          "XDG_RUNTIME_DIR=" + (box / "run").string(),
          "PATH=/usr/bin:/bin",
          "WRENFOLD_NO_AUTOUPDATE=1",
          std::string("WRENFOLD_TOKEN=") + kToken};
}

pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
            int stdoutFd) {
  std::vector<char*> argv, envp;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env)
    envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (stdoutFd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0)
    throw std::runtime_error("cannot start " + args[0]);
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

int64_t StatusKb(pid_t pid, const std::string& key) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1));
  }
  return -1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

// One GET on a fresh connection; the whole answer (headers and body), or "" when none came.
std::string Get(int port, const std::string& path) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return "";
  }
  const std::string request = "GET " + path +
                              " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nX-Wrenfold-Token: " + kToken + "\r\nConnection: close\r\n\r\n";
  if (write(fd, request.data(), request.size()) < 0) {
    close(fd);
    return "";
  }
  // Read until the body's Content-Length is complete, as a browser does (the connection's close
  // may come later).
  std::string answer;
  char buffer[65536];
  size_t want = std::string::npos;
  for (ssize_t n; answer.size() < want && (n = read(fd, buffer, sizeof buffer)) > 0;) {
    answer.append(buffer, static_cast<size_t>(n));
    const size_t headEnd = answer.find("\r\n\r\n");
    if (want == std::string::npos && headEnd != std::string::npos) {
      const size_t at = answer.find("Content-Length: ");
      if (at != std::string::npos && at < headEnd) {
        want = headEnd + 4 + std::stoull(answer.substr(at + 16));
      }
    }
  }
  close(fd);
  return answer;
}

struct Figures {
  int Jobs = 0;
  double ListSeconds = 0, ListMb = 0;
  double IdleMb = 0, AfterListMb = 0, ApiMs = 0, ApiMb = 0;
};

Figures Measure(const stdfs::path& program, int jobs) {
  Figures f{.Jobs = jobs};
  wf::bench::TempFolder box("wf-bench-many");
  wf::bench::WriteJobsFolder(box.Path(), jobs, kEventsPerJob);
  const auto env = Environment(box.Path());
  const std::string jobsDir = (box.Path() / "jobs").string();
  const std::string skillsDir = (box.Path() / "skills").string();

  // The command line: a warm-up run, then the median of five, and the largest resident size.
  std::vector<double> times;
  long maxKb = 0;
  for (int i = 0; i < 6; ++i) {
    const auto start = Clock::now();
    pid_t pid = Spawn({program.string(), "jobs", "list", "--jobs", jobsDir, "--skills", skillsDir},
                      env, -1);
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
      throw std::runtime_error("jobs list failed");
    if (i == 0) continue;
    times.push_back(Ms(Clock::now() - start) / 1000.0);
    maxKb = std::max(maxKb, usage.ru_maxrss);
  }
  f.ListSeconds = Median(times);
  f.ListMb = static_cast<double>(maxKb) / 1024.0;

  // The server: idle after loading, then the job list answered.
  const int port = FreePort();
  int pipeFds[2];
  if (pipe(pipeFds) != 0) throw std::runtime_error("pipe");
  pid_t server = Spawn({program.string(), "serve", "--no-open", "--port", std::to_string(port),
                        "--jobs", jobsDir, "--skills", skillsDir},
                       env, pipeFds[1]);
  close(pipeFds[1]);
  std::string banner;
  char buffer[4096];
  while (banner.find("jobs:") == std::string::npos) {
    ssize_t n = read(pipeFds[0], buffer, sizeof buffer);
    if (n <= 0) throw std::runtime_error("serve ended before its banner");
    banner.append(buffer, static_cast<size_t>(n));
  }
  // Let the start-up's passes (style sync, catalogues) settle before the idle figure.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  f.IdleMb = static_cast<double>(StatusKb(server, "VmRSS")) / 1024.0;
  std::vector<double> apiTimes;
  size_t bytes = 0;
  for (int i = 0; i < 11; ++i) {
    const auto start = Clock::now();
    const std::string answer = Get(port, "/api/jobs");
    const double ms = Ms(Clock::now() - start);
    if (!answer.starts_with("HTTP/1.1 200")) throw std::runtime_error("GET /api/jobs failed");
    bytes = answer.size();
    if (i > 0) apiTimes.push_back(ms);
    if (i == 0) f.AfterListMb = static_cast<double>(StatusKb(server, "VmRSS")) / 1024.0;
  }
  f.ApiMs = Median(apiTimes);
  f.ApiMb = static_cast<double>(bytes) / 1e6;
  kill(server, SIGINT);
  int status = 0;
  waitpid(server, &status, 0);
  close(pipeFds[0]);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--write") {
    wf::bench::WriteJobsFolder(argv[2], std::atoi(argv[3]), kEventsPerJob);
    return 0;
  }
  // WF_PROGRAM names another build of the program to measure (an earlier one, say).
  const char* other = std::getenv("WF_PROGRAM");
  const stdfs::path program = other && *other ? other : WF_PROGRAM;
  std::vector<Figures> all;
  for (int jobs : {0, 1000, 10000, 20000})
    all.push_back(Measure(program, jobs));
  const Figures& none = all.front();
  std::printf("many jobs at rest (%d events each), `wrenfold serve` and `wrenfold jobs list`\n",
              kEventsPerJob);
  std::printf("%8s %12s %14s %12s %10s %12s %11s %12s %14s\n", "jobs", "serve idle", "after 1 list",
              "api/jobs", "answer", "jobs list", "list RSS", "idle KB/job", "list KB/job");
  for (const auto& f : all) {
    const double perJob = f.Jobs ? (f.IdleMb - none.IdleMb) * 1024.0 / f.Jobs : 0;
    const double listPerJob = f.Jobs ? (f.ListMb - none.ListMb) * 1024.0 / f.Jobs : 0;
    std::printf("%8d %9.1f MB %11.1f MB %9.1f ms %7.2f MB %10.3f s %8.1f MB %12.2f %14.2f\n",
                f.Jobs, f.IdleMb, f.AfterListMb, f.ApiMs, f.ApiMb, f.ListSeconds, f.ListMb, perJob,
                listPerJob);
  }
  const Figures& ten = all[2];
  auto goal = [](const char* what, double value, const char* unit, double limit) {
    std::printf("%-32s %8.3f %s (goal: under %g %s) %s\n", what, value, unit, limit, unit,
                value < limit ? "met" : "NOT met");
  };
  std::printf("at 10,000 jobs:\n");
  goal("serve idle", ten.IdleMb, "MB", 50);
  goal("GET /api/jobs", ten.ApiMs, "ms", 40);
  goal("wrenfold jobs list", ten.ListSeconds, "s", 0.2);
  return 0;
}
