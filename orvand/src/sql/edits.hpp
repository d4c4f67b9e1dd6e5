#pragma once
// Replacements of token ranges in a statement; everything else is copied
// byte for byte.

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace orvand::sql {

class Edits {
 public:
  /// Replaces bytes [begin, end) of the source by `text` (begin == end inserts).
  void replace(std::size_t begin, std::size_t end, std::string text) {
    edits_.push_back({begin, end, std::move(text)});
  }
  [[nodiscard]] bool empty() const noexcept { return edits_.empty(); }

  /// Applies the edits; overlapping edits keep the first one recorded.
  [[nodiscard]] std::string apply(std::string_view source) const {
    auto sorted = edits_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
    std::string out;
    out.reserve(source.size() + 64);
    std::size_t pos = 0;
    for (const auto& e : sorted) {
      if (e.begin < pos) continue;
      out.append(source.substr(pos, e.begin - pos));
      out.append(e.text);
      pos = e.end;
    }
    out.append(source.substr(pos));
    return out;
  }

 private:
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string text;
  };
  std::vector<Edit> edits_;
};

}  // namespace orvand::sql
