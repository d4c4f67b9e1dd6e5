/*
 * Reads Arrow IPC data in three ways: block by block from a complete file, message by message from
 * a stream in memory, and from bytes that arrive in pieces. The two in-memory readers cut messages
 * out with frame_at and pass them to a DecoderState, which keeps the schema and dictionaries from
 * one message to the next. The push decoder moves through prefix, metadata and body phases to
 * gather a split message, and its next() has a shortcut for messages that lie whole in the input.
 * In both stream forms the schema has to come first.
 */
#include "platform/arrow/ipc_reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "decoder_state.hpp"
#include "platform/arrow/fb/File_generated.h"

namespace platform::arrow {
namespace {

// Read as a signed length this word is -1, so it cannot be mistaken for a valid metadata length.
constexpr std::uint32_t kContinuation = 0xFFFFFFFFu;
constexpr char kMagic[6] = {'A', 'R', 'R', 'O', 'W', '1'};

// Goes through memcpy because a message may start at an address that is not aligned for a 32-bit
// load.
std::uint32_t load_u32(const std::byte* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// Takes the error number as an argument so that callers can save errno before a cleanup call
// overwrites it.
std::string errno_text(int e) {
  return std::error_code(e, std::generic_category()).message();
}

// A message framed in memory at `pos`: its metadata and its body, and where
// the next message starts. nullopt: the end-of-stream marker or the end.
struct Framed {
  // Holds no owner, so it is valid only while the framed memory lives; the body below carries an
  // owner of its own.
  std::span<const std::byte> metadata;
  Buffer body;
  // Counted from the start of the buffer given to frame_at, which for a file block is the block
  // and not the file.
  std::size_t next;
};

// Accepts both framings: a bare length, or the continuation word followed by the length. With
// 0xFFFFFFFF, 80 and an announced body of 128 at pos 0, the metadata covers bytes 8 to 87, the
// body 88 to 215, and next is 216. Sizes are compared with what is left (size - pos), so a huge
// length cannot wrap the sum.
ArrowResult<std::optional<Framed>> frame_at(const Buffer& bytes, std::size_t pos,
                                            const ReadLimits& limits) {
  const std::size_t size = bytes.size;
  if (pos == size) return std::optional<Framed>{};
  if (size - pos < 4) return arrow_fail(fmt::format("truncated message prefix at byte {}", pos));
  std::uint32_t word = load_u32(bytes.data + pos);
  pos += 4;
  if (word == kContinuation) {
    if (size - pos < 4) return arrow_fail(fmt::format("truncated message length at byte {}", pos));
    word = load_u32(bytes.data + pos);
    pos += 4;
  }
  const auto length = static_cast<std::int32_t>(word);
  if (length == 0) return std::optional<Framed>{};
  // Has to come before the cast to size_t below, where a negative length would turn into a huge
  // one.
  if (length < 0) return arrow_fail(fmt::format("message length {} at byte {}", length, pos - 4));
  if (static_cast<std::size_t>(length) > size - pos) {
    return arrow_fail(fmt::format("message of {} bytes at byte {} runs past the end ({} bytes)",
                                  length, pos, size));
  }
  Framed out;
  out.metadata = {bytes.data + pos, static_cast<std::size_t>(length)};
  pos += static_cast<std::size_t>(length);
  auto body_length = DecoderState::announced_body_length(out.metadata, limits);
  if (!body_length) return std::unexpected(body_length.error());
  // A negative body length becomes a huge unsigned value here and fails the same test.
  if (static_cast<std::uint64_t>(*body_length) > size - pos) {
    return arrow_fail(
        fmt::format("message body of {} bytes at byte {} runs past the end ({} bytes)",
                    *body_length, pos, size));
  }
  // The body points into the input without a copy and shares its owner, so it can outlive the
  // reader it came from.
  out.body = Buffer{bytes.owner, bytes.data + pos, static_cast<std::size_t>(*body_length)};
  out.next = pos + static_cast<std::size_t>(*body_length);
  return std::optional<Framed>{std::move(out)};
}

}  // namespace

// Maps the file read-only and gives a Buffer whose owner unmaps it when the last reference goes
// away.
ArrowResult<Buffer> map_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return arrow_cannot_open(fmt::format("cannot open {}: {}", path, errno_text(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    const int e = errno;
    ::close(fd);
    return arrow_fail(fmt::format("cannot read {}: {}", path, errno_text(e)));
  }
  // Only a regular file has an st_size that can serve as the length of the mapping.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return arrow_fail(fmt::format("{} is not a regular file", path));
  }
  // mmap refuses a length of zero, so an empty file becomes an empty buffer instead.
  if (st.st_size == 0) {
    ::close(fd);
    return Buffer::copy_of({});
  }
  const auto size = static_cast<std::size_t>(st.st_size);
  void* p = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
  // Taken before close for the same reason as above; it has a meaning only if mmap failed. The
  // mapping stays valid once the descriptor is closed.
  const int e = errno;
  ::close(fd);
  if (p == MAP_FAILED) return arrow_fail(fmt::format("cannot map {}: {}", path, errno_text(e)));
  Buffer out;
  // munmap needs the length as well as the address, so the deleter captures the size.
  out.owner = std::shared_ptr<const void>(
      p, [size](const void* q) { ::munmap(const_cast<void*>(q), size); });
  out.data = static_cast<const std::byte*>(p);
  out.size = size;
  return out;
}

// The size test comes first so that memcmp does not read past a short input.
bool has_file_magic(std::span<const std::byte> bytes) noexcept {
  return bytes.size() >= 6 && std::memcmp(bytes.data(), kMagic, 6) == 0;
}

// ---- file form ----

IpcFileReader::IpcFileReader(IpcFileReader&&) noexcept = default;
// Defaulted here, where DecoderState is a complete type, since deleting the held state requires
// that.
IpcFileReader& IpcFileReader::operator=(IpcFileReader&&) noexcept = default;
IpcFileReader::~IpcFileReader() = default;

const std::shared_ptr<const Schema>& IpcFileReader::schema() const noexcept {
  return state_->schema();
}

// Checks the ends of the file, then the footer, then the position of each block, and decodes the
// dictionaries last. The tail of the file is the footer, its 4-byte length and the 6-byte magic.
ArrowResult<IpcFileReader> IpcFileReader::open(Buffer file, ReadLimits limits) {
  const std::size_t size = file.size;
  // 18 bytes is the least a file can have: 8 for the leading magic with its padding, 4 for the
  // footer length and 6 for the closing magic. This also keeps the subtractions from size below
  // from wrapping.
  if (size < 8 + 4 + 6 || !has_file_magic(file.bytes()) ||
      std::memcmp(file.data + size - 6, kMagic, 6) != 0) {
    return arrow_fail("no IPC file magic at both ends");
  }
  std::int32_t footer_length;
  std::memcpy(&footer_length, file.data + size - 10, 4);
  if (footer_length <= 0 || static_cast<std::size_t>(footer_length) > size - 18) {
    return arrow_fail(
        fmt::format("footer length {} does not fit a file of {} bytes", footer_length, size));
  }
  if (static_cast<std::uint32_t>(footer_length) > limits.max_metadata_bytes) {
    return arrow_fail("footer exceeds the metadata cap");
  }
  // Also the end of the region where blocks may lie. A file of 1000 bytes with a footer of 200
  // gives 1000 - 10 - 200 = 790.
  const std::size_t footer_at = size - 10 - static_cast<std::size_t>(footer_length);
  // The footer may start at an odd address in the file, while flatbuffers reads need alignment,
  // hence the copy. f points into this vector, which must stay alive while f is used.
  std::vector<std::uint8_t> footer(static_cast<std::size_t>(footer_length));
  std::memcpy(footer.data(), file.data + footer_at, footer.size());
  flatbuffers::Verifier verifier(footer.data(), footer.size(), limits.max_nesting * 2 + 16,
                                 4'000'000);
  if (!fb::VerifyFooterBuffer(verifier)) return arrow_fail("footer is not a valid footer");
  const auto* f = fb::GetFooter(footer.data());

  IpcFileReader reader;
  // The file is moved from here on, so later code goes through reader.file_.
  reader.file_ = std::move(file);
  reader.state_ = std::make_unique<DecoderState>(limits);
  const auto version = static_cast<std::int16_t>(f->version());
  if (version < static_cast<std::int16_t>(fb::MetadataVersion::V4) ||
      version > static_cast<std::int16_t>(fb::MetadataVersion::V5)) {
    // The enum counts from zero, so a stored value of 2 is reported as V3.
    return arrow_fail(fmt::format("metadata version V{} is not supported", version + 1));
  }
  if (f->schema() == nullptr) return arrow_fail("footer has no schema");
  // Must precede the dictionary blocks below, since decode_message needs the schema to make sense
  // of them.
  if (auto ok = reader.state_->set_schema(f->schema(), version); !ok)
    return std::unexpected(ok.error());

  // Each subtraction follows a test that its result is not negative, so nothing wraps. With
  // footer_at 790, a block at 700 with 64 bytes of metadata may have a body of at most 26 bytes.
  // Offsets below 8 would overlap the leading magic.
  auto block_of = [&](const fb::Block* b) -> ArrowResult<Block> {
    if (b->offset() < 8 || b->meta_data_length() <= 0 || b->body_length() < 0 ||
        static_cast<std::uint64_t>(b->offset()) > footer_at ||
        static_cast<std::uint64_t>(b->meta_data_length()) >
            footer_at - static_cast<std::uint64_t>(b->offset()) ||
        static_cast<std::uint64_t>(b->body_length()) >
            footer_at - static_cast<std::uint64_t>(b->offset()) -
                static_cast<std::uint64_t>(b->meta_data_length())) {
      return arrow_fail(fmt::format("block at {} ({} + {} bytes) lies outside the data",
                                    b->offset(), b->meta_data_length(), b->body_length()));
    }
    return Block{b->offset(), b->meta_data_length(), b->body_length()};
  };
  if (const auto* batches = f->record_batches()) {
    for (const auto* b : *batches) {
      auto block = block_of(b);
      if (!block) return std::unexpected(block.error());
      reader.blocks_.push_back(*block);
    }
  }
  if (const auto* dictionaries = f->dictionaries()) {
    // Decoding the dictionaries now lets read_batch take the batches in any order.
    for (const auto* b : *dictionaries) {
      auto block = block_of(b);
      if (!block) return std::unexpected(block.error());
      Buffer region{reader.file_.owner, reader.file_.data + block->offset,
                    static_cast<std::size_t>(block->metadata_length + block->body_length)};
      auto framed = frame_at(region, 0, limits);
      if (!framed) return std::unexpected(framed.error());
      if (!*framed) return arrow_fail("empty dictionary block");
      auto decoded = reader.state_->decode_message((*framed)->metadata, (*framed)->body);
      if (!decoded) return std::unexpected(decoded.error());
      // A dictionary gives no batch, so a value here means the footer lists a message under the
      // wrong kind.
      if (*decoded) return arrow_fail("a dictionary block holds a record batch");
    }
  }
  return reader;
}

// Frames and decodes block i anew on each call. The bounds were checked in open, so the region
// lies inside the file; the metadata length of a block includes the message prefix that frame_at
// reads.
ArrowResult<RecordBatch> IpcFileReader::read_batch(std::size_t i) {
  if (i >= blocks_.size()) return arrow_fail(fmt::format("no record batch {}", i));
  const Block& block = blocks_[i];
  Buffer region{file_.owner, file_.data + block.offset,
                static_cast<std::size_t>(block.metadata_length + block.body_length)};
  auto framed = frame_at(region, 0, state_->limits());
  if (!framed) return std::unexpected(framed.error());
  if (!*framed) return arrow_fail(fmt::format("record batch block {} is empty", i));
  auto decoded = state_->decode_message((*framed)->metadata, (*framed)->body);
  if (!decoded) return std::unexpected(decoded.error());
  // No batch came out, for instance because the block holds a dictionary.
  if (!*decoded) return arrow_fail(fmt::format("record batch block {} holds another message", i));
  return std::move(**decoded);
}

// ---- stream form in memory ----

IpcStreamReader::IpcStreamReader(IpcStreamReader&&) noexcept = default;
IpcStreamReader& IpcStreamReader::operator=(IpcStreamReader&&) noexcept = default;
IpcStreamReader::~IpcStreamReader() = default;

const std::shared_ptr<const Schema>& IpcStreamReader::schema() const noexcept {
  return state_->schema();
}

// Consumes the first message, so schema() is set once open succeeds and next() starts at the
// message after it.
ArrowResult<IpcStreamReader> IpcStreamReader::open(Buffer stream, ReadLimits limits) {
  IpcStreamReader reader;
  reader.stream_ = std::move(stream);
  reader.state_ = std::make_unique<DecoderState>(limits);
  auto framed = frame_at(reader.stream_, 0, limits);
  if (!framed) return std::unexpected(framed.error());
  if (!*framed) return arrow_fail("the stream holds no schema");
  auto decoded = reader.state_->decode_message((*framed)->metadata, (*framed)->body);
  if (!decoded) return std::unexpected(decoded.error());
  if (!reader.state_->schema()) return arrow_fail("the first message is not a schema");
  reader.pos_ = (*framed)->next;
  return reader;
}

// Skips over dictionary messages, which decode to nothing, until a batch or the end turns up. The
// end is remembered in ended_, so further calls keep giving nullopt.
ArrowResult<std::optional<RecordBatch>> IpcStreamReader::next() {
  while (!ended_) {
    auto framed = frame_at(stream_, pos_, state_->limits());
    if (!framed) return std::unexpected(framed.error());
    if (!*framed) {
      ended_ = true;
      break;
    }
    // Moved on before decoding: after a decode error the next call goes on with the following
    // message, while a framing error leaves pos_ where it was.
    pos_ = (*framed)->next;
    auto decoded = state_->decode_message((*framed)->metadata, (*framed)->body);
    if (!decoded) return std::unexpected(decoded.error());
    if (*decoded) return decoded;
  }
  return std::optional<RecordBatch>{};
}

// ---- push decoder ----

StreamDecoder::StreamDecoder(ReadLimits limits)
    : limits_(limits), state_(std::make_unique<DecoderState>(limits)) {}
StreamDecoder::StreamDecoder(StreamDecoder&&) noexcept = default;
StreamDecoder& StreamDecoder::operator=(StreamDecoder&&) noexcept = default;
StreamDecoder::~StreamDecoder() = default;

const std::shared_ptr<const Schema>& StreamDecoder::schema() const noexcept {
  return state_->schema();
}

// Runs when prefix_ holds prefix_need_ bytes. A continuation word in the first 4 raises the need
// to 8, and the second run then finds the length at prefix_ + 4; without one the first word is the
// length.
ArrowResult<void> StreamDecoder::on_prefix_complete() {
  std::uint32_t word = load_u32(prefix_);
  if (word == kContinuation) {
    if (prefix_need_ == 4) {
      prefix_need_ = 8;
      return {};
    }
    word = load_u32(prefix_ + 4);
  }
  const auto length = static_cast<std::int32_t>(word);
  // Cleared before the length is judged, so that the next message starts with an empty prefix.
  prefix_have_ = 0;
  prefix_need_ = 4;
  if (length == 0) {
    phase_ = Phase::Ended;
    return {};
  }
  // Checked before the allocation below, so a bad length cannot ask for more memory than the cap.
  if (length < 0 || static_cast<std::uint32_t>(length) > limits_.max_metadata_bytes) {
    return arrow_fail(fmt::format("message metadata of {} bytes exceeds the cap of {}", length,
                                  limits_.max_metadata_bytes));
  }
  metadata_.assign(static_cast<std::size_t>(length), std::byte{0});
  metadata_have_ = 0;
  phase_ = Phase::Metadata;
  return {};
}

// Decodes the gathered message and hands the result to the listener. The decoder is back in the
// prefix phase before the listener is called.
ArrowResult<void> StreamDecoder::on_message_complete(StreamListener& listener) {
  Buffer body{body_, body_.get(), static_cast<std::size_t>(body_size_)};
  // A message without a body has no block allocated, so it gets an empty buffer.
  if (!body_) body = Buffer::copy_of({});
  // Read before decoding, which may itself set the schema; the change from unset to set is what
  // triggers on_schema.
  const bool had_schema = static_cast<bool>(state_->schema());
  auto decoded = state_->decode_message(metadata_, body);
  // Drops just this decoder's reference; the local body still shares the block.
  body_.reset();
  phase_ = Phase::Prefix;
  if (!decoded) return std::unexpected(decoded.error());
  if (!had_schema) {
    if (!state_->schema()) return arrow_fail("the first message is not a schema");
    return listener.on_schema(state_->schema());
  }
  if (*decoded) {
    // Counts the bodies of record batches; those of schema and dictionary messages are left out.
    body_bytes_ += body_size_;
    return listener.on_batch(std::move(**decoded));
  }
  return {};
}

// Takes as many bytes as the current phase still needs, cuts them off the front of bytes, and
// moves to the next phase when it is full. Callers loop, as one call may end in the middle of the
// input.
ArrowResult<void> StreamDecoder::step(std::span<const std::byte>& bytes, StreamListener& listener) {
  switch (phase_) {
    case Phase::Failed:
      return arrow_fail("the stream already failed");
    case Phase::Ended:
      return arrow_fail("Unexpected EOS: bytes after the end-of-stream marker");
    case Phase::Prefix: {
      const std::size_t n = std::min(prefix_need_ - prefix_have_, bytes.size());
      std::memcpy(prefix_ + prefix_have_, bytes.data(), n);
      prefix_have_ += n;
      bytes = bytes.subspan(n);
      if (prefix_have_ == prefix_need_) {
        if (auto ok = on_prefix_complete(); !ok) return ok;
        if (phase_ == Phase::Ended && !state_->schema())
          return arrow_fail("the stream holds no schema");
      }
      return {};
    }
    case Phase::Metadata: {
      const std::size_t n = std::min(metadata_.size() - metadata_have_, bytes.size());
      std::memcpy(metadata_.data() + metadata_have_, bytes.data(), n);
      metadata_have_ += n;
      bytes = bytes.subspan(n);
      if (metadata_have_ == metadata_.size()) {
        auto length = DecoderState::announced_body_length(metadata_, limits_);
        if (!length) return std::unexpected(length.error());
        body_size_ = static_cast<std::uint64_t>(*length);
        body_have_ = 0;
        body_.reset();
        if (body_size_ > 0) {
          // The plain allocation is left uninitialized, as the body phase fills the whole block
          // before it is decoded.
          body_ = body_blocks_ ? body_blocks_(static_cast<std::size_t>(body_size_))
                               : std::shared_ptr<std::byte[]>(new std::byte[body_size_]);
        }
        phase_ = Phase::Body;
        // A message without a body has to be completed now: the feeding loops stop when the input
        // is used up, so waiting for the body phase would hold it back until more bytes came.
        if (body_size_ == 0) return on_message_complete(listener);
      }
      return {};
    }
    case Phase::Body: {
      const auto n =
          static_cast<std::size_t>(std::min<std::uint64_t>(body_size_ - body_have_, bytes.size()));
      std::memcpy(body_.get() + body_have_, bytes.data(), n);
      body_have_ += n;
      bytes = bytes.subspan(n);
      if (body_have_ == body_size_) return on_message_complete(listener);
      return {};
    }
  }
  return {};
}

// An error is final: the phase becomes Failed, a partly filled body is released and later
// non-empty input is refused. Empty input runs no step and succeeds in any phase.
ArrowResult<void> StreamDecoder::feed(std::span<const std::byte> bytes, StreamListener& listener) {
  while (!bytes.empty()) {
    if (auto ok = step(bytes, listener); !ok) {
      if (phase_ != Phase::Failed) {
        phase_ = Phase::Failed;
        body_.reset();
      }
      return ok;
    }
  }
  return {};
}

// Decodes one message straight from input without gathering it, and returns false with input
// untouched if the message is not there in full. It may be called only between messages, with no
// prefix bytes stored, because it takes input.data as the start of a prefix. A 300-byte input with
// an 8-byte prefix, 80 bytes of metadata and a 128-byte body is left with 84 bytes.
ArrowResult<bool> StreamDecoder::decode_in_place(Buffer& input, StreamListener& listener) {
  const std::size_t size = input.size;
  if (size < 4) return false;
  std::size_t pos = 4;
  std::uint32_t word = load_u32(input.data);
  if (word == kContinuation) {
    if (size < 8) return false;
    word = load_u32(input.data + 4);
    pos = 8;
  }
  const auto length = static_cast<std::int32_t>(word);
  if (length == 0) {
    if (!state_->schema()) return arrow_fail("the stream holds no schema");
    phase_ = Phase::Ended;
    input.data += pos;
    input.size -= pos;
    return true;
  }
  // A bad length is reported by the byte-wise path, with its own text.
  if (length < 0 || static_cast<std::uint32_t>(length) > limits_.max_metadata_bytes) return false;
  if (static_cast<std::size_t>(length) > size - pos) return false;
  const std::span<const std::byte> metadata{input.data + pos, static_cast<std::size_t>(length)};
  pos += static_cast<std::size_t>(length);
  auto body_length = DecoderState::announced_body_length(metadata, limits_);
  if (!body_length) return std::unexpected(body_length.error());
  if (static_cast<std::uint64_t>(*body_length) > size - pos) return false;
  const auto body_size = static_cast<std::size_t>(*body_length);
  // Shares the owner of the input, so a batch built on this body needs no copy.
  const Buffer body{input.owner, input.data + pos, body_size};
  pos += body_size;
  const bool had_schema = static_cast<bool>(state_->schema());
  auto decoded = state_->decode_message(metadata, body);
  if (!decoded) return std::unexpected(decoded.error());
  // Input advances only after a successful decode, but before the listener runs.
  input.data += pos;
  input.size -= pos;
  if (!had_schema) {
    if (!state_->schema()) return arrow_fail("the first message is not a schema");
    if (auto ok = listener.on_schema(state_->schema()); !ok) return std::unexpected(ok.error());
    return true;
  }
  if (*decoded) {
    body_bytes_ += body_size;
    if (auto ok = listener.on_batch(std::move(**decoded)); !ok) return std::unexpected(ok.error());
  }
  return true;
}

// Returns at most one batch per call and leaves the rest of input for the next call; nullopt means
// the input is used up, not that the stream has ended.
ArrowResult<std::optional<RecordBatch>> StreamDecoder::next(Buffer& input) {
  struct Catch final : StreamListener {
    // Nothing to store, as the caller can get the schema from schema().
    ArrowResult<void> on_schema(const std::shared_ptr<const Schema>&) override { return {}; }
    ArrowResult<void> on_batch(RecordBatch b) override {
      batch = std::move(b);
      return {};
    }
    std::optional<RecordBatch> batch;
  } caught;
  auto fail = [&](ArrowError e) -> ArrowResult<std::optional<RecordBatch>> {
    if (phase_ != Phase::Failed) {
      phase_ = Phase::Failed;
      body_.reset();
    }
    return std::unexpected(std::move(e));
  };
  while (input.size > 0) {
    // Tried again at each message boundary, so after a split message has been gathered by step the
    // following ones are decoded in place again.
    if (phase_ == Phase::Prefix && prefix_have_ == 0) {
      auto whole = decode_in_place(input, caught);
      if (!whole) return fail(whole.error());
      if (*whole) {
        if (caught.batch) return std::move(caught.batch);
        continue;
      }
    }
    auto bytes = input.bytes();
    const std::size_t before = bytes.size();
    auto ok = step(bytes, caught);
    // Advanced before the result is looked at, so input reflects the bytes taken even when the
    // step failed.
    input.data += before - bytes.size();
    input.size = bytes.size();
    if (!ok) return fail(ok.error());
    if (caught.batch) return std::move(caught.batch);
  }
  return std::optional<RecordBatch>{};
}

// Tells a clean end from a cut one. A stream may stop without the end marker if it stops exactly
// between messages and the schema was seen; 4 stored bytes of a continuation word already count as
// inside a message.
ArrowResult<void> StreamDecoder::finish() {
  switch (phase_) {
    case Phase::Failed:
      return arrow_fail("the stream already failed");
    case Phase::Ended:
      return {};
    case Phase::Prefix:
      if (prefix_have_ == 0) {
        if (!state_->schema()) return arrow_fail("the stream holds no schema");
        phase_ = Phase::Ended;
        return {};
      }
      [[fallthrough]];
    default:
      phase_ = Phase::Failed;
      return arrow_fail("the stream ends inside a message");
  }
}

}  // namespace platform::arrow
