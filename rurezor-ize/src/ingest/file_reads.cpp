#include "ingest/file_reads.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>
#include <vector>

#include "daemon/unique_fd.hpp"
#include "engine/session_reads.hpp"
#include "platform/text/utf8.hpp"
#include "schema/csv_pieces.hpp"

namespace rurezor::ingest {
namespace {

using errors::ErrorCode;

std::string errno_text(int err) {
  return std::system_category().message(err);
}

constexpr std::string_view kInvalidUtf8 = "stream did not contain valid UTF-8";

std::unexpected<ReadFault> io_fault(int err) {
  return std::unexpected(ReadFault::io(errno_text(err)));
}

// A compressed file is refused by what its first bytes say, before its bytes
// are taken for text: the fault names the compression.
std::expected<void, ReadFault> refuse_compressed(std::string_view head) {
  if (auto name = compression_of(head))
    return std::unexpected(ReadFault{ReadFaultKind::Compressed,
                                     fmt::format("compressed with {}", *name), std::string(*name)});
  return {};
}

// Opens a file for reading without ever blocking on it: a FIFO or device is
// refused after the open by its type, so no reader can hang on one.
std::expected<daemon::UniqueFd, ReadFault> open_regular(const std::filesystem::path& path,
                                                        struct stat& st, std::string_view shown) {
  daemon::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) return io_fault(errno);
  if (::fstat(fd.get(), &st) != 0) return io_fault(errno);
  if (S_ISDIR(st.st_mode)) return io_fault(EISDIR);
  if (!S_ISREG(st.st_mode))
    return std::unexpected(ReadFault{ReadFaultKind::NotRegular, "not a regular file", {}});
  // The engine's rule on private files, on the descriptor that is read.
  if (auto judged = engine::judge_session_read(fd.get(), shown); !judged)
    return std::unexpected(ReadFault{ReadFaultKind::Private, std::move(judged).error(), {}});
  // Back to blocking reads for the regular file.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  return fd;
}

// Reads exactly `count` bytes (fewer only at the end of the file).
std::expected<std::size_t, ReadFault> read_up_to(int fd, char* out, std::size_t count) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::read(fd, out + got, count - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fault(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Reads up to `count` bytes at `offset` with pread, so that several threads
// can read one descriptor at once.
std::expected<std::size_t, ReadFault> pread_up_to(int fd, char* out, std::size_t count,
                                                  std::uint64_t offset) {
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out + got, count - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return io_fault(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// Up to `count` bytes from the file's first byte into `out`, a large head in
// pieces read by threads at once: the copy and the first touch of each page
// of a 64 MiB sample took as long as the inference's own reading. The bytes
// kept end where the first piece came up short (the file ended there), and
// the descriptor's offset is left after them, as one read would leave it.
std::expected<std::size_t, ReadFault> read_head_at_once(int fd, char* out, std::size_t count) {
  const std::size_t pieces = schema::csv_piece_count(count);
  const std::size_t step = (count + pieces - 1) / pieces;
  std::vector<std::expected<std::size_t, ReadFault>> got(pieces, std::size_t{0});
  const auto read = [&](std::size_t k) {
    const std::size_t from = std::min(count, k * step);
    got[k] = pread_up_to(fd, out + from, std::min(step, count - from), from);
  };
  {
    std::vector<std::jthread> threads;
    threads.reserve(pieces - 1);
    for (std::size_t k = 1; k < pieces; ++k) {
      try {
        threads.emplace_back(read, k);
      } catch (const std::system_error&) {
        read(k);  // no thread to be had: read it here
      }
    }
    read(0);
  }
  std::size_t total = 0;
  for (std::size_t k = 0; k < pieces; ++k) {
    if (!got[k]) return std::unexpected(std::move(got[k]).error());
    total += *got[k];
    if (*got[k] < std::min(step, count - std::min(count, k * step))) break;
  }
  if (::lseek(fd, static_cast<off_t>(total), SEEK_SET) < 0) return io_fault(errno);
  return total;
}

// The file's head, read into a text of `count` bytes without first filling
// it, cut to what was read.
std::expected<std::string, ReadFault> head_text(int fd, std::size_t count) {
  std::string text;
  std::optional<ReadFault> fault;
  text.resize_and_overwrite(count, [&](char* data, std::size_t) -> std::size_t {
    auto got = read_head_at_once(fd, data, count);
    if (got) return *got;
    fault = std::move(got).error();
    return 0;
  });
  if (fault) return std::unexpected(std::move(*fault));
  return text;
}

// The length of the longest prefix that is well-formed UTF-8.
std::size_t valid_utf8_prefix(std::string_view s) noexcept {
  std::size_t i = 0;
  const std::size_t n = s.size();
  while (i < n) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word = 0;
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      return i;
    }
    if (i + len > n) return i;
    const auto b1 = static_cast<unsigned char>(s[i + 1]);
    if (b1 < lo || b1 > hi) return i;
    for (std::size_t k = 2; k < len; ++k) {
      const auto bk = static_cast<unsigned char>(s[i + k]);
      if (bk < 0x80 || bk > 0xBF) return i;
    }
    i += len;
  }
  return n;
}

// The fault of the first byte that is not UTF-8: at `offset` of the file, on
// `line` (from 1).
std::unexpected<ReadFault> invalid_utf8_fault(unsigned char byte, std::uint64_t line,
                                              std::uint64_t offset) {
  std::string where = fmt::format("byte 0x{:02X} at line {}, byte offset {}", byte, line, offset);
  std::string text = fmt::format("{}: {}", kInvalidUtf8, where);
  return std::unexpected(ReadFault{ReadFaultKind::NotUtf8, std::move(text), std::move(where)});
}

// The same for a text read whole from the file's first byte.
std::unexpected<ReadFault> invalid_utf8_fault_in(std::string_view text, std::size_t offset) {
  const auto before = text.substr(0, offset);
  const auto lines = static_cast<std::uint64_t>(std::count(before.begin(), before.end(), '\n'));
  return invalid_utf8_fault(static_cast<unsigned char>(text[offset]), lines + 1, offset);
}

// The line of `offset` in the open file, counted by reading it again from
// its first byte (only on the way to an error).
std::uint64_t line_at(int fd, std::uint64_t offset) {
  std::uint64_t lines = 1;
  char buffer[65536];
  for (std::uint64_t at = 0; at < offset;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buffer, offset - at));
    const ssize_t n = ::pread(fd, buffer, want, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    lines += static_cast<std::uint64_t>(std::count(buffer, buffer + n, '\n'));
    at += static_cast<std::uint64_t>(n);
  }
  return lines;
}

// Keeps everything up to and including the last line feed among the first
// `length` bytes, or all of them when there is none.
std::size_t cut_after_last_lf(std::string_view s, std::size_t length) noexcept {
  const auto lf = s.substr(0, length).rfind('\n');
  return lf == std::string_view::npos ? length : lf + 1;
}

}  // namespace

std::expected<OpenedFile, ReadFault> OpenedFile::open(const std::filesystem::path& path,
                                                      std::string_view shown) {
  struct stat st {};
  auto fd = open_regular(path, st, shown);
  if (!fd) return std::unexpected(std::move(fd).error());
  return OpenedFile(std::move(*fd), static_cast<std::uint64_t>(st.st_size));
}

std::expected<std::string, ReadFault> read_file_head(const OpenedFile& file, std::size_t limit) {
  // From the first byte, wherever an earlier read of the descriptor left it.
  if (::lseek(file.fd(), 0, SEEK_SET) != 0) return io_fault(errno);
  const int fd = file.fd();
  const std::uint64_t size = file.size();
  if (size <= limit) {
    auto read = head_text(fd, static_cast<std::size_t>(size));
    if (!read) return std::unexpected(std::move(read).error());
    std::string text = std::move(*read);
    if (auto plain = refuse_compressed(text); !plain) return std::unexpected(plain.error());
    if (const auto valid = valid_utf8_prefix(text); valid != text.size())
      return invalid_utf8_fault_in(text, valid);
    return text;
  }
  auto read = head_text(fd, limit);
  if (!read) return std::unexpected(std::move(read).error());
  std::string text = std::move(*read);
  if (text.size() < limit) return std::unexpected(ReadFault::io("failed to fill whole buffer"));
  if (auto plain = refuse_compressed(text); !plain) return std::unexpected(plain.error());
  std::size_t keep = cut_after_last_lf(text, text.size());
  const std::size_t valid = valid_utf8_prefix(std::string_view(text).substr(0, keep));
  if (valid < keep) keep = cut_after_last_lf(text, valid);
  text.resize(keep);
  return text;
}

std::expected<std::string, ReadFault> read_text_file(const std::filesystem::path& path,
                                                     std::string_view shown) {
  struct stat st {};
  auto fd = open_regular(path, st, shown.empty() ? std::string_view(path.native()) : shown);
  if (!fd) return std::unexpected(std::move(fd).error());
  std::string text;
  text.resize(static_cast<std::size_t>(st.st_size));
  auto got = read_up_to(fd->get(), text.data(), text.size());
  if (!got) return std::unexpected(std::move(got).error());
  text.resize(*got);
  // A file that grew since it was sized is read to its end.
  char more[65536];
  for (;;) {
    auto extra = read_up_to(fd->get(), more, sizeof more);
    if (!extra) return std::unexpected(std::move(extra).error());
    if (*extra == 0) break;
    text.append(more, *extra);
  }
  if (auto plain = refuse_compressed(text); !plain) return std::unexpected(plain.error());
  if (const auto valid = valid_utf8_prefix(text); valid != text.size())
    return invalid_utf8_fault_in(text, valid);
  return text;
}

std::expected<TextFileWindow, ReadFault> TextFileWindow::open(const std::filesystem::path& path,
                                                              std::string_view shown) {
  struct stat st {};
  auto fd = open_regular(path, st, shown.empty() ? std::string_view(path.native()) : shown);
  if (!fd) return std::unexpected(std::move(fd).error());
  return TextFileWindow(std::move(*fd));
}

std::expected<void, ReadFault> TextFileWindow::fill(std::size_t more) {
  const std::size_t kept = buffer_.size();
  std::optional<ReadFault> error;
  // No zeroing of bytes that the read overwrites at once.
  buffer_.resize_and_overwrite(kept + more, [&](char* p, std::size_t n) {
    std::size_t got = kept;
    while (!at_end_ && got < n) {
      std::size_t want = n - got;
      if (end_) want = static_cast<std::size_t>(std::min<std::uint64_t>(want, *end_ - position_));
      auto r = read_up_to(fd_.get(), p + got, want);
      if (!r) {
        error = std::move(r).error();
        break;
      }
      if (*r < want || (end_ && position_ + *r >= *end_)) at_end_ = true;
      got += *r;
      position_ += *r;
    }
    return got;
  });
  if (error) return std::unexpected(std::move(*error));
  // The file's first bytes are still the buffer's first bytes until the
  // first consume; enough of them to tell a compression by.
  if (!head_checked_ && (at_end_ || buffer_.size() >= kCompressionMagicBytes)) {
    head_checked_ = true;
    if (auto plain = refuse_compressed(buffer_); !plain) return plain;
  }
  return {};
}

std::size_t TextFileWindow::whole_characters() const noexcept {
  std::size_t n = buffer_.size();
  if (at_end_) return n;
  // Up to three continuation bytes, then the byte that leads them.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(buffer_[n - 1]) & 0xC0) == 0x80;
       ++k)
    --n;
  if (n > 0 && static_cast<unsigned char>(buffer_[n - 1]) >= 0xC0) --n;
  return n;
}

