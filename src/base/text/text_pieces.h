#pragma once

// A text held as pieces that follow on from each other: views into buffers that `Owner` keeps
// alive. A large text written in parts (on several threads, say) is handed on and sent as it
// lies, never joined into one more copy.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace wf {

struct TextPieces {
  std::vector<std::string_view> Pieces;
  std::shared_ptr<const void> Owner;  // what the pieces point into

  size_t Size() const {
    size_t size = 0;
    for (std::string_view piece : Pieces)
      size += piece.size();
    return size;
  }
  // The whole text in one string (for callers that need it whole).
  std::string Joined() const {
    std::string text;
    text.reserve(Size());
    for (std::string_view piece : Pieces)
      text.append(piece);
    return text;
  }
};

}  // namespace wf
