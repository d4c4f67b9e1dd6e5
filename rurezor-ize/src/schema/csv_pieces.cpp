#include "schema/csv_pieces.hpp"

#include <algorithm>
#include <system_error>
#include <thread>

#include "schema/csv_reader.hpp"

namespace rurezor::schema {
namespace {

constexpr std::size_t kMinPieceBytes = std::size_t{4} << 20;
constexpr std::size_t kMaxPieces = 8;

bool is_line_end(char c) noexcept {
  return c == '\n' || c == '\r';
}

// From `at`, past any line ends: where the reader would start its next
// record (it skips blank lines).
std::size_t past_line_ends(std::string_view text, std::size_t at) noexcept {
  while (at < text.size() && is_line_end(text[at])) ++at;
  return at;
}

struct PieceEnd {
  std::size_t end = 0;  // where the record after the piece's last one starts
  bool whole = true;    // no record of another width met
};

// Reads the records that start in [from, stop) (through the text's end for
// the last piece); `from` is where a record starts, or is guessed to.
PieceEnd read_piece(std::string_view text, char delimiter, std::size_t width, std::size_t piece,
                    std::size_t from, std::size_t stop, bool last, const CsvPieceVisitor& visitor) {
  visitor.begin(piece);
  // Past the header: no byte-order mark is looked for.
  CsvReader reader(text.substr(from), CsvResume{1, 1, width, from}, delimiter);
  for (;;) {
    const std::size_t next = past_line_ends(text, from + reader.position());
    if (!last && next >= stop) return {next, true};
    const auto step = reader.next();
    if (step == CsvReader::Step::End) return {text.size(), true};
    if (step == CsvReader::Step::Fault) return {text.size(), false};
    visitor.record(piece, reader.fields());
  }
}

}  // namespace

std::size_t csv_piece_count(std::size_t bytes) noexcept {
  const std::size_t cores = std::max<std::size_t>(1, std::thread::hardware_concurrency());
  return std::clamp<std::size_t>(bytes / kMinPieceBytes, 1, std::min(cores, kMaxPieces));
}

bool read_csv_pieces(std::string_view text, char delimiter, std::size_t pieces,
                     const CsvPieceVisitor& visitor) {
  CsvReader header(text, delimiter);
  if (header.next() != CsvReader::Step::Record) return false;
  const std::size_t width = header.fields().size();
  const std::size_t first = past_line_ends(text, header.position());
  pieces = std::max<std::size_t>(pieces, 1);

  // Guessed starts: just past the first line end at or after each equal cut.
  std::vector<std::size_t> starts(pieces + 1, text.size());
  starts[0] = first;
  const std::size_t span = text.size() - first;
  for (std::size_t k = 1; k < pieces; ++k) {
    const std::size_t cut = std::max(first + span / pieces * k, starts[k - 1]);
    const std::size_t line_end = text.find('\n', cut);
    starts[k] = line_end == std::string_view::npos ? text.size() : past_line_ends(text, line_end);
  }

  std::vector<PieceEnd> ends(pieces);
  const auto read = [&](std::size_t k, std::size_t from) {
    ends[k] = read_piece(text, delimiter, width, k, from, starts[k + 1], k + 1 == pieces, visitor);
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(pieces - 1);
    for (std::size_t k = 1; k < pieces; ++k) {
      try {
        threads.emplace_back(read, k, starts[k]);
      } catch (const std::system_error&) {
        read(k, starts[k]);  // no thread to be had: read it here
      }
    }
    read(0, starts[0]);
  }

  // A piece whose guessed start is not where the piece before it ended began
  // inside a quoted field: it is read again from the true start.
  std::size_t expected = first;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (starts[k] != expected) read(k, expected);
    if (!ends[k].whole) return false;
    expected = ends[k].end;
  }
  return true;
}

}  // namespace rurezor::schema
