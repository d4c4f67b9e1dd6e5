/*
 * Splits delimited text into records of fields, one record per call of next, without copying a
 * field unless its quoting forces a rewrite. The position, line and record count carry over from
 * call to call, and a reader built from a CsvResume takes them up where another stopped. next
 * hands a field that opens with a quote to read_quoted, which moves the shared index to the
 * field's end.
 */
#include "schema/csv_reader.hpp"

#include <fmt/format.h>

namespace rurezor::schema {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

std::string_view without_byte_order_mark(std::string_view text) noexcept {
  return text.starts_with(kByteOrderMark) ? text.substr(kByteOrderMark.size()) : text;
}

std::size_t byte_order_mark_length(std::string_view text) noexcept {
  return text.size() - without_byte_order_mark(text).size();
}

// Only the first line counts: "a\tb" gives a tab, while "a\tb,c" and a single column give a comma.
char csv_delimiter(std::string_view head, bool tab_by_name) noexcept {
  if (tab_by_name) return '\t';
  head = without_byte_order_mark(head);
  const auto line = head.substr(0, head.find_first_of("\r\n"));
  return line.find('\t') != std::string_view::npos && line.find(',') == std::string_view::npos
             ? '\t'
             : ',';
}

CsvReader::CsvReader(std::string_view text, char delimiter) noexcept
    : text_(text), pos_(byte_order_mark_length(text)), delimiter_(delimiter) {}

// Three mark bytes later in the input are data, so they are skipped only at the very start. With
// records above 0 the given width is enforced from the first record read here.
CsvReader::CsvReader(std::string_view text, const CsvResume& from, char delimiter) noexcept
    : text_(text),
      pos_(from.byte == 0 && from.records == 0 ? byte_order_mark_length(text) : 0),
      line_(from.line),
      records_(from.records),
      width_(from.width),
      byte_base_(from.byte),
      delimiter_(delimiter) {}

std::string CsvFault::message() const {
  return fmt::format(
      "CSV error: record {} (line: {}, byte: {}): found record with {} fields, but the previous "
      "record has {} fields",
      record, line, byte, fields, expected);
}

void CsvReader::read_quoted(std::size_t& i) {
  // `i` is on the opening quote. A field without doubled quotes and without
  // text after its closing quote stays a view into the text.
  const std::size_t begin = i + 1;
  std::size_t j = begin;
  std::string* rewritten = nullptr;
  std::size_t copied_from = begin;
  // Takes a pooled string on first need. The pool is a deque, so growing it leaves earlier fields'
  // views valid.
  auto buffer = [&]() -> std::string& {
    if (rewritten == nullptr) {
      if (unquoted_used_ == unquoted_.size()) unquoted_.emplace_back();
      rewritten = &unquoted_[unquoted_used_++];
      rewritten->clear();
    }
    return *rewritten;
  };
  while (j < text_.size()) {
    const char c = text_[j];
    if (c == '"') {
      if (j + 1 < text_.size() && text_[j + 1] == '"') {
        // Copies up to and including the first quote of the pair and skips the second: "a""b" adds
        // a" here and b at the end, giving a"b.
        buffer().append(text_.substr(copied_from, j + 1 - copied_from));
        j += 2;
        copied_from = j;
        continue;
      }
      break;
    }
    if (c == '\n') {
      ++line_;
    } else if (c == '\r') {
      // A CR followed by LF is not counted here, since the LF counts the line on the next turn.
      if (j + 1 >= text_.size() || text_[j + 1] != '\n') ++line_;
    }
    ++j;
  }
  // An unclosed quote takes the rest of the text as its field.
  const std::size_t quote_end = j;  // closing quote, or the end of the text
  if (j < text_.size()) ++j;
  // Text between the closing quote and the field's end belongs to the field.
  std::size_t k = j;
  while (k < text_.size() && !ends_field(text_[k], delimiter_)) ++k;
  if (rewritten == nullptr && k == j) {
    fields_.push_back(text_.substr(begin, quote_end - begin));
  } else {
    auto& out = buffer();
    out.append(text_.substr(copied_from, quote_end - copied_from));
    out.append(text_.substr(j, k - j));
    fields_.emplace_back(out);
  }
  i = k;
}

CsvReader::Step CsvReader::next() {
  fields_.clear();
  // Hands the pooled strings out again, which is why views from the previous record end with this
  // call.
  unquoted_used_ = 0;
  std::size_t i = pos_;
  const std::size_t n = text_.size();
  while (i < n && (text_[i] == '\n' || text_[i] == '\r')) {
    if (text_[i] == '\r' && i + 1 < n && text_[i + 1] == '\n') ++i;
    ++i;
    ++line_;
  }
  if (i >= n) {
    pos_ = n;
    return Step::End;
  }
  const std::uint64_t start_line = line_;
  const std::size_t start_byte = i;
  for (;;) {
    if (i < n && text_[i] == '"') {
      read_quoted(i);
    } else {
      // A quote that is not the field's first character is ordinary text here.
      const std::size_t begin = i;
      while (i < n && !ends_field(text_[i], delimiter_)) ++i;
      fields_.push_back(text_.substr(begin, i - begin));
    }
    if (i >= n) break;
    const char c = text_[i];
    if (c == delimiter_) {
      // The loop goes round even at the end of the text, so "a," yields two fields, the second
      // empty.
      ++i;
      continue;
    }
    if (c == '\r' && i + 1 < n && text_[i + 1] == '\n') ++i;
    ++i;
    ++line_;
    break;
  }
  pos_ = i;
  ++records_;
  if (records_ == 1) {
    width_ = fields_.size();
  } else if (fields_.size() != width_) {
    fault_ = CsvFault{records_ - 1, start_line, byte_base_ + start_byte, fields_.size(), width_};
    return Step::Fault;
  }
  return Step::Record;
}

}  // namespace rurezor::schema
