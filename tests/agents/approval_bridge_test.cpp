#include "agents/approval_bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "approval_bridge_test_support.h"
#include "base/json/json.h"

namespace wf {
namespace {

using namespace std::chrono_literals;
using testing::ApprovalTempDir;
using testing::Exchange;

// Records what the bridge asked and answers with a fixed decision.
struct RecordingHandler {
  struct Call {
    std::string Action;
    std::string Detail;
  };
  std::mutex Mu;
  std::vector<Call> Calls;
  std::atomic<bool> Answer{true};

  ApprovalHandler Handler() {
    return [this](std::string_view action, std::string_view detail, std::stop_token) {
      std::lock_guard lock(Mu);
      Calls.push_back({std::string(action), std::string(detail)});
      return Answer.load();
    };
  }
  size_t Count() {
    std::lock_guard lock(Mu);
    return Calls.size();
  }
};

std::string Request(const std::string& secret, const std::string& rest) {
  return "{\"secret\":\"" + secret + "\"" + rest + "}\n";
}

TEST(ApprovalBridge, NamesSecretAndPrivateFolder) {
  ApprovalTempDir base;
  ApprovalBridge first([](auto, auto, auto) { return true; }, {.BaseDir = base.Str()});
  ApprovalBridge second([](auto, auto, auto) { return true; }, {.BaseDir = base.Str()});

  EXPECT_NE(first.PipeName(), second.PipeName());
  EXPECT_NE(first.Secret(), second.Secret());
  for (const ApprovalBridge* bridge : {&first, &second}) {
    EXPECT_EQ(bridge->PipeName().size(), 33u);
    EXPECT_TRUE(bridge->PipeName().starts_with("wrenfold-approve-"));
    EXPECT_EQ(bridge->PipeName().find_first_not_of("0123456789abcdef", 17), std::string::npos);
    EXPECT_EQ(bridge->Secret().size(), 32u);
    EXPECT_EQ(bridge->Secret().find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(bridge->PipePath(), ApprovalBridge::SocketPathFor(base.Str(), bridge->PipeName()));
  }

  struct stat folder {};
  ASSERT_EQ(stat((base.Path() / first.PipeName()).c_str(), &folder), 0);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
  struct stat socketStat {};
  ASSERT_EQ(stat(first.PipePath().c_str(), &socketStat), 0);
  EXPECT_TRUE(S_ISSOCK(socketStat.st_mode));

  first.Dispose();
  EXPECT_FALSE(std::filesystem::exists(base.Path() / first.PipeName()));
  first.Dispose();  // a second call does nothing
}

// What a killed program's bridge left (its folder and socket, nobody holding the folder) is
// removed; a live bridge's folder, and one holding something a bridge never makes, stay.
TEST(ApprovalBridge, RemovesOnlyAbandonedFolders) {
  ApprovalTempDir base;
  ApprovalBridge live([](auto, auto, auto) { return true; }, {.BaseDir = base.Str()});
  const std::string abandoned = base.Str() + "/wrenfold-approve-0123456789abcdef";
  const std::string foreign = base.Str() + "/wrenfold-approve-fedcba9876543210";
  for (const auto& folder : {abandoned, foreign})
    std::filesystem::create_directory(folder);
  int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::string socketPath = abandoned + "/socket";
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  close(listener);  // the socket file stays, nobody serves it
  std::ofstream(foreign + "/notes.txt") << "mine";

  EXPECT_EQ(ApprovalBridge::RemoveAbandoned(base.Str()), std::vector<std::string>{abandoned});
  EXPECT_FALSE(std::filesystem::exists(abandoned));
  EXPECT_TRUE(std::filesystem::exists(foreign + "/notes.txt"));
  EXPECT_TRUE(std::filesystem::exists(live.PipePath()));
  EXPECT_TRUE(ApprovalBridge::Ask(live.PipePath(), live.Secret(), "Read", "{}", 5s));
}

TEST(ApprovalBridge, HandlerSeesToolAndRawInputAndDecides) {
  ApprovalTempDir base;
  RecordingHandler recorder;
  ApprovalBridge bridge(recorder.Handler(), {.BaseDir = base.Str()});
  const std::string& s = bridge.Secret();

  struct Case {
    std::string Request;
    bool Answer;
    std::string Action;
    std::string Detail;
  };
  std::vector<Case> cases = {
      {Request(s, R"(,"tool":"Bash","input":{"command": "ls  -l"})"), true, "Bash",
       R"({"command": "ls  -l"})"},
      {Request(s, R"(,"tool":"Write","input":[1, 2])"), false, "Write", "[1, 2]"},
      {Request(s, R"(,"input":{})"), true, "tool", "{}"},
      {Request(s, R"(,"tool":null)"), true, "tool", "{}"},
      // A last line without its line feed still counts.
      {"{\"secret\":\"" + s + "\",\"tool\":\"Edit\"}", true, "Edit", "{}"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].Request);
    recorder.Answer = cases[i].Answer;
    auto answer = Exchange(bridge.PipePath(), cases[i].Request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, cases[i].Answer ? "{\"allow\":true}\n" : "{\"allow\":false}\n");
    ASSERT_EQ(recorder.Count(), i + 1);
    EXPECT_EQ(recorder.Calls[i].Action, cases[i].Action);
    EXPECT_EQ(recorder.Calls[i].Detail, cases[i].Detail);
  }
}

TEST(ApprovalBridge, RefusesWithoutAskingOrClosesWithoutAnswer) {
  ApprovalTempDir base;
  RecordingHandler recorder;
  ApprovalBridge bridge(recorder.Handler(), {.BaseDir = base.Str()});
  std::string wrongSecret(32, '0');

  struct Case {
    std::string Request;
    std::string Answer;
  };
  std::vector<Case> cases = {
      {Request(wrongSecret, R"(,"tool":"Bash")"), "{\"allow\":false}\n"},
      {Request(bridge.Secret().substr(0, 31), ""), "{\"allow\":false}\n"},
      {"{\"tool\":\"Bash\"}\n", "{\"allow\":false}\n"},
      {"{\"secret\":null,\"tool\":\"Bash\"}\n", "{\"allow\":false}\n"},
      {"not json\n", "{\"allow\":false}\n"},
      {"", "{\"allow\":false}\n"},  // connected and sent nothing
      // The wrong shape: closed without an answer.
      {"[1,2]\n", ""},
      {"{\"secret\":5}\n", ""},
      {Request(bridge.Secret(), R"(,"tool":7)"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Request);
    auto answer = Exchange(bridge.PipePath(), c.Request);
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, c.Answer);
  }
  EXPECT_EQ(recorder.Count(), 0u);

  // A client that connects and leaves at once does not stop the bridge.
  int fd = testing::ConnectUnix(bridge.PipePath());
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), "Bash", "{}", 5s));
  EXPECT_EQ(recorder.Count(), 1u);
}

