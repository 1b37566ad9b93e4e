// links: wf_installers
// A stand-in for the program itself, for the self-updater's tests: a release archive carries it as
// "wrenfold", and the updater's restart starts it. It records how it was started, then does what
// "stand-in.txt" in its working folder says, one line:
//   confirm <updates folder> <version>   claim the update's trial as the real program does once its
//                                        server is up, then exit 0
//   exit <code>                          exit with that code (a program that cannot run)
// Without the file it exits with 0 at once.
//
// Record: "started.json" in its working folder (written beside, then renamed, so a reader never
// sees half of it): {"args":[...],"cwd":"...","env":{...},"pid":N,"ppid":N,"sid":N,"pdeathsig":N,
// "stdin":"<what /proc/self/fd/0 names>"}.

#include <stdio.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <fstream>
#include <string>

#include "base/json/json.h"
#include "invocation_record.h"
#include "jobs/installers/updater_apply.h"

int main(int argc, char** argv) {
  wf::json::Writer w;
  w.StartObject();
  wf::tools::WriteInvocationMembers(w, argc, argv);
  w.Name("pid");
  w.Int(getpid());
  w.Name("ppid");
  w.Int(getppid());
  w.Name("sid");
  w.Int(getsid(0));
  int signal = -1;
  prctl(PR_GET_PDEATHSIG, &signal);
  w.Name("pdeathsig");
  w.Int(signal);
  char in[4096] = {};
  const ssize_t n = readlink("/proc/self/fd/0", in, sizeof in - 1);
  w.Name("stdin");
  w.String(n > 0 ? std::string(in, static_cast<size_t>(n)) : "");
  w.EndObject();
  {
    std::ofstream out("started.json.tmp", std::ios::binary | std::ios::trunc);
    out << w.Take();
    if (!out) return 1;
  }
  if (rename("started.json.tmp", "started.json") != 0) return 1;
  std::ifstream behaviour("stand-in.txt");
  std::string word;
  if (!(behaviour >> word)) return 0;
  if (word == "exit") {
    int code = 0;
    behaviour >> code;
    return code;
  }
  if (word == "confirm") {
    std::string updates, version;
    behaviour >> updates >> version;
    char cwd[4096] = {};
    if (getcwd(cwd, sizeof cwd) == nullptr) return 1;
    const auto result =
        wf::ConfirmUpdateStarted({.BaseFolder = cwd, .UpdatesRoot = updates}, version);
    return result == wf::StartConfirmation::Confirmed ? 0 : 3;
  }
  return 0;
}