std::expected<void, ReadFault> TextFileWindow::consume(std::size_t n) {
  n = std::min(n, buffer_.size());
  if (!head_checked_ && n > 0) {
    head_checked_ = true;
    if (auto plain = refuse_compressed(buffer_); !plain) return plain;
  }
  const std::string_view head(buffer_.data(), n);
  if (const auto valid = valid_utf8_prefix(head); valid != n) {
    const std::uint64_t offset = position_ - buffer_.size() + valid;
    return invalid_utf8_fault(static_cast<unsigned char>(head[valid]), line_at(fd_.get(), offset),
                              offset);
  }
  buffer_.erase(0, n);
  return {};
}

std::expected<void, ReadFault> TextFileWindow::drain(std::size_t window) {
  for (;;) {
    if (auto r = fill(window); !r) return r;
    // The last character may go on in the next window: it is kept back.
    if (auto r = consume(whole_characters()); !r) return r;
    if (at_end_) return {};
  }
}

std::expected<void, ReadFault> TextFileWindow::rewind() {
  if (::lseek(fd_.get(), static_cast<off_t>(begin_), SEEK_SET) != static_cast<off_t>(begin_))
    return std::unexpected(ReadFault::io(std::strerror(errno)));
  buffer_.clear();
  at_end_ = end_ && *end_ <= begin_;
  position_ = begin_;
  return {};
}

