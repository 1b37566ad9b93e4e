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
  if (name.size() <= kMaxUploadNameBytes) return name;
  // Too long for the file system: the stem gives way, on a character boundary, so the type the
  // extension tells survives. A "extension" too long to be one is cut with the rest.
  const size_t dot = name.rfind('.');
  const std::string_view extension = dot != std::string::npos && name.size() - dot <= 32
                                         ? std::string_view(name).substr(dot)
                                         : std::string_view();
  const std::string_view stem = std::string_view(name).substr(0, name.size() - extension.size());
  return std::string(text::CutUtf8(stem, kMaxUploadNameBytes - extension.size())) +
         std::string(extension);
}

}  // namespace wf
