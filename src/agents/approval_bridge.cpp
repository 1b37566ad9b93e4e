#include "agents/approval_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "base/crypto/crypto.h"
#include "base/fs/fs.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "platform/environment.h"
#include "platform/known_folders.h"

namespace wf {

namespace {

using Clock = std::chrono::steady_clock;
using fs::UniqueFd;

constexpr std::string_view kPipePrefix = "wrenfold-approve-";
constexpr std::string_view kSocketName = "socket";
// A request carries the tool's input (a whole file for a write); anything longer is refused.
constexpr size_t kMaxRequestBytes = 64u << 20;
constexpr size_t kMaxAnswerBytes = 4096;
constexpr std::string_view kAllowLine = "{\"allow\":true}\n";
constexpr std::string_view kDenyLine = "{\"allow\":false}\n";

[[noreturn]] void ThrowErrno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

bool FillAddress(const std::string& path, sockaddr_un& address) {
  address = {};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(address.sun_path)) return false;
  path.copy(address.sun_path, path.size());
  return true;
}

bool PeerIsCurrentUser(int fd) {
  ucred cred{};
  socklen_t length = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) return false;
  return length == sizeof cred && cred.uid == geteuid();
}

// Waits until fd is ready for `events`, the deadline passes (-1: never) or the wake descriptor
// becomes readable. True only when fd is ready.
bool WaitReady(int fd, short events, int wakeFd, std::optional<Clock::time_point> deadline) {
  for (;;) {
    int timeoutMs = -1;
    if (deadline) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return false;
      timeoutMs = left > 60'000 ? 60'000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd, events, 0}, {wakeFd, POLLIN, 0}};
    int n = poll(fds, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) continue;  // the loop head checks the deadline
    if (wakeFd >= 0 && fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

// Reads up to the first line feed (not included) or the end of the stream. Nothing when the stream
// ended before any byte, on an error, a stop or the deadline, or when the line is too long.
std::optional<std::string> ReadLine(int fd, int wakeFd, std::optional<Clock::time_point> deadline,
                                    size_t maxBytes) {
  std::string line;
  char buffer[4096];
  for (;;) {
    if (!WaitReady(fd, POLLIN, wakeFd, deadline)) return std::nullopt;
    ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return std::nullopt;
    }
    if (n == 0) {
      if (line.empty()) return std::nullopt;
      return line;
    }
    std::string_view chunk(buffer, static_cast<size_t>(n));
    auto end = chunk.find('\n');
    line.append(chunk.substr(0, end));
    if (line.size() > maxBytes) return std::nullopt;
    if (end != std::string_view::npos) return line;
  }
}

bool SendAll(int fd, std::string_view data, std::optional<Clock::time_point> deadline) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        if (!WaitReady(fd, POLLOUT, -1, deadline)) return false;
        continue;
      }
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

struct ApprovalBridge::State {
  ApprovalHandler Handler;
  std::string Name;
  std::string Folder;
  std::string Path;
  std::string SecretText;
  std::stop_source Stop;
  UniqueFd Listener;
  UniqueFd Wake;  // eventfd: readable once the bridge stops
  // The folder, held locked while the bridge lives: a folder nobody holds is a crashed program's.
  UniqueFd FolderLock;
  std::thread AcceptThread;

  struct Exchange {
    std::thread Thread;
    std::shared_ptr<std::atomic<bool>> Done;
  };
  std::mutex Mu;
  std::list<Exchange> Exchanges;  // guarded by Mu
  bool Disposed = false;          // guarded by Mu

  void AcceptLoop();
  void Serve(int fd);
  // The handler's answer to one question, asked with a token that stops with the bridge and when
  // the client hangs up: a question nobody waits for is withdrawn.
  bool AskHandler(int fd, const std::string& action, const std::string& detail);
  void ReapFinished();
};

