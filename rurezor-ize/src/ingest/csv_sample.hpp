// What a CSV load learns from its sample before the engine reads the file:
// the columns (inferred from the first records, widened over the whole
// sample, overridden) and the cell texts read as NULL. The sample is read
// once for both, in pieces on several threads when it is large.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ingest/request.hpp"

namespace rurezor::ingest {

/// Padded spellings of the null words (" NA", "null ") read as NULL beside
/// the plain ones, at most.
inline constexpr std::size_t kMaxPaddedNullTexts = 64;

/// The cell texts a CSV load reads as NULL, so that it agrees with the
/// inference's null cells: the empty text, NA and NULL in every letter case,
/// and each spelling of them with white space around that `text` holds. The
/// text is read in `pieces` pieces at once (0: as many as its size is
/// worth); the answer is the same for any number.
[[nodiscard]] std::vector<std::string> csv_null_texts(std::string_view text, char delimiter = ',',
                                                      std::size_t pieces = 0);

struct CsvSample {
  Columns columns;
  std::vector<std::string> null_texts;
};

/// The columns of a CSV text as the loaders create them (inferred, widened
/// over the whole text, overridden, their names checked) and its null texts
/// as `csv_null_texts` gives them, from one reading of the text in `pieces`
/// pieces (0: as many as its size is worth).
[[nodiscard]] Expected<CsvSample> read_csv_sample(std::string_view text, const LoadRequest& request,
                                                  char delimiter = ',', std::size_t pieces = 0);

}  // namespace rurezor::ingest
