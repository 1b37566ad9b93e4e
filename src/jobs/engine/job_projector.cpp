#include "jobs/engine/job_projector.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace wf {

namespace {

// A cost sum stays finite: a cost that grew to infinity would make the view impossible to write.
double FiniteAdd(double a, double b) {
  if (!std::isfinite(b)) return a;
  const double sum = a + b;
  if (std::isfinite(sum)) return sum;
  return sum > 0 ? std::numeric_limits<double>::max() : std::numeric_limits<double>::lowest();
}

}  // namespace

void JobProjection::UsageFold::Add(const Usage& usage, const std::string& session) {
  if (!usage.SessionTotal) {
    Turns.InputTokens = Usage::AddTokens(Turns.InputTokens, usage.InputTokens);
    Turns.OutputTokens = Usage::AddTokens(Turns.OutputTokens, usage.OutputTokens);
    Turns.CacheReadTokens = Usage::AddTokens(Turns.CacheReadTokens, usage.CacheReadTokens);
    Turns.CostUsd = FiniteAdd(Turns.CostUsd.value_or(0.0), usage.CostUsd.value_or(0.0));
    return;
  }
  Usage& total = Sessions[session];
  total.InputTokens = std::max(total.InputTokens, usage.InputTokens);
  total.OutputTokens = std::max(total.OutputTokens, usage.OutputTokens);
  total.CacheReadTokens = std::max(total.CacheReadTokens, usage.CacheReadTokens);
  const double cost = usage.CostUsd.value_or(0.0);
  total.CostUsd = std::max(total.CostUsd.value_or(0.0), std::isfinite(cost) ? cost : 0.0);
}

void JobProjection::UsageFold::WriteTo(JobView& view) const {
  Usage sum = Turns;
  for (const auto& [session, total] : Sessions) {
    sum.InputTokens = Usage::AddTokens(sum.InputTokens, total.InputTokens);
    sum.OutputTokens = Usage::AddTokens(sum.OutputTokens, total.OutputTokens);
    sum.CacheReadTokens = Usage::AddTokens(sum.CacheReadTokens, total.CacheReadTokens);
    sum.CostUsd = FiniteAdd(sum.CostUsd.value_or(0.0), total.CostUsd.value_or(0.0));
  }
  view.InputTokens = sum.InputTokens;
  view.OutputTokens = sum.OutputTokens;
  view.CacheReadTokens = sum.CacheReadTokens;
  view.CostUsd = sum.CostUsd.value_or(0.0);
}

void JobProjection::Apply(const SessionEvent& event) {
  if (!sawAny_ && !sawCreated_) view_.CreatedAt = event.Ts;
  sawAny_ = true;
  view_.LastSeq = event.Seq;

  event.Visit([&](const auto& data) {
    using K = std::decay_t<decltype(data)>;
    if constexpr (std::is_same_v<K, JobCreated>) {
      if (data.Spec) {
        const JobSpec& s = *data.Spec;
        spec_ = SpecPart{.Skill = s.Skill,
                         .Runner = s.Runner,
                         .Preset = s.Preset,
                         .Workspace = s.Workspace,
                         .ParentJobId = s.ParentJobId,
                         .Model = s.Model,
                         .Effort = s.Effort};
      } else {
        spec_.reset();
      }
      view_.Title = data.Title;
      view_.Category = data.Category;
      view_.CreatedAt = event.Ts;
      sawCreated_ = true;
    } else if constexpr (std::is_same_v<K, BriefChanged>) {
      view_.SessionId.reset();
    } else if constexpr (std::is_same_v<K, JobSettingsChanged>) {
      if (spec_) {
        spec_->Model = data.Model;
        spec_->Effort = data.Effort;
        if (data.Runner) spec_->Runner = *data.Runner;
      }
      // A switched agent cannot resume the old agent's session.
      if (data.Runner) view_.SessionId.reset();
    } else if constexpr (std::is_same_v<K, WorkspaceReady>) {
      workspaceReady_ = true;
    } else if constexpr (std::is_same_v<K, TurnStart>) {
      view_.Turns = std::max(view_.Turns, event.Turn);
      if (data.SessionId) view_.SessionId = data.SessionId;
      // A turn without a session id of its own cannot share totals with another turn.
      usageSession_ = data.SessionId ? "s:" + *data.SessionId : "t:" + std::to_string(event.Turn);
      view_.Status = JobStatus::Running;
      view_.FinishedAt.reset();
    } else if constexpr (std::is_same_v<K, Usage>) {
      usage_.Add(data, usageSession_);
      usage_.WriteTo(view_);
    } else if constexpr (std::is_same_v<K, ToolCall>) {
      view_.ToolCalls += 1;
    } else if constexpr (std::is_same_v<K, TurnEnd>) {
      if (data.SessionId) view_.SessionId = data.SessionId;
      if (data.Stop != StopReason::Completed) view_.Message = data.Message;
    } else if constexpr (std::is_same_v<K, ArtifactValidated>) {
      view_.Status = JobStatus::Validating;
    } else if constexpr (std::is_same_v<K, VersionSaved>) {
      view_.Versions = std::max(view_.Versions, data.Version);
      // A null name (only a hand-edited line holds one) names no file.
      view_.Files.clear();
      if (data.Files) {
        for (const auto& file : *data.Files)
          if (file) view_.Files.push_back(*file);
      }
    } else if constexpr (std::is_same_v<K, JobFinished>) {
      view_.Status = data.Status;
      view_.Message = data.Message;
      view_.FinishedAt = event.Ts;
    } else if constexpr (std::is_same_v<K, PromptAssembled>) {
      if (data.IsFollowup) {
        view_.Status = JobStatus::Running;
        view_.FinishedAt.reset();
        view_.Message.reset();
      }
    }
  });
}

JobView JobProjection::View(std::string id, bool running) const {
  JobView view = view_;
  view.Id = std::move(id);
  if (spec_) {
    view.Skill = spec_->Skill;
    view.Runner = spec_->Runner;
    view.Preset = std::string(json::EnumToString(spec_->Preset));
    view.Workspace = spec_->Workspace;
    view.ParentJobId = spec_->ParentJobId;
    view.Model = spec_->Model;
    view.Effort = spec_->Effort;
  } else {
    view.Runner = "?";
    view.Preset = "?";
  }
  // A job still waiting for its place or its first turn when the program ended is cut off just
  // like one caught mid-turn: nothing will ever start it again but a change request.
  if (!running && sawAny_ && Unfinished()) {
    view.Status = JobStatus::Failed;
    if (!view.Message) view.Message = std::string(InterruptedMessage);
  }
  if (running && view.Status == JobStatus::Queued && workspaceReady_) {
    view.Status = JobStatus::Running;
  }
  return view;
}

bool JobProjection::Unfinished() const {
  return view_.Status == JobStatus::Queued || view_.Status == JobStatus::Running ||
         view_.Status == JobStatus::Validating;
}

JobView JobProjector::Project(std::string id, std::span<const SessionEvent> events, bool running) {
  JobProjection projection;
  for (const auto& event : events)
    projection.Apply(event);
  return projection.View(std::move(id), running);
}

JobView JobProjector::Project(std::string id,
                              std::span<const std::shared_ptr<const SessionEvent>> events,
                              bool running) {
  JobProjection projection;
  for (const auto& event : events)
    projection.Apply(*event);
  return projection.View(std::move(id), running);
}

}  // namespace wf
