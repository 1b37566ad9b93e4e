#pragma once
// A jobs folder of finished jobs with realistic logs (a prompt, one turn of the realistic mix of
// text, tool calls, results and usage, a saved version), written through the program's own
// event-line writer. Shared by the benchmarks that load or list jobs, in the process or through
// the program.
#include <filesystem>
#include <string>

#include "support/temp_folder.h"

namespace wf::bench {

// Writes `jobs` finished jobs of `eventsPerJob` events each into <root>/jobs, and an empty
// "skills" folder beside it.
void WriteJobsFolder(const std::filesystem::path& root, int jobs, int eventsPerJob);

// WriteJobsFolder into a temporary folder, removed with the object.
class JobsFolder {
 public:
  JobsFolder(int jobs, int eventsPerJob);
  const std::filesystem::path& Root() const { return root_.Path(); }

 private:
  TempFolder root_{"wf-bench-jobs"};
};

}  // namespace wf::bench
