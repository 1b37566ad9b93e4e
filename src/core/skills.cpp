#include "core/skills.h"

#include "base/text/text.h"

namespace wf {

namespace {

// The Vietnamese list when it has exactly as many elements as the English one; judged whole.
const std::vector<std::string>* Matching(const std::optional<std::vector<std::string>>& vi,
                                         size_t count) {
  return vi && vi->size() == count ? &*vi : nullptr;
}

}  // namespace

SkillManifest SkillManifest::Localize(std::optional<std::string_view> lang) const {
  SkillManifest copy = *this;
  copy.Vi.reset();
  if (!lang || *lang != "vi" || !Vi) {
    copy.ContentLang = "en";
    return copy;
  }
  const SkillText& v = *Vi;
  if (v.Description && !text::IsNullOrWhiteSpace(*v.Description)) copy.Description = *v.Description;
  if (const auto* labels = Matching(v.Inputs, Inputs.size()))
    for (size_t i = 0; i < copy.Inputs.size(); ++i)
      copy.Inputs[i].Label = (*labels)[i];
  if (const auto* texts = Matching(v.Dependencies, Dependencies.size()))
    for (size_t i = 0; i < copy.Dependencies.size(); ++i)
      copy.Dependencies[i].Text = (*texts)[i];
  if (const auto* goodFit = Matching(v.GoodFit, GoodFit.size())) copy.GoodFit = *goodFit;
  if (const auto* notFor = Matching(v.NotFor, NotFor.size())) copy.NotFor = *notFor;
  copy.ContentLang = "vi";
  return copy;
}

SkillManifest SkillOverride::ApplyTo(const SkillManifest& manifest) const {
  SkillManifest copy = manifest;
  if (Inputs) copy.Inputs = *Inputs;
  if (Options) copy.Options = *Options;
  if (Dependencies) copy.Dependencies = *Dependencies;
  if (StyleTags) copy.StyleTags = *StyleTags;
  if (CostWarning) copy.CostWarning = *CostWarning;
  return copy;
}

}  // namespace wf
