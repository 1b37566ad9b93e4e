#pragma once

// ApprovalBridge: carries the permission questions of the `mcp-approval` child (started by Claude
// Code) back into the running program and the answers back out.
//
// Server side: a bridge lives for one agent run. It listens on a Unix domain socket inside a
// private folder of its own (mode 0700, under $XDG_RUNTIME_DIR, else the temp folder), accepts
// only peers running as this program's user (SO_PEERCRED), and serves one question per
// connection, each on a thread of its own: the client sends one line
//   {"secret":"<32 hex>","tool":"<name>","input":<any JSON>}
// and gets back {"allow":true} or {"allow":false} and a line feed. A request whose secret does not
// match (compared in constant time), that is empty or not JSON is answered false without asking the
// handler; one of the wrong shape (the root not an object, a "secret" or "tool" that is neither a
// string nor null) is closed without an answer, which the client counts as a denial.
//
// Client side: Ask() connects (waiting for the socket to appear while the time limit allows),
// checks that the server runs as this user, asks and returns true only for {"allow":true}.
//
// The child learns where to ask from the workspace file ".wrenfold/mcp-approval.json" that
// WriteMcpConfig writes (mode 0600): Claude Code starts the program with the single argument
// "mcp-approval" and the variables WRENFOLD_APPROVAL_PIPE (the socket's path) and
// WRENFOLD_APPROVAL_SECRET from that file.
//
// A question whose client hangs up before the answer (the child gave up at its time limit or
// ended) is withdrawn: the handler's stop token is stopped.
//
// Lifetime and threads: the constructor starts listening and returns at once. Dispose() (also run
// by the destructor) stops accepting, hands the stop to every question in progress (a pending read
// or handler wait ends and is answered false), waits for them to end and removes the socket and
// its folder. The configuration file stays in the workspace; the next turn rewrites it. The handler
// may be called from several threads at once and must return soon after its stop token is stopped.
// Members are safe from any thread; Dispose must not be called from inside the handler.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runner.h"

namespace wf {

struct ApprovalBridgeOptions {
  // The folder in which the bridge makes its private folder; empty: $XDG_RUNTIME_DIR when it
  // names a folder, else the temp folder ($TMPDIR, else /tmp).
  std::string BaseDir;
};

class ApprovalBridge {
 public:
  static constexpr std::string_view PipeEnv = "WRENFOLD_APPROVAL_PIPE";
  static constexpr std::string_view SecretEnv = "WRENFOLD_APPROVAL_SECRET";
  // The MCP server name Claude Code knows the approval tool under, and the tool's full name.
  static constexpr std::string_view McpServerName = "wrenfold";
  static constexpr std::string_view PermissionPromptTool = "mcp__wrenfold__approve";
  // The configuration file, relative to the workspace.
  static constexpr std::string_view ConfigFolder = ".wrenfold";
  static constexpr std::string_view ConfigFileName = "mcp-approval.json";
  // How long the mcp-approval child waits for an answer.
  static constexpr std::chrono::seconds AskTimeLimit{600};

  // Chooses the pipe name and the secret, makes the private folder and the socket, and starts
  // accepting. Throws std::system_error when the folder or the socket cannot be made.
  explicit ApprovalBridge(ApprovalHandler handler, ApprovalBridgeOptions options = {});
  ~ApprovalBridge();
  ApprovalBridge(const ApprovalBridge&) = delete;
  ApprovalBridge& operator=(const ApprovalBridge&) = delete;

  // "wrenfold-approve-" and 16 lower-case hexadecimal digits (8 random bytes); also the name of
  // the private folder.
  const std::string& PipeName() const;
  // The absolute path of the socket: what WRENFOLD_APPROVAL_PIPE carries.
  const std::string& PipePath() const;
  // 32 lower-case hexadecimal digits (16 random bytes), new for every bridge.
  const std::string& Secret() const;

  // Writes <workspaceDir>/.wrenfold/mcp-approval.json (folder created when missing, no symbolic
  // link followed inside the workspace, file mode 0600) registering `command` with the single
  // argument "mcp-approval" and this bridge's pipe and secret; returns the file's absolute path
  // (also for a relative workspace). Throws std::system_error when it cannot be written.
  std::string WriteMcpConfig(const std::string& workspaceDir, const std::string& command);

  // The text WriteMcpConfig writes: indented by two spaces, line feeds, no final line break.
  static std::string McpConfigText(std::string_view command, std::string_view pipe,
                                   std::string_view secret);

  // Stops the bridge (see above). Idempotent.
  void Dispose();

  // Client side: asks the bridge at `pipe` (a socket path; a bare pipe name is looked up in the
  // default base folder) whether `tool` may run with `inputJson` (empty or blank: {}). Returns
  // true only when the bridge answered {"allow":true}; false for every failure: nothing serves
  // the pipe before the time limit, the limit passes during the exchange, a server of another
  // user, an input that is not JSON, an answer that is not a JSON object or lacks "allow": true,
  // a connection closed without an answer.
  static bool Ask(std::string_view pipe, std::string_view secret, std::string_view tool,
                  std::string_view inputJson, std::chrono::milliseconds timeLimit);

  // The socket path of a pipe name inside the base folder.
  static std::string SocketPathFor(std::string_view baseDir, std::string_view pipeName);
  // The default base folder (see ApprovalBridgeOptions::BaseDir).
  static std::string DefaultBaseDir();

  // Removes the folders in `baseDir` that bridges of programs no longer running left behind (a
  // bridge holds a lock on its folder while it lives, so a folder nobody holds is abandoned), with
  // the socket inside; folders of another user, or holding anything else, are left. Returns the
  // folders removed.
  static std::vector<std::string> RemoveAbandoned(const std::string& baseDir);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace wf
