#include "core/api_bodies.h"

namespace wf {

bool IsCredentialName(std::string_view name) {
  if (name.size() < 3 || name.size() > 64) return false;
  if (!(name[0] >= 'A' && name[0] <= 'Z')) return false;
  for (char c : name.substr(1))
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

}  // namespace wf

namespace wf::json {

template <>
std::string ToDisplayString<CredentialWrite>(const CredentialWrite& value) {
  return "CredentialWrite { Name = " + value.Name + " }";
}

}  // namespace wf::json
