#pragma once

// IRunResource: something that must live exactly as long as one agent run (the approval bridge of
// a Claude Code turn). The run releases it once its tool has ended; the start releases it itself
// when the tool could not be started.
//
// Threads: Dispose is called once, from the run's pump thread or the starting thread.

namespace wf {

class IRunResource {
 public:
  virtual ~IRunResource() = default;
  // Releases what the resource holds; waits until it is released. May throw; callers ignore it.
  virtual void Dispose() = 0;
};

}  // namespace wf
