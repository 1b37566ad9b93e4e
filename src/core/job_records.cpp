#include "core/job_records.h"

#include "base/text/text.h"

namespace wf {

JobRequest JobRequest::Normalize() const {
  JobRequest copy = *this;
  if (!copy.Inputs) copy.Inputs.emplace();
  if (!copy.Options) copy.Options.emplace();
  if (!copy.Attachments) copy.Attachments.emplace();
  return copy;
}

bool IsUploadToken(std::string_view token) {
  if (token.size() != 32) return false;
  for (char c : token)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string UploadFileName(std::string_view clientName) {
  size_t cut = clientName.find_last_of("/\\");
  std::string_view last = cut == std::string_view::npos ? clientName : clientName.substr(cut + 1);
  std::string name;
  name.reserve(last.size());
  for (char c : last) {
    auto u = static_cast<unsigned char>(c);
    bool bad = u < 32 || c == '"' || c == '<' || c == '>' || c == '|' || c == ':' || c == '*' ||
               c == '?' || c == '\\' || c == '/';
    name += bad ? '_' : c;
  }
  if (text::IsNullOrWhiteSpace(name) || name.front() == '.') return "upload.bin";
  return name;
}

}  // namespace wf