void ApprovalBridge::State::AcceptLoop() {
  while (!Stop.stop_requested()) {
    if (!WaitReady(Listener.Get(), POLLIN, Wake.Get(), std::nullopt)) {
      if (Stop.stop_requested()) break;
      // A poll failure other than the stop ends the loop: clients can no longer connect.
      break;
    }
    int fd = accept4(Listener.Get(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED)
        continue;
      break;
    }
    UniqueFd connection(fd);
    // Only the program's own user may ask; anyone else is turned away without a word.
    if (!PeerIsCurrentUser(fd)) continue;
    ReapFinished();
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(Mu);
    Exchanges.push_back(
        {std::thread([this, done, c = std::make_shared<UniqueFd>(std::move(connection))] {
           Serve(c->Get());
           c->Reset();
           done->store(true);
         }),
         done});
  }
}

void ApprovalBridge::State::ReapFinished() {
  std::list<Exchange> finished;
  {
    std::lock_guard lock(Mu);
    for (auto it = Exchanges.begin(); it != Exchanges.end();) {
      auto next = std::next(it);
      if (it->Done->load()) finished.splice(finished.end(), Exchanges, it);
      it = next;
    }
  }
  for (auto& exchange : finished)
    exchange.Thread.join();
}

bool ApprovalBridge::State::AskHandler(int fd, const std::string& action,
                                       const std::string& detail) {
  std::stop_source question;
  std::stop_callback relay(Stop.get_token(), [&question] { question.request_stop(); });
  UniqueFd answered(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  std::thread watcher;
  if (answered.Valid()) {
    watcher = std::thread([&] {
      // Only a full hang-up counts: a client may close its sending side and still wait.
      pollfd fds[2] = {{fd, 0, 0}, {answered.Get(), POLLIN, 0}};
      fs::RetryOnEintr([&] { return poll(fds, 2, -1); });
      if (fds[0].revents & (POLLHUP | POLLERR)) question.request_stop();
    });
  }
  bool allow = false;
  try {
    allow = Handler(action, detail, question.get_token());
  } catch (...) {
    allow = false;
  }
  if (watcher.joinable()) {
    uint64_t one = 1;
    fs::RetryOnEintr([&] { return write(answered.Get(), &one, sizeof one); });
    watcher.join();
  }
  return allow && !question.stop_requested();
}

void ApprovalBridge::State::Serve(int fd) {
  bool allow = false;
  if (auto line = ReadLine(fd, Wake.Get(), std::nullopt, kMaxRequestBytes)) {
    try {
      auto doc = json::Document::Parse(std::move(*line));
      const json::Value& root = doc.Root();
      // A request of the wrong shape is closed without an answer; the client counts it as denied.
      if (!root.IsObject()) return;
      const json::Value* secret = root.Find("secret");
      if (secret && !secret->IsString() && !secret->IsNull()) return;
      if (secret && secret->IsString() && crypto::ConstantTimeEquals(secret->Str(), SecretText)) {
        const json::Value* tool = root.Find("tool");
        if (tool && !tool->IsString() && !tool->IsNull()) return;
        std::string action = tool && tool->IsString() ? tool->Str() : "tool";
        const json::Value* input = root.Find("input");
        std::string detail = input ? std::string(input->Raw()) : "{}";
        allow = AskHandler(fd, action, detail);
      }
    } catch (const json::JsonException&) {
      allow = false;
    }
  }
  // The client may be gone already; that is its loss.
  SendAll(fd, allow ? kAllowLine : kDenyLine, Clock::now() + std::chrono::seconds(5));
}

ApprovalBridge::ApprovalBridge(ApprovalHandler handler, ApprovalBridgeOptions options)
    : state_(std::make_shared<State>()) {
  State& s = *state_;
  s.Handler = std::move(handler);
  s.SecretText = crypto::RandomHex(32);
  std::string base = options.BaseDir.empty() ? DefaultBaseDir() : options.BaseDir;
  while (!base.empty() && base.size() > 1 && base.back() == '/')
    base.pop_back();

  // The folder's random name makes it impossible to claim beforehand; a name already taken (by
  // chance or on purpose) is simply drawn again.
  for (int attempt = 0;; ++attempt) {
    s.Name = std::string(kPipePrefix) + crypto::RandomHex(16);
    s.Folder = base + "/" + s.Name;
    if (mkdir(s.Folder.c_str(), 0700) == 0) break;
    if (errno != EEXIST || attempt >= 8) ThrowErrno("approval bridge: mkdir " + s.Folder);
  }
  s.FolderLock.Reset(open(s.Folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!s.FolderLock.Valid() || flock(s.FolderLock.Get(), LOCK_EX | LOCK_NB) != 0 ||
      chmod(s.Folder.c_str(), 0700) != 0) {
    int error = errno;
    s.FolderLock.Reset();
    rmdir(s.Folder.c_str());
    throw std::system_error(error, std::generic_category(), "approval bridge: lock " + s.Folder);
  }
  s.Path = SocketPathFor(base, s.Name);

  auto fail = [&](const std::string& what) {
    int error = errno;
    s.Listener.Reset();
    unlink(s.Path.c_str());
    rmdir(s.Folder.c_str());
    throw std::system_error(error, std::generic_category(), "approval bridge: " + what);
  };
  sockaddr_un address{};
  if (!FillAddress(s.Path, address)) {
    errno = ENAMETOOLONG;
    fail("socket path " + s.Path);
  }
  s.Listener.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!s.Listener.Valid()) fail("socket");
  if (bind(s.Listener.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
    fail("bind " + s.Path);
  if (chmod(s.Path.c_str(), 0600) != 0) fail("chmod " + s.Path);
  if (listen(s.Listener.Get(), SOMAXCONN) != 0) fail("listen " + s.Path);
  s.Wake.Reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!s.Wake.Valid()) fail("eventfd");
  s.AcceptThread = std::thread([state = state_.get()] { state->AcceptLoop(); });
}

ApprovalBridge::~ApprovalBridge() {
  Dispose();
}

const std::string& ApprovalBridge::PipeName() const {
  return state_->Name;
}
const std::string& ApprovalBridge::PipePath() const {
  return state_->Path;
}
const std::string& ApprovalBridge::Secret() const {
  return state_->SecretText;
}

std::string ApprovalBridge::McpConfigText(std::string_view command, std::string_view pipe,
                                          std::string_view secret) {
  json::Writer w(json::Layout::Indented);
  w.StartObject();
  w.Name("mcpServers");
  w.StartObject();
  w.Name(McpServerName);
  w.StartObject();
  w.Name("command");
  w.String(command);
  w.Name("args");
  w.StartArray();
  w.String("mcp-approval");
  w.EndArray();
  w.Name("env");
  w.StartObject();
  w.Name(PipeEnv);
  w.String(pipe);
  w.Name(SecretEnv);
  w.String(secret);
  w.EndObject();
  w.EndObject();
  w.EndObject();
  w.EndObject();
  // The platform's line breaks.
  return text::Replace(w.Take(), "\r\n", "\n");
}

std::string ApprovalBridge::WriteMcpConfig(const std::string& workspaceDir,
                                           const std::string& command) {
  std::string content = McpConfigText(command, state_->Path, state_->SecretText);
  std::filesystem::path relative =
      std::filesystem::path(std::string(ConfigFolder)) / std::string(ConfigFileName);
  // The agent controls the workspace: no link inside it is followed, and only this user may read
  // the secret.
  fs::WriteFileNoFollow(workspaceDir, relative, content, fs::OpenMode::Replace, 0600);
  // The tool resolves the path against its own working folder, so it is handed over whole.
  return (std::filesystem::absolute(workspaceDir) / relative).lexically_normal().string();
}

void ApprovalBridge::Dispose() {
  State& s = *state_;
  {
    std::lock_guard lock(s.Mu);
    if (s.Disposed) return;
    s.Disposed = true;
  }
  s.Stop.request_stop();
  uint64_t one = 1;
  fs::RetryOnEintr([&] { return write(s.Wake.Get(), &one, sizeof one); });
  if (s.AcceptThread.joinable()) s.AcceptThread.join();
  s.Listener.Reset();
  unlink(s.Path.c_str());
  rmdir(s.Folder.c_str());
  s.FolderLock.Reset();

  std::list<State::Exchange> exchanges;
  {
    std::lock_guard lock(s.Mu);
    exchanges.swap(s.Exchanges);
  }
  for (auto& exchange : exchanges)
    exchange.Thread.join();
}

std::string ApprovalBridge::SocketPathFor(std::string_view baseDir, std::string_view pipeName) {
  std::string path(baseDir);
  if (path.empty() || path.back() != '/') path += '/';
  path += pipeName;
  path += '/';
  path += kSocketName;
  return path;
}

std::vector<std::string> ApprovalBridge::RemoveAbandoned(const std::string& baseDir) {
  std::vector<std::string> removed;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(baseDir, error)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(kPipePrefix) || name.size() != kPipePrefix.size() + 16) continue;
    const std::string folder = entry.path().string();
    struct stat st {};
    if (lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    UniqueFd lock(open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!lock.Valid() || flock(lock.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // a bridge holds it
    // Only what a bridge makes is removed: its socket, then the folder, which must then be empty.
    const std::string socketPath = folder + "/" + std::string(kSocketName);
    if (lstat(socketPath.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) unlink(socketPath.c_str());
    if (rmdir(folder.c_str()) == 0) removed.push_back(folder);
  }
  return removed;
}

std::string ApprovalBridge::DefaultBaseDir() {
  auto folders = KnownFolders::FromEnvironment(*EnvironmentSnapshot::Process());
  std::string base =
      folders.RuntimeDir && IsFolder(*folders.RuntimeDir) ? *folders.RuntimeDir : folders.Temp;
  // A socket path has room for 107 bytes; a deep temp folder falls back to /tmp.
  sockaddr_un probe{};
  if (SocketPathFor(base, std::string(kPipePrefix) + std::string(16, '0')).size() >=
      sizeof(probe.sun_path))
    base = "/tmp";
  return base;
}

bool ApprovalBridge::Ask(std::string_view pipe, std::string_view secret, std::string_view tool,
                         std::string_view inputJson, std::chrono::milliseconds timeLimit) {
  auto deadline = Clock::now() + timeLimit;
  std::string path = !pipe.empty() && pipe.front() == '/' ? std::string(pipe)
                                                          : SocketPathFor(DefaultBaseDir(), pipe);
  std::string input = "{}";
  if (!text::IsNullOrWhiteSpace(inputJson)) {
    try {
      input = json::Document::Parse(std::string(inputJson)).Root().ToJson();
    } catch (const json::JsonException&) {
      return false;
    }
  }
  sockaddr_un address{};
  if (!FillAddress(path, address)) return false;

  // Like a client of a named pipe, wait for the server while the time limit allows.
  UniqueFd fd;
  for (;;) {
    fd.Reset(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.Valid()) return false;
    if (fs::RetryOnEintr([&] {
          return connect(fd.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
        }) == 0) {
      break;
    }
    if (errno != ENOENT && errno != ECONNREFUSED && errno != EAGAIN) return false;
    auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<Clock::duration>(left, std::chrono::milliseconds(50)));
  }
  if (!PeerIsCurrentUser(fd.Get())) return false;

  json::Writer w;
  w.StartObject();
  w.Name("secret");
  w.String(secret);
  w.Name("tool");
  w.String(tool);
  w.Name("input");
  w.RawValue(input);
  w.EndObject();
  std::string request = w.Take();
  request += '\n';
  if (!SendAll(fd.Get(), request, deadline)) return false;

  auto line = ReadLine(fd.Get(), -1, deadline, kMaxAnswerBytes);
  if (!line) return false;
  try {
    auto doc = json::Document::Parse(std::move(*line));
    const json::Value* allow = doc.Root().Find("allow");
    return doc.Root().IsObject() && allow && allow->GetKind() == json::Value::Kind::True;
  } catch (const json::JsonException&) {
    return false;
  }
}

}  // namespace wf
