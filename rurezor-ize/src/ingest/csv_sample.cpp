#include "ingest/csv_sample.hpp"

#include <algorithm>

#include "platform/text/utf8.hpp"
#include "schema/csv_pieces.hpp"
#include "schema/csv_reader.hpp"
#include "schema/overrides.hpp"
#include "schema/widening.hpp"

namespace rurezor::ingest {
namespace {

// The empty text and every letter case of the null words.
std::vector<std::string> plain_null_texts() {
  std::vector<std::string> out{""};
  for (std::string_view word : {std::string_view("NA"), std::string_view("NULL")}) {
    const std::size_t n = word.size();
    for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
      std::string spelled(word);
      for (std::size_t i = 0; i < n; ++i)
        if ((mask >> i) & 1U) spelled[i] = static_cast<char>(spelled[i] - 'A' + 'a');
      out.push_back(std::move(spelled));
    }
  }
  return out;
}

// Adds to `found` the padded null words among `fields` that it lacks, in
// the order met, while it holds fewer than the bound.
void add_padded_null_texts(const std::vector<std::string_view>& fields,
                           std::vector<std::string>& found) {
  for (const auto cell : fields) {
    if (found.size() >= kMaxPaddedNullTexts) return;
    if (cell.empty() || cell.size() > 64) continue;
    const auto trimmed = platform::utf8::trim_white_space(cell);
    if (trimmed.size() == cell.size() || !schema::is_null_word(trimmed)) continue;
    if (std::find(found.begin(), found.end(), cell) == found.end()) found.emplace_back(cell);
  }
}

// The padded null words of the records after the header, read from the
// start; the reading ends at a record of another width.
std::vector<std::string> padded_null_texts_from_start(std::string_view text, char delimiter) {
  std::vector<std::string> found;
  schema::CsvReader reader(text, delimiter);
  if (reader.next() != schema::CsvReader::Step::Record) return found;  // the header
  while (found.size() < kMaxPaddedNullTexts && reader.next() == schema::CsvReader::Step::Record)
    add_padded_null_texts(reader.fields(), found);
  return found;
}

// The first ones each piece met, joined in the pieces' order: the ones a
// reading from the start would have kept.
std::vector<std::string> joined_padded_null_texts(
    const std::vector<std::vector<std::string>>& seen) {
  std::vector<std::string> found;
  for (const auto& piece : seen) {
    for (const auto& t : piece) {
      if (found.size() >= kMaxPaddedNullTexts) return found;
      if (std::find(found.begin(), found.end(), t) == found.end()) found.push_back(t);
    }
  }
  return found;
}

// What one reading of the sample gathers: the integer columns' statistics
// and the padded null words, each piece its own.
struct Gathered {
  schema::NumericWidening widening;
  std::vector<std::string> padded;
};

// Both gathered from the text in pieces at once; false where the pieces
// cannot tell (a record of another width, no header): the caller then reads
// from the start, for the fault's place.
bool gather_in_pieces(std::string_view text, char delimiter, std::size_t pieces, bool widens,
                      Gathered& into) {
  if (pieces <= 1) return false;
  std::vector<Gathered> seen(pieces, into);
  const schema::CsvPieceVisitor visitor{
      [&](std::size_t piece) {
        seen[piece].widening.clear();
        seen[piece].padded.clear();
      },
      [&](std::size_t piece, const std::vector<std::string_view>& fields) {
        if (widens) seen[piece].widening.observe(fields);
        add_padded_null_texts(fields, seen[piece].padded);
      }};
  if (!schema::read_csv_pieces(text, delimiter, pieces, visitor)) return false;
  std::vector<std::vector<std::string>> padded;
  padded.reserve(pieces);
  for (auto& piece : seen) {
    into.widening.merge(piece.widening);
    padded.push_back(std::move(piece.padded));
  }
  into.padded = joined_padded_null_texts(padded);
  return true;
}

std::size_t pieces_for(std::string_view text, std::size_t pieces) {
  return pieces == 0 ? schema::csv_piece_count(text.size()) : pieces;
}

}  // namespace

std::vector<std::string> csv_null_texts(std::string_view text, char delimiter, std::size_t pieces) {
  // Every letter case of the null words, then the spellings with blanks
  // around them that the text holds (a bounded number of them).
  std::vector<std::string> out = plain_null_texts();
  Gathered gathered{schema::NumericWidening(Columns{}), {}};
  if (!gather_in_pieces(text, delimiter, pieces_for(text, pieces), false, gathered))
    gathered.padded = padded_null_texts_from_start(text, delimiter);
  for (auto& t : gathered.padded) out.push_back(std::move(t));
  return out;
}

Expected<CsvSample> read_csv_sample(std::string_view text, const LoadRequest& request,
                                    char delimiter, std::size_t pieces) {
  auto columns = schema::infer_csv_schema(text, delimiter);
  if (!columns) return std::unexpected(std::move(columns).error());
  Gathered gathered{schema::NumericWidening(*columns), {}};
  const bool widens = !gathered.widening.empty();
  if (!gather_in_pieces(text, delimiter, pieces_for(text, pieces), widens, gathered)) {
    // A text without integer columns is not judged by its widths here.
    if (widens)
      if (auto read = gathered.widening.observe_from_start(text, delimiter); !read)
        return std::unexpected(std::move(read).error());
    gathered.padded = padded_null_texts_from_start(text, delimiter);
  }
  gathered.widening.apply(*columns);
  if (request.schema) {
    auto overridden = schema::apply_schema_overrides(std::move(*columns), *request.schema);
    if (!overridden) return std::unexpected(std::move(overridden).error());
    columns = std::move(overridden);
  }
  if (auto ok = check_names(request, *columns); !ok) return std::unexpected(std::move(ok).error());
  CsvSample sample{std::move(*columns), plain_null_texts()};
  for (auto& t : gathered.padded) sample.null_texts.push_back(std::move(t));
  return sample;
}

}  // namespace rurezor::ingest
