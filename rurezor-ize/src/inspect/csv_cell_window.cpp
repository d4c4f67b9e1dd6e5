#include "inspect/csv_cell_window.hpp"

#include <algorithm>

#include "schema/csv_reader.hpp"

namespace rurezor::inspect {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

bool continuation_byte(char c) noexcept {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The bytes of `text` before its last character, which may go on in the
// next read.
std::size_t whole_characters(std::string_view text) noexcept {
  std::size_t n = text.size();
  for (int k = 0; k < 3 && n > 0 && continuation_byte(text[n - 1]); ++k) --n;
  if (n > 0 && static_cast<unsigned char>(text[n - 1]) >= 0xC0) --n;
  return n;
}

}  // namespace

std::expected<CsvCellWindow, ingest::ReadFault> CsvCellWindow::open(
    const std::filesystem::path& path, std::size_t cell_bytes) {
  auto raw = ingest::TextFileWindow::open(path);
  if (!raw) return std::unexpected(std::move(raw).error());
  return CsvCellWindow(std::move(*raw), std::max<std::size_t>(cell_bytes, 1));
}

std::expected<void, ingest::ReadFault> CsvCellWindow::fill(std::size_t more) {
  more = std::max<std::size_t>(more, 1);
  // Cells are followed byte by byte only once the text held, which starts
  // where a record does, is past the bound (a record read on from window to
  // window); until then reading it costs a copy.
  if (!following_ && held_.size() > cell_bytes_) {
    std::string text;
    text.reserve(held_.size() + more);
    held_.swap(text);
    state_ = State::FieldStart;
    field_bytes_ = 0;
    last_ = '\0';
    following_ = true;
    take(text);
  }
  const std::size_t target = held_.size() + more;
  while (!at_end_ && held_.size() < target) {
    if (auto r = raw_.fill(more); !r) return r;
    const std::string_view t = raw_.text();
    const std::size_t n = raw_.at_end() ? t.size() : whole_characters(t);
    if (following_) {
      take(t.substr(0, n));
    } else {
      held_.append(t.substr(0, n));
    }
    if (auto r = raw_.consume(n); !r) return r;
    if (raw_.at_end()) {
      if (cutting_) end_cut();
      at_end_ = true;
    }
  }
  return {};
}

void CsvCellWindow::consume(std::size_t n) {
  n = std::min(n, held_.size());
  held_.erase(0, n);
  consumed_ += n;
  // No cut cell is held any more (it would hold more than the bound): the
  // text held starts a record, and following it can start afresh there.
  if (following_ && !cutting_ && held_.size() <= cell_bytes_) following_ = false;
  while (!cuts_.empty() && cuts_.front().at <= consumed_) {
    before_ = cuts_.front();
    cuts_.pop_front();
  }
}

std::expected<void, ingest::ReadFault> CsvCellWindow::drain(std::size_t window) {
  consume(held_.size());
  return raw_.drain(window);
}

CsvCellWindow::Position CsvCellWindow::file_position(std::uint64_t byte,
                                                     std::uint64_t line) const noexcept {
  Cut sums = before_;
  for (const auto& cut : cuts_) {
    if (cut.at > byte) break;
    sums = cut;
  }
  return {static_cast<std::uint64_t>(static_cast<std::int64_t>(byte) + sums.bytes),
          line + sums.lines};
}

void CsvCellWindow::end_cut() {
  if (cr_pending_) ++cut_lines_;  // a CR at the file's end
  cr_pending_ = false;
  const std::string_view closing = cut_in_quotes_ ? "\"" : "";
  held_.append(kEllipsis);
  held_.append(closing);
  const Cut last = cuts_.empty() ? before_ : cuts_.back();
  cuts_.push_back({consumed_ + held_.size(),
                   last.bytes + static_cast<std::int64_t>(cut_bytes_) -
                       static_cast<std::int64_t>(kEllipsis.size() + closing.size()),
                   last.lines + cut_lines_});
  cutting_ = false;
}

// The reader's grammar, byte by byte: a field starts after a comma or a line
// end; one that starts with a quote runs to the quote that is not doubled,
// then on to the next comma or line end; any other runs to the next comma or
// line end. The reader skips blank lines, which here are empty fields.
void CsvCellWindow::take(std::string_view raw) {
  const std::size_t n = raw.size();
  std::size_t i = 0;
  std::size_t run = 0;  // the start of the bytes not yet appended
  while (i < n) {
    if (cutting_) {
      for (; i < n; ++i) {
        const char c = raw[i];
        if (state_ == State::Quoted) {
          // Lines as the reader counts them: LF, and CR not before LF.
          if (cr_pending_ && c != '\n') ++cut_lines_;
          cr_pending_ = c == '\r';
          if (c == '"') {
            state_ = State::QuoteSeen;
          } else if (c == '\n') {
            ++cut_lines_;
          }
        } else if (schema::ends_field(c, delimiter_)) {
          break;
        } else if (state_ == State::QuoteSeen) {
          state_ = c == '"' ? State::Quoted : State::AfterQuote;
        }
        ++cut_bytes_;
      }
      run = i;
      if (i == n) break;
      end_cut();
      continue;  // the field's end is taken below
    }
    const char c = raw[i];
    // Runs that hold nothing the grammar looks at, up to the cell's limit.
    if ((state_ == State::Plain || state_ == State::Quoted || state_ == State::AfterQuote) &&
        field_bytes_ < cell_bytes_) {
      const std::size_t limit = std::min(n, i + (cell_bytes_ - field_bytes_));
      std::size_t j = i;
      if (state_ == State::Quoted) {
        while (j < limit && raw[j] != '"') ++j;
      } else {
        while (j < limit && !schema::ends_field(raw[j], delimiter_)) ++j;
      }
      if (j > i) {
        field_bytes_ += j - i;
        i = j;
        continue;
      }
    }
    bool goes_on = true;  // whether `c` belongs to the current field
    State next = state_;
    switch (state_) {
      case State::FieldStart:
        goes_on = !schema::ends_field(c, delimiter_);
        next = c == '"' ? State::Quoted : (goes_on ? State::Plain : State::FieldStart);
        break;
      case State::Plain:
      case State::AfterQuote:
        goes_on = !schema::ends_field(c, delimiter_);
        if (!goes_on) next = State::FieldStart;
        break;
      case State::Quoted:
        if (c == '"') next = State::QuoteSeen;
        break;
      case State::QuoteSeen:
        goes_on = !schema::ends_field(c, delimiter_);
        next = c == '"' ? State::Quoted : (goes_on ? State::AfterQuote : State::FieldStart);
        break;
    }
    const char before = i > 0 ? raw[i - 1] : last_;
    // A cut falls between two characters, never inside a doubled quote nor
    // between CR and LF, so that what is held reads as the file did.
    if (goes_on && field_bytes_ >= cell_bytes_ && state_ != State::QuoteSeen &&
        !continuation_byte(c) && !(state_ == State::Quoted && before == '\r')) {
      held_.append(raw.substr(run, i - run));
      cutting_ = true;
      cut_in_quotes_ = state_ == State::Quoted;
      cut_bytes_ = 0;
      cut_lines_ = 0;
      cr_pending_ = false;
      continue;
    }
    state_ = next;
    field_bytes_ = goes_on ? field_bytes_ + 1 : 0;
    ++i;
  }
  if (!cutting_) held_.append(raw.substr(run, n - run));
  if (n > 0) last_ = raw[n - 1];
}

}  // namespace rurezor::inspect
