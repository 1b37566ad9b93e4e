#pragma once

// The built-in style guides: one Markdown text per category (Web, Image, Slides; none for Video)
// that tells the agent how to carry the selected style into that kind of deliverable. They are
// program data, written into a job's workspace as ".wrenfold/style-guides/<Category>.md".

#include <optional>
#include <string_view>

namespace wf {

// The embedded resource of that full name ("Wrenfold.StyleGuides.Web.md"), or nothing.
std::optional<std::string_view> FindStyleGuideResource(std::string_view name);

}  // namespace wf