TEST(ApprovalBridge, AskSendsCompactInputAndFollowsTheAnswer) {
  ApprovalTempDir base;
  RecordingHandler recorder;
  ApprovalBridge bridge(recorder.Handler(), {.BaseDir = base.Str()});

  EXPECT_TRUE(ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), "Bash",
                                  "{ \"command\" : \"rm -rf out\" }", 5s));
  recorder.Answer = false;
  EXPECT_FALSE(ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), "Write", "  ", 5s));
  EXPECT_FALSE(ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), "Bash", "{not json", 5s));

  ASSERT_EQ(recorder.Count(), 2u);
  EXPECT_EQ(recorder.Calls[0].Action, "Bash");
  EXPECT_EQ(recorder.Calls[0].Detail, R"({"command":"rm -rf out"})");
  EXPECT_EQ(recorder.Calls[1].Action, "Write");
  EXPECT_EQ(recorder.Calls[1].Detail, "{}");

  EXPECT_FALSE(ApprovalBridge::Ask(bridge.PipePath(), "wrong", "Bash", "{}", 5s));
  EXPECT_EQ(recorder.Count(), 2u);
}

TEST(ApprovalBridge, AskWaitsForTheTimeLimitWhenNothingServes) {
  ApprovalTempDir base;
  std::string path;
  {
    ApprovalBridge bridge([](auto, auto, auto) { return true; }, {.BaseDir = base.Str()});
    path = bridge.PipePath();
  }
  for (const std::string& pipe : {path, base.Str() + "/never-made/socket"}) {
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(ApprovalBridge::Ask(pipe, "secret", "Bash", "{}", 300ms));
    EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  }
}

