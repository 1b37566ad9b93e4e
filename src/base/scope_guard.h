#pragma once

// UndoOnFailure: runs an undo step when its scope is left by an exception, and not when the scope
// ends normally: the temporary file of a write that failed half-way, a buffer grown for a line that
// could not be stored. The exception goes on unchanged after the undo.
//
// The undo runs while the exception unwinds, so it must not throw (a second exception would end the
// program); undo steps that can fail and must say so stay in a catch block.
//
// Threads: an object belongs to the scope that made it.

#include <exception>
#include <utility>

namespace wf {

template <class Undo>
class UndoOnFailure {
 public:
  explicit UndoOnFailure(Undo undo)
      : undo_(std::move(undo)), exceptionsAtStart_(std::uncaught_exceptions()) {}
  ~UndoOnFailure() {
    if (std::uncaught_exceptions() > exceptionsAtStart_) undo_();
  }
  UndoOnFailure(const UndoOnFailure&) = delete;
  UndoOnFailure& operator=(const UndoOnFailure&) = delete;

 private:
  Undo undo_;
  const int exceptionsAtStart_;
};

}  // namespace wf
