#pragma once

// Helpers for the feed tests: an independent zip reader (Python's zipfile, started through the
// process host without a shell) and small style folders.

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/async/channel.h"
#include "platform/executable_resolver.h"
#include "platform/process_host.h"
#include "skill_test_files.h"

namespace wf::testing {

struct PythonRun {
  int ExitCode = -1;
  std::vector<std::string> Out;
  std::vector<std::string> Err;
};

// Runs `python3 -c script args...` and collects its output lines.
inline PythonRun RunPython(std::string_view script, const std::vector<std::string>& args) {
  static ExecutableResolver resolver{EnvironmentSnapshot::Process()};
  auto python = resolver.Resolve("python3");
  if (!python) throw std::runtime_error("python3 not found");
  ProcessHost host{ProcessHostOptions{.Resolver = &resolver}};
  ProcessSpec spec{.Command = *python, .Args = {"-c", std::string(script)}, .StdinText = ""};
  spec.Args.insert(spec.Args.end(), args.begin(), args.end());
  auto run = host.Start(spec);
  PythonRun result;
  auto channel = run->Lines();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto line = channel.ReadUntil(deadline);
    if (line.Status != ChannelReadStatus::Item) break;
    (line.Value->IsStderr ? result.Err : result.Out).push_back(line.Value->Text);
  }
  auto exit = run->Exited().Get();
  result.ExitCode = exit.ExitCode.value_or(-1);
  return result;
}

// One line per entry of the zip archive, as Python's zipfile reads it:
// "<name>|<method>|<utf8 flag>|<date time>|<size>|<crc ok>".
inline std::vector<std::string> ZipListing(const std::filesystem::path& archive) {
  static constexpr std::string_view kScript = R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    bad = z.testzip()
    for i in z.infolist():
        method = {0: "stored", 8: "deflated"}.get(i.compress_type, str(i.compress_type))
        utf8 = "utf8" if i.flag_bits & 0x800 else "plain"
        when = "%04d-%02d-%02d %02d:%02d:%02d" % i.date_time
        ok = "ok" if bad is None else "bad"
        sys.stdout.buffer.write(("%s|%s|%s|%s|%d|%s\n" % (i.filename, method, utf8, when, i.file_size, ok)).encode("utf-8"))
)PY";
  PythonRun run = RunPython(kScript, {archive.string()});
  if (run.ExitCode != 0) {
    std::string err;
    for (const auto& line : run.Err)
      err += line + "\n";
    throw std::runtime_error("zipfile failed: " + err);
  }
  return run.Out;
}

// Writes a zip archive with Python: each pair is an entry name and its content.
inline void WriteZipWithPython(const std::filesystem::path& archive,
                               const std::vector<std::pair<std::string, std::string>>& entries) {
  static constexpr std::string_view kScript = R"PY(
import sys, zipfile
args = sys.argv[2:]
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as z:
    for k in range(0, len(args), 2):
        z.writestr(args[k], args[k + 1])
)PY";
  std::vector<std::string> args{archive.string()};
  for (const auto& [name, content] : entries) {
    args.push_back(name);
    args.push_back(content);
  }
  PythonRun run = RunPython(kScript, args);
  if (run.ExitCode != 0) throw std::runtime_error("writing zip failed");
}

}  // namespace wf::testing