// A server that answers every connection with a fixed line, to see how Ask reads answers.
class CannedServer {
 public:
  CannedServer(const std::string& path, std::string answer) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof(address.sun_path) - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this, answer = std::move(answer)] {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) return;
      char buffer[1024];
      (void)!::recv(client, buffer, sizeof buffer, 0);
      (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::close(client);
    });
  }
  ~CannedServer() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    ::unlink(path_.c_str());
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::thread thread_;
};

TEST(ApprovalBridge, AskReadsOnlyAllowTrueAsYes) {
  ApprovalTempDir base;
  struct Case {
    std::string Answer;
    bool Allowed;
  };
  std::vector<Case> cases = {
      {"{\"allow\":true}\n", true},
      {"{\"allow\":false}\n", false},
      {"{\"allow\":\"true\"}\n", false},
      {"{\"other\":true}\n", false},
      {"[true]\n", false},
      {"true\n", false},
      {"garbage\n", false},
      {"", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Answer);
    std::string path = base.Str() + "/s" + std::to_string(n++);
    CannedServer server(path, c.Answer);
    EXPECT_EQ(ApprovalBridge::Ask(path, "secret", "Bash", "{}", 2s), c.Allowed);
  }
}

TEST(ApprovalBridge, DisposeEndsWaitingQuestionsWithADenial) {
  ApprovalTempDir base;
  std::atomic<bool> entered{false};
  std::atomic<bool> sawStop{false};
  auto bridge = std::make_unique<ApprovalBridge>(
      [&](std::string_view, std::string_view, std::stop_token stop) {
        entered = true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        sawStop = stop.stop_requested();
        return true;  // too late: a stopped bridge answers no
      },
      ApprovalBridgeOptions{.BaseDir = base.Str()});
  std::string path = bridge->PipePath();
  std::string secret = bridge->Secret();

  std::atomic<int> result{-1};
  std::thread asker([&] { result = ApprovalBridge::Ask(path, secret, "Bash", "{}", 10s); });
  while (!entered)
    std::this_thread::sleep_for(5ms);
  auto started = std::chrono::steady_clock::now();
  bridge->Dispose();
  asker.join();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(sawStop);
  EXPECT_EQ(result, 0);

  // Nothing serves the old path any more.
  EXPECT_FALSE(ApprovalBridge::Ask(path, secret, "Bash", "{}", 100ms));
}

// A client that gives up (its time limit) hangs up: the question is withdrawn from the person
// while the bridge goes on serving others.
TEST(ApprovalBridge, QuestionOfAClientThatHungUpIsWithdrawn) {
  ApprovalTempDir base;
  std::atomic<bool> sawStop{false};
  ApprovalBridge bridge(
      [&](std::string_view tool, std::string_view, std::stop_token stop) {
        if (tool == "quick") return true;
        std::mutex mu;
        std::condition_variable_any cv;
        std::unique_lock lock(mu);
        cv.wait(lock, stop, [] { return false; });
        sawStop = stop.stop_requested();
        return true;
      },
      ApprovalBridgeOptions{.BaseDir = base.Str()});
  EXPECT_FALSE(ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), "slow", "{}", 200ms));
  for (int i = 0; i < 1000 && !sawStop; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(sawStop);
  EXPECT_TRUE(ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), "quick", "{}", 5s));
}

