#include "platform/line_splitter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace wf {
namespace {

// Feeds `input` in pieces of `chunk` bytes (0: all at once) and collects the lines.
std::vector<std::string> Split(std::string_view input, size_t chunk, size_t cap = kMaxLineBytes) {
  LineSplitter splitter(cap);
  std::vector<std::string> lines;
  auto onLine = [&](std::string line) { lines.push_back(std::move(line)); };
  if (chunk == 0) chunk = input.size() + 1;
  for (size_t i = 0; i < input.size(); i += chunk)
    splitter.Feed(input.substr(i, chunk), onLine);
  splitter.Finish(onLine);
  return lines;
}

TEST(LineSplitterTest, SplitsTheSameWhateverTheReadSizes) {
  struct Case {
    std::string Input;
    std::vector<std::string> Lines;
  };
  const std::string marker(kLineTruncatedMarker);
  const std::vector<Case> cases = {
      {"", {}},
      {"\n", {""}},
      {"a\nb\n", {"a", "b"}},
      {"a\r\nb\rc\n\nd", {"a", "b", "c", "", "d"}},
      {"a\r\r\nb", {"a", "", "b"}},
      {"\r\n\r\n", {"", ""}},
      {"\xEF\xBB\xBFhead\n", {"head"}},
      {"\xEF\xBB\xBF", {}},
      {"\xEF\xBBx\n", {"\xEF\xBF\xBDx"}},      // a broken byte-order mark is just bad UTF-8
      {"x\xEF\xBB\xBF\n", {"x\xEF\xBB\xBF"}},  // a mark later in the stream is kept
      {"bad \xC3\x28 end", {"bad \xEF\xBF\xBD( end"}},
      {"caf\xC3\xA9\n", {"caf\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {0, 1, 2, 3}) {
      EXPECT_EQ(Split(c.Input, chunk), c.Lines) << "input \"" << c.Input << "\" chunk " << chunk;
    }
  }
}

TEST(LineSplitterTest, CapsLongLinesWithoutSplittingACodePoint) {
  const std::string marker(kLineTruncatedMarker);
  for (size_t chunk : {0, 1, 7}) {
    EXPECT_EQ(Split("abcdefgh\nok\n", chunk, 4), (std::vector<std::string>{"abcd" + marker, "ok"}));
    // "é" is two bytes; a cap of 4 would cut the second "é" in half, so it is dropped whole.
    EXPECT_EQ(Split("a\xC3\xA9\xC3\xA9z", chunk, 4),
              std::vector<std::string>{"a\xC3\xA9" + marker});
    EXPECT_EQ(Split("abcd\n", chunk, 4), std::vector<std::string>{"abcd"});
  }
}

}  // namespace
}  // namespace wf
