// A Parquet file's footer found at its end, in memory or in the file
// itself (only the footer read): the magic at both ends checked, the
// length bounded, the metadata handed to decode_parquet_metadata.

#include "platform/arrow/parquet_footer.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <vector>

namespace platform::arrow {
namespace {

// 256 MiB. The length is read from the file itself, so this bounds the buffer
// read_parquet_footer_file allocates for it.
constexpr std::uint32_t kMaxFooterBytes = 256u << 20;

}  // namespace

// Works backwards from the end: 4 bytes of magic, 4 of length, then the metadata. With the leading
// magic that makes 12 bytes the least a file can have.
ArrowResult<ParquetFooter> read_parquet_footer(std::span<const std::byte> file) {
  if (file.size() < 12) return arrow_fail("file is too short to be Parquet");
  // Tested before the general magic check, which would also refuse such a file but with a less
  // exact message.
  if (std::memcmp(file.data() + file.size() - 4, "PARE", 4) == 0) {
    return arrow_fail("encrypted Parquet footers are not supported");
  }
  if (std::memcmp(file.data(), "PAR1", 4) != 0 ||
      std::memcmp(file.data() + file.size() - 4, "PAR1", 4) != 0) {
    return arrow_fail("no Parquet magic at both ends");
  }
  std::uint32_t length;
  std::memcpy(&length, file.data() + file.size() - 8, 4);
  // The size is at least 12 here, so the subtraction cannot wrap. In a file of 1000 bytes the
  // longest footer is 988, starting at 1000 - 8 - 988 = 4, right after the leading magic.
  if (length > file.size() - 12 || length > kMaxFooterBytes) {
    return arrow_fail(
        fmt::format("footer length {} does not fit a file of {} bytes", length, file.size()));
  }
  return decode_parquet_metadata(file.subspan(file.size() - 8 - length, length));
}

ArrowResult<ParquetFooter> read_parquet_footer_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  auto err = [](int e) { return std::error_code(e, std::generic_category()).message(); };
  if (fd < 0) return arrow_cannot_open(fmt::format("cannot open {}: {}", path, err(errno)));
  // Declared after the check on `fd`, so it closes only an opened descriptor, and does so on every
  // later return.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return arrow_fail(fmt::format("cannot read {}: {}", path, err(errno)));
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < 12) return arrow_fail("file is too short to be Parquet");
  // pread may return fewer bytes than asked, so the loop goes on from `done`. An interrupted call
  // is retried; end of file before `n` bytes counts as failure.
  auto read_at = [&](std::uint64_t at, std::size_t n, std::byte* dst) -> bool {
    std::size_t done = 0;
    while (done < n) {
      const ssize_t got = ::pread(fd, dst + done, n - done, static_cast<off_t>(at + done));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return false;
      done += static_cast<std::size_t>(got);
    }
    return true;
  };
  // `tail` holds the footer length in bytes 0 to 3 and the trailing magic in 4 to 7.
  std::byte head[4], tail[8];
  if (!read_at(0, 4, head) || !read_at(size - 8, 8, tail))
    return arrow_fail(fmt::format("cannot read {}", path));
  if (std::memcmp(tail + 4, "PARE", 4) == 0)
    return arrow_fail("encrypted Parquet footers are not supported");
  if (std::memcmp(head, "PAR1", 4) != 0 || std::memcmp(tail + 4, "PAR1", 4) != 0) {
    return arrow_fail("no Parquet magic at both ends");
  }
  std::uint32_t length;
  std::memcpy(&length, tail, 4);
  if (length > size - 12 || length > kMaxFooterBytes) {
    return arrow_fail(
        fmt::format("footer length {} does not fit a file of {} bytes", length, size));
  }
  std::vector<std::byte> footer(length);
  if (!read_at(size - 8 - length, length, footer.data()))
    return arrow_fail(fmt::format("cannot read {}", path));
  // The buffer is freed on return, so nothing in the decoded footer may point into it.
  return decode_parquet_metadata(footer);
}

}  // namespace platform::arrow
