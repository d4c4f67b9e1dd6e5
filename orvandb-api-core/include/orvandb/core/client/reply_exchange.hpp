#pragma once
// The replies the client reads to their end without streaming rows, without
// I/O: a simple query, the start and the end of a COPY from the client, the
// close of a prepared statement and its preparation. The blocking and the
// asynchronous connection feed it the frames they read and act on what it
// yields.

#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "orvandb/core/client/error.hpp"
#include "orvandb/core/client/owned_messages.hpp"
#include "orvandb/core/client/read_buffer.hpp"
#include "orvandb/core/client/result.hpp"

namespace orvandb::core {

class ReplyExchange {
 public:
  enum class Kind : std::uint8_t {
    /// Every message up to and including ReadyForQuery, kept.
    SimpleQuery,
    /// Up to CopyInResponse: the server waits for the data.
    CopyStart,
    /// Up to ReadyForQuery, counting the rows of the "COPY n" tag.
    CopyFinish,
    /// Up to ReadyForQuery (the close of a statement).
    Sync,
    /// Up to ReadyForQuery, keeping the columns a RowDescription describes.
    Describe,
  };

  /// More frames are needed.
  struct More {};
  /// The reply ended as expected.
  struct Done {};
  /// ErrorResponse: the server's error. The driver reads on to ReadyForQuery
  /// (bounded) before it hands the error out.
  struct Failed {
    ClientError error;
  };
  /// A frame that is no message: handed out as it is, nothing more read.
  struct Broken {
    ClientError error;
  };
  using Step = std::variant<More, Done, Failed, Broken>;

  explicit ReplyExchange(Kind kind) : kind_(kind) {}

  Step on_frame(const WireFrame& frame);

  /// The kept messages of a simple query.
  OwnedMessages take_messages() && { return std::move(messages_); }
  /// The rows a COPY reported.
  [[nodiscard]] std::uint64_t row_count() const noexcept { return rows_; }
  /// The columns a Describe answered with (empty without a RowDescription).
  std::shared_ptr<std::vector<ResultColumn>> take_columns() && { return std::move(columns_); }

 private:
  Kind kind_;
  OwnedMessages messages_;
  std::uint64_t rows_ = 0;
  std::shared_ptr<std::vector<ResultColumn>> columns_ =
      std::make_shared<std::vector<ResultColumn>>();
};

}  // namespace orvandb::core