std::expected<void, ReadFault> TextFileWindow::narrow(std::uint64_t begin, std::uint64_t end) {
  begin_ = begin;
  end_ = std::max(begin, end);
  head_checked_ = true;
  return rewind();
}

McpError file_not_found(std::string_view path) {
  return McpError::make(ErrorCode::FileNotFound, fmt::format("File not found: {}", path));
}

std::optional<std::string_view> compression_of(std::string_view head) noexcept {
  const auto starts = [&](std::string_view magic) { return head.starts_with(magic); };
  using namespace std::string_view_literals;
  if (starts("\x1F\x8B"sv)) return "gzip";
  if (starts("\x28\xB5\x2F\xFD"sv)) return "zstd";
  if (starts("\xFD"
             "7zXZ\x00"sv))
    return "xz";
  if (starts("PK\x03\x04"sv) || starts("PK\x05\x06"sv)) return "zip";
  // "BZh", a block size digit, then the magic of a block or of the end.
  if (head.size() >= 10 && starts("BZh"sv) && head[3] >= '1' && head[3] <= '9' &&
      (head.substr(4, 6) == "\x31\x41\x59\x26\x53\x59"sv ||
       head.substr(4, 6) == "\x17\x72\x45\x38\x50\x90"sv))
    return "bzip2";
  return std::nullopt;
}

