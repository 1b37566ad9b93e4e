#include "app/program.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>

#include "agents/mcp_approval.h"
#include "app/app_host.h"
#include "app/app_server.h"
#include "app/cli_options.h"
#include "app/command_table.h"
#include "app/desktop_shell.h"
#include "app/doctor.h"
#include "app/interrupt_watcher.h"
#include "app/job_commands.h"
#include "app/music_commands.h"
#include "app/skill_commands.h"
#include "app/tool_commands.h"
#include "app/update_command.h"
#include "base/json/json.h"
#include "base/text/text.h"
#include "jobs/config/invalid_data.h"
#include "jobs/installers/updater_apply.h"

namespace wf {
namespace {

int Dispatch(const CliOptions& options, AppHost& host, const HostEnvironment& where) {
  const std::string& command = options.Command;
  if (command == "version") {
    std::cout << "wrenfold " << host.Version << "\n";
    return ExitOk;
  }
  if (command == "config") {
    // The indented form ends its lines with CR LF; a Linux console wants LF.
    std::cout << text::Replace(host.Config.Dump(), "\r\n", "\n") << "\n";
    return ExitOk;
  }
  if (command == "doctor") return RunDoctor(host, DoctorChecksOf(host), std::cout);
  if (command == "tools") {
    Console console = ::isatty(STDOUT_FILENO) ? Console::Terminal : Console::Plain;
    return RunToolCommands(options, host, std::cout, std::cerr, console);
  }
  if (command == "skills") return RunSkillCommands(options, host, std::cout, std::cerr);
  if (command == "app") return RunDesktopApp(options, host, where);
  if (command == "run" || command == "refine" || command == "fork" || command == "jobs") {
    host.Approvals->SetHasUi(false);
    host.Skills->Refresh();
    return RunJobCommands(options, *host.Jobs, where.CurrentDir, std::cout, std::cerr);
  }
  if (command == "serve") {
    host.Approvals->SetHasUi(true);
    return RunServe(options, host, std::cout);
  }
  if (command == "music") return RunMusicCommands(options, host, std::cout, std::cerr);
  if (command == "update") return RunUpdateCommand(options, host, std::cout, std::cerr);
  std::cerr << UsageText();
  return ExitUsage;
}

}  // namespace

int RunProgram(int argc, const char* const* argv) {
  CliOptions options = CliOptions::Parse(argc, argv);
  auto environment = EnvironmentSnapshot::Process();

  if (options.Command == "mcp-approval") {
    return RunMcpApprovalServer(std::cin, std::cout, *environment) == 0 ? ExitOk : ExitFailed;
  }
  // A misspelt option would otherwise swallow the next argument as its value.
  if (auto unknown = UnknownOptionError(options)) {
    std::cerr << *unknown;
    return ExitUsage;
  }
  // `version` starts nothing and ends at once: no watcher thread for it.
  if (options.Command != "version") InterruptWatcher::Install();

  std::vector<std::string> arguments(argv + std::min(argc, 1), argv + argc);
  // A staged update installs itself before the window or the server builds anything; the new
  // copy then runs in this one's place.
  if ((options.Command == "app" || options.Command == "serve") &&
      RunUpdateStartup(ProgramVersion, arguments,
                       [&options](std::string_view name) { return options.Flag(name); })) {
    return ExitOk;
  }

  HostEnvironment where = HostEnvironment::ForProcess();
  std::unique_ptr<AppHost> host;
  try {
    host = AppHost::Create(options, std::string(ProgramVersion), where);
    host->Arguments = arguments;
  } catch (const InvalidDataException& e) {
    std::cerr << e.what() << "\n";
    return ExitUsage;
  } catch (const json::JsonException& e) {
    std::cerr << "config.json: " << e.what() << "\n";
    return ExitUsage;
  } catch (const std::exception& e) {
    // An unreadable config.json or a feed address the sync client refuses.
    std::cerr << "wrenfold: " << e.what() << "\n";
    return ExitUsage;
  }
  try {
    return Dispatch(options, *host, where);
  } catch (const std::exception& e) {
    std::cerr << "wrenfold: " << e.what() << "\n";
    return ExitFailed;
  }
}

}  // namespace wf
