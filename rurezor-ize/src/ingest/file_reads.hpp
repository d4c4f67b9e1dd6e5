// The system's own reads of a file to load: opened without blocking and
// judged as a private file, read as UTF-8 text whole, by its head or through
// a window, and a reader's faults as the tools' errors.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/unique_fd.hpp"
#include "errors/mcp_error.hpp"
#include "ingest/read_fault.hpp"

namespace rurezor::ingest {

using errors::McpError;

/// A regular file opened for the system's own reads (the open never blocks
/// on it) and judged by the engine's rule on private files, the refusal
/// naming it `shown`; its size as the open file has it.
class OpenedFile {
 public:
  [[nodiscard]] static std::expected<OpenedFile, ReadFault> open(const std::filesystem::path& path,
                                                                 std::string_view shown);
  [[nodiscard]] int fd() const noexcept { return fd_.get(); }
  [[nodiscard]] std::uint64_t size() const noexcept { return size_; }

 private:
  OpenedFile(daemon::UniqueFd fd, std::uint64_t size) noexcept : fd_(std::move(fd)), size_(size) {}
  daemon::UniqueFd fd_;
  std::uint64_t size_ = 0;
};

/// The inference text of an open file, read from its first byte: all of it
/// up to `limit` bytes (refused when not UTF-8), else its first `limit` bytes
/// cut after the last line feed before any invalid UTF-8.
[[nodiscard]] std::expected<std::string, ReadFault> read_file_head(const OpenedFile& file,
                                                                   std::size_t limit);
/// The whole file as UTF-8 text; refuses what is not a regular file. A
/// refusal names the file `shown` (the path itself when that is empty).
[[nodiscard]] std::expected<std::string, ReadFault> read_text_file(
    const std::filesystem::path& path, std::string_view shown = {});

/// A file read as UTF-8 text through one buffer that holds a window of it, so
/// that a reader of the whole text keeps only a window and the record it is
/// in, whatever the file's size. Every byte is checked as UTF-8 once, when it
/// is consumed (the fault is the same as `read_text_file`'s).
class TextFileWindow {
 public:
  /// Refuses what is not a regular file, as `read_text_file` does.
  [[nodiscard]] static std::expected<TextFileWindow, ReadFault> open(
      const std::filesystem::path& path, std::string_view shown = {});

  /// Reads on until the buffer holds `more` bytes beyond what it kept, or the
  /// file has ended.
  [[nodiscard]] std::expected<void, ReadFault> fill(std::size_t more);
  /// The bytes held: the kept ones first, then the ones read since.
  [[nodiscard]] std::string_view text() const noexcept { return buffer_; }
  /// True once a read found the end of the file: `text()` is all that is left.
  [[nodiscard]] bool at_end() const noexcept { return at_end_; }
  /// The held bytes a `consume` may take without cutting a character: all
  /// of them once the file has ended, else all but a character that the
  /// next read may go on (a byte that no character holds is left to
  /// `consume` to refuse).
  [[nodiscard]] std::size_t whole_characters() const noexcept;
  /// Checks the first `n` bytes held and drops them; `n` must not cut a
  /// character (a cut after a line end never does).
  [[nodiscard]] std::expected<void, ReadFault> consume(std::size_t n);
  /// Reads and checks the rest of the file, keeping nothing: a reader that
  /// stopped at a fault learns whether the file reads at all.
  [[nodiscard]] std::expected<void, ReadFault> drain(std::size_t window);
  /// Back to the first byte of the same open file, nothing held: a second
  /// pass reads what the first one judged.
  [[nodiscard]] std::expected<void, ReadFault> rewind();
  /// From now on the window is the bytes [begin, end) of the file, read from
  /// `begin` (and from there again by `rewind`), nothing held: a part of a
  /// file whose whole was judged already (its head is not looked at for a
  /// compression).
  [[nodiscard]] std::expected<void, ReadFault> narrow(std::uint64_t begin, std::uint64_t end);

 private:
  explicit TextFileWindow(daemon::UniqueFd fd) noexcept : fd_(std::move(fd)) {}

  daemon::UniqueFd fd_;
  std::string buffer_;
  bool at_end_ = false;
  bool head_checked_ = false;         // the first bytes were looked at for a compression
  std::uint64_t begin_ = 0;           // where a pass starts
  std::optional<std::uint64_t> end_;  // where a narrowed window ends
  std::uint64_t position_ = 0;        // the offset of the next read
};

/// The bytes that tell every compression `compression_of` knows.
inline constexpr std::size_t kCompressionMagicBytes = 10;
/// "gzip", "zstd", "bzip2", "xz" or "zip" when a file's first bytes are that
/// compression's magic; none for anything else.
[[nodiscard]] std::optional<std::string_view> compression_of(std::string_view head) noexcept;

/// "File not found: {}" (FILE_NOT_FOUND).
[[nodiscard]] McpError file_not_found(std::string_view path);
/// A reader's fault as the tools' error, by its kind: a compressed file and
/// text that is not UTF-8 are INVALID_ARGUMENT naming the compression (and
/// how to undo it) or where the first invalid byte is (and how to convert
/// the file); a refused private file is PERMISSION_DENIED; anything else is
/// "Cannot read file: {}" (FILE_NOT_FOUND).
[[nodiscard]] McpError cannot_read_file(const ReadFault& fault);
/// "Cannot read file: {}" for an I/O fault's text.
[[nodiscard]] McpError cannot_read_file(std::string_view io_error);
/// The same with the path in the message: "Cannot read file '{}': {}", and
/// the compressed and not-UTF-8 answers naming `path`.
[[nodiscard]] McpError cannot_read_named_file(std::string_view path, const ReadFault& fault);

}  // namespace rurezor::ingest
