#include "core/runner.h"

namespace wf {

std::string RunnerStartException::FailureMessage() const {
  return json::EnumToString(Kind) + ": " + what();
}

}  // namespace wf
