#include "platform/line_splitter.h"

#include "base/text/text.h"

namespace wf {
namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Drops a UTF-8 sequence left incomplete at the end of `s` by a cut, so the cut never splits a
// code point.
void TrimIncompleteTail(std::string& s) {
  size_t back = 0;
  while (back < s.size() && back < 4) {
    auto c = static_cast<unsigned char>(s[s.size() - 1 - back]);
    if ((c & 0xC0) != 0x80) {
      size_t need = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
      if (need > back + 1) s.resize(s.size() - 1 - back);
      return;
    }
    ++back;
  }
}

}  // namespace

LineSplitter::LineSplitter(size_t maxLineBytes) : maxLineBytes_(maxLineBytes ? maxLineBytes : 1) {}

void LineSplitter::Feed(std::string_view bytes, const LineHandler& onLine) {
  if (atStart_) {
    size_t take = std::min(bytes.size(), kBom.size() - bomProbe_.size());
    bomProbe_.append(bytes.substr(0, take));
    bytes.remove_prefix(take);
    if (bomProbe_.size() < kBom.size() && kBom.starts_with(bomProbe_)) return;  // undecided yet
    atStart_ = false;
    std::string probe;
    probe.swap(bomProbe_);
    if (probe != kBom) Feed(probe, onLine);
  }

  size_t start = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    char c = bytes[i];
    if (c != '\n' && c != '\r') continue;
    if (c == '\n' && afterCr_ && i == start) {
      // The line feed of a CR LF pair whose carriage return ended the previous line.
      afterCr_ = false;
      start = i + 1;
      continue;
    }
    size_t room = maxLineBytes_ > line_.size() ? maxLineBytes_ - line_.size() : 0;
    std::string_view part = bytes.substr(start, i - start);
    if (part.size() > room) truncated_ = true;
    line_.append(part.substr(0, std::min(part.size(), room)));
    Emit(onLine);
    afterCr_ = c == '\r';
    start = i + 1;
  }
  if (start < bytes.size()) {
    afterCr_ = false;
    size_t room = maxLineBytes_ > line_.size() ? maxLineBytes_ - line_.size() : 0;
    std::string_view part = bytes.substr(start);
    if (part.size() > room) truncated_ = true;
    line_.append(part.substr(0, std::min(part.size(), room)));
  }
}

void LineSplitter::Finish(const LineHandler& onLine) {
  if (atStart_) {
    atStart_ = false;
    std::string probe;
    probe.swap(bomProbe_);
    if (probe != kBom && !probe.empty()) Feed(probe, onLine);
  }
  if (!line_.empty() || truncated_) Emit(onLine);
}

void LineSplitter::Emit(const LineHandler& onLine) {
  std::string line;
  line.swap(line_);
  if (truncated_) TrimIncompleteTail(line);
  if (!text::IsValidUtf8(line)) line = text::ReplaceInvalidUtf8(line);
  if (truncated_) line += kLineTruncatedMarker;
  truncated_ = false;
  onLine(std::move(line));
}

}  // namespace wf
