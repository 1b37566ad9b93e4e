#include "platform/detached_start.h"

#include <fcntl.h>
#include <unistd.h>

#include <system_error>

#include "base/fs/fs.h"
#include "platform/child_spawn.h"

namespace wf {

void StartDetached(const DetachedStart& start, const EnvironmentSnapshot& environment) {
  SpawnRequest request{.FileName = start.Command.FileName, .Name = start.Command.Display};
  request.Argv.push_back(start.Command.FileName);
  request.Argv.insert(request.Argv.end(), start.Command.PrefixArgs.begin(),
                      start.Command.PrefixArgs.end());
  request.Argv.insert(request.Argv.end(), start.Args.begin(), start.Args.end());
  for (const auto& [name, value] : environment.All())
    request.Envp.push_back(name + "=" + value);

  fs::UniqueFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!devNull.Valid()) throw std::system_error(errno, std::generic_category(), "/dev/null");
  auto pipe = [] {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category());
    return std::pair{fs::UniqueFd(fds[0]), fs::UniqueFd(fds[1])};
  };
  std::pair<fs::UniqueFd, fs::UniqueFd> input, output;
  if (start.Input) input = pipe();
  if (start.WaitForEnd) output = pipe();
  request.StdinFd = start.Input ? input.first.Get() : devNull.Get();
  request.StdoutFd = start.WaitForEnd ? output.second.Get() : devNull.Get();
  request.StderrFd = devNull.Get();
  SpawnDetached(request);
  input.first.Reset();
  output.second.Reset();

  // A program that ends before reading all of its input is not an error here.
  if (start.Input) fs::WriteAll(input.second.Get(), *start.Input);
  input.second.Reset();
  if (start.WaitForEnd) {
    char buffer[4096];
    while (fs::ReadRetry(output.first.Get(), buffer, sizeof buffer) > 0) {
    }
  }
}

}  // namespace wf
