// A stand-in for an agent command-line tool (claude, codex). Tests install it under the tool's
// name on a temporary PATH. It records how it was started and then plays a script.
//
// Files, found from the name it was started under (argv[0], a path in that temporary folder):
//   <argv0>.script          the script of a turn
//   <argv0>.version.script  the script when the first argument is --version
//   <argv0>.record.jsonl    one line appended per start: {"args":[...],"cwd":"...",
//                           "env":{...},"stdin":"..."}
// Without --version the whole standard input (the prompt) is read before the record is written.
//
// Script lines (the first word is the directive, the rest of the line its argument):
//   stdout <text>   print the text and a line feed on standard output
//   stderr <text>   the same on standard error
//   sleep <ms>      wait
//   hang            wait until killed
//   ignore-term     ignore SIGTERM from now on
//   copy <from> <to>  copy a file (to look at what the runner put in the workspace)
//   exit <code>     end with that code (the end of the script ends with 0)
// Blank lines and lines starting with # are skipped.

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include "base/json/json.h"
#include "invocation_record.h"

namespace {

std::string ReadAll(std::istream& in) {
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteRecord(const std::string& path, int argc, char** argv, const std::string& input) {
  wf::json::Writer w;
  w.StartObject();
  wf::tools::WriteInvocationMembers(w, argc, argv);
  w.Name("stdin");
  w.String(input);
  w.EndObject();
  std::ofstream out(path, std::ios::app | std::ios::binary);
  out << w.Take() << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  std::string self = argv[0];
  bool version = argc > 1 && std::string(argv[1]) == "--version";
  std::string input;
  if (!version) input = ReadAll(std::cin);
  WriteRecord(self + ".record.jsonl", argc, argv, input);

  std::ifstream script(self + (version ? ".version.script" : ".script"), std::ios::binary);
  std::string line;
  while (std::getline(script, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto space = line.find(' ');
    std::string word = line.substr(0, space);
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (word == "stdout") {
      std::cout << rest << '\n' << std::flush;
    } else if (word == "stderr") {
      std::cerr << rest << '\n' << std::flush;
    } else if (word == "sleep") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(rest)));
    } else if (word == "hang") {
      for (;;)
        pause();
    } else if (word == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (word == "copy") {
      auto split = rest.find(' ');
      std::ifstream from(rest.substr(0, split), std::ios::binary);
      std::ofstream to(rest.substr(split + 1), std::ios::binary | std::ios::trunc);
      to << from.rdbuf();
    } else if (word == "exit") {
      return std::stoi(rest);
    } else {
      std::cerr << "fake_agent: unknown directive " << word << '\n';
      return 99;
    }
  }
  return 0;
}