TEST(ApprovalBridge, ConcurrentQuestionsWaitTogether) {
  ApprovalTempDir base;
  std::atomic<int> waiting{0};
  std::atomic<bool> release{false};
  ApprovalBridge bridge(
      [&](std::string_view action, std::string_view, std::stop_token) {
        ++waiting;
        while (!release)
          std::this_thread::sleep_for(2ms);
        return action == "yes";
      },
      {.BaseDir = base.Str()});
  std::atomic<int> allowed{0};
  std::vector<std::thread> askers;
  for (int i = 0; i < 4; ++i) {
    askers.emplace_back([&, i] {
      if (ApprovalBridge::Ask(bridge.PipePath(), bridge.Secret(), i % 2 ? "yes" : "no", "{}", 10s))
        ++allowed;
    });
  }
  while (waiting < 4)
    std::this_thread::sleep_for(2ms);
  release = true;
  for (auto& t : askers)
    t.join();
  EXPECT_EQ(allowed, 2);
}

TEST(ApprovalBridge, McpConfigFileIsPrivateAndStaysAfterDispose) {
  ApprovalTempDir base;
  ApprovalTempDir workspace;
  auto bridge = std::make_unique<ApprovalBridge>([](auto, auto, auto) { return true; },
                                                 ApprovalBridgeOptions{.BaseDir = base.Str()});
  std::string path = bridge->WriteMcpConfig(workspace.Str(), "/opt/wrenfold/wrenfold");
  EXPECT_EQ(path, (workspace.Path() / ".wrenfold" / "mcp-approval.json").string());

  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(path, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content,
            "{\n"
            "  \"mcpServers\": {\n"
            "    \"wrenfold\": {\n"
            "      \"command\": \"/opt/wrenfold/wrenfold\",\n"
            "      \"args\": [\n"
            "        \"mcp-approval\"\n"
            "      ],\n"
            "      \"env\": {\n"
            "        \"WRENFOLD_APPROVAL_PIPE\": \"" +
                bridge->PipePath() +
                "\",\n"
                "        \"WRENFOLD_APPROVAL_SECRET\": \"" +
                bridge->Secret() +
                "\"\n"
                "      }\n"
                "    }\n"
                "  }\n"
                "}");
  bridge.reset();
  // The file stays for the next turn to rewrite.
  EXPECT_TRUE(std::filesystem::exists(path));

  // A relative workspace still gives an absolute path: the tool reads it from its own folder.
  ApprovalBridge second([](auto, auto, auto) { return true; }, {.BaseDir = base.Str()});
  auto previous = std::filesystem::current_path();
  std::filesystem::current_path(workspace.Path().parent_path());
  std::string relativePath =
      second.WriteMcpConfig(workspace.Path().filename().string(), "/opt/wrenfold/wrenfold");
  std::filesystem::current_path(previous);
  EXPECT_EQ(relativePath, path);
}

TEST(ApprovalBridge, McpConfigFollowsNoLink) {
  ApprovalTempDir base;
  ApprovalTempDir workspace;
  ApprovalTempDir elsewhere;
  {
    // The agent pointed .wrenfold somewhere else: nothing is written there.
    std::filesystem::create_directory_symlink(elsewhere.Path(), workspace.Path() / ".wrenfold");
    ApprovalBridge bridge([](auto, auto, auto) { return true; }, {.BaseDir = base.Str()});
    EXPECT_THROW(bridge.WriteMcpConfig(workspace.Str(), "/bin/wrenfold"), std::system_error);
    EXPECT_FALSE(std::filesystem::exists(elsewhere.Path() / "mcp-approval.json"));
    std::filesystem::remove(workspace.Path() / ".wrenfold");
  }
}

}  // namespace
}  // namespace wf