namespace {

McpError compressed_file_error(std::string_view name, std::string_view path) {
  const std::string_view tool = name == "gzip"    ? "gunzip -k"
                                : name == "zstd"  ? "zstd -d"
                                : name == "bzip2" ? "bunzip2 -k"
                                : name == "xz"    ? "unxz -k"
                                                  : "unzip";
  const std::string shown = path.empty() ? std::string("The file") : fmt::format("'{}'", path);
  return McpError::make(ErrorCode::InvalidArgument,
                        fmt::format("{} is {}-compressed; CSV and JSON files are read as "
                                    "uncompressed text",
                                    shown, name))
      .with_suggestion(fmt::format(
          "Decompress it first (for example `{} <file>`) and load the uncompressed file", tool));
}

McpError not_utf8_error(std::string_view where, std::string_view path) {
  const std::string shown = path.empty() ? std::string("The file") : fmt::format("'{}'", path);
  return McpError::make(ErrorCode::InvalidArgument,
                        where.empty() ? fmt::format("{} is not UTF-8 text", shown)
                                      : fmt::format("{} is not UTF-8 text: the first byte that is "
                                                    "not valid UTF-8 is {}",
                                                    shown, where))
      .with_suggestion(
          "CSV and JSON files are read as UTF-8. Convert the file first, for example "
          "`iconv -f LATIN1 -t UTF-8 <file> > <file>.utf8` (name its encoding after -f: LATIN1, "
          "CP1252, UTF-16, …), and load the converted file");
}

}  // namespace

McpError cannot_read_file(const ReadFault& fault) {
  switch (fault.kind) {
    case ReadFaultKind::Private:
      return engine::session_read_error(fault.text);
    case ReadFaultKind::Compressed:
      return compressed_file_error(fault.detail, {});
    case ReadFaultKind::NotUtf8:
      return not_utf8_error(fault.detail, {});
    case ReadFaultKind::Io:
    case ReadFaultKind::NotRegular:
      break;
  }
  return cannot_read_file(fault.text);
}

McpError cannot_read_file(std::string_view io_error) {
  return McpError::make(ErrorCode::FileNotFound, fmt::format("Cannot read file: {}", io_error));
}

McpError cannot_read_named_file(std::string_view path, const ReadFault& fault) {
  switch (fault.kind) {
    case ReadFaultKind::Compressed:
      return compressed_file_error(fault.detail, path);
    case ReadFaultKind::NotUtf8:
      return not_utf8_error(fault.detail, path);
    case ReadFaultKind::Io:
    case ReadFaultKind::NotRegular:
    case ReadFaultKind::Private:
      break;
  }
  return McpError::make(ErrorCode::FileNotFound,
                        fmt::format("Cannot read file '{}': {}", path, fault.text));
}

}  // namespace rurezor::ingest
