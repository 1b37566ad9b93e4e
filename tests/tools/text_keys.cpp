// links: wf_installers
// Prints, as one JSON object, every interface text key that the server's answers lead the page to
// look up: the note keys of the agent cards, and the keys the page builds from values the server
// sends (job statuses, efforts, quick actions, requirement kinds, tool states), plus the tool ids
// whose descriptions the Vietnamese optional table translates.
//
//   text_keys   ->   {"keys": [...], "optional": [...]}
#include <iostream>
#include <string>
#include <vector>

#include "base/json/json.h"
#include "core/check_results.h"
#include "core/enums.h"
#include "jobs/config/agent_records.h"
#include "jobs/installers/agent_catalog.h"
#include "jobs/installers/tool_catalog.h"

int main() {
  std::vector<std::string> keys;
  for (const wf::AgentDef& agent : wf::AgentCatalog::Agents()) {
    if (agent.NoteKey) keys.push_back(*agent.NoteKey);
    for (const wf::AgentSlash& slash : agent.Slash) {
      if (!slash.Key) continue;
      keys.push_back("qa." + *slash.Key);
      keys.push_back("qa." + *slash.Key + ".h");
    }
  }
  keys.emplace_back(wf::kClaudeRootNoteKey);
  for (std::string_view status : wf::json::EnumTraits<wf::JobStatus>::Names)
    keys.push_back("st." + std::string(status));
  for (std::string_view effort : wf::kEffortScale)
    keys.push_back("effort." + std::string(effort));
  // Requirement kinds: those an installable tool meets, and those checked without one ("env" and
  // "other" are shown by their own name and text).
  std::vector<std::string> kinds = wf::ToolKinds();
  kinds.insert(kinds.end(), {"bash", "music", "browser"});
  for (const std::string& kind : kinds)
    keys.push_back("req.k." + kind);
  // The busy states of ToolStatus::State, which the page shows as text.
  for (std::string_view state : {"downloading", "verifying", "extracting"})
    keys.push_back("tools." + std::string(state));

  std::vector<std::string> optional;
  for (const wf::ToolDef& tool : wf::tools::BuiltInTools({}))
    optional.push_back("tool." + tool.Id);

  wf::json::Writer w;
  w.StartObject();
  w.Name("keys");
  w.StartArray();
  for (const std::string& key : keys)
    w.String(key);
  w.EndArray();
  w.Name("optional");
  w.StartArray();
  for (const std::string& key : optional)
    w.String(key);
  w.EndArray();
  w.EndObject();
  std::cout << w.Take() << "\n";
  return 0;
}
