#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <span>
#include <string>

#include "server/session/session_state.hpp"
#include "wire/backend.hpp"
#include "wire/frame_reader.hpp"

namespace orvand::server::session {

// COPY … FROM STDIN WITH (FORMAT ARROWSTREAM). Outside a block the copy
// runs in a transaction of its own, so a copy that fails or is abandoned
// leaves no rows although the appender flushes as it goes. After a failure
// the caller answers ReadyForQuery at once; CopyData, CopyDone and
// CopyFail that the client still sends are dropped by the main loop.
bool Session::copy_in_arrow(const engine::CopyIn& in) {
  close_open_stream();
  auto opened = ArrowCopyIn::open(conn_.get(), in);
  if (!opened) {
    send_copy_failure(opened.error());
    return false;
  }
  std::unique_ptr<ArrowCopyIn> copy = std::move(*opened);
  const bool own = tx_ == Tx::Idle;
  auto internal = [&](const char* sql) {
    engine::ResultOwner r;
    return duckdb_query(conn_.get(), sql, r.out()) == DuckDBSuccess;
  };
  auto abandon = [&] {
    copy.reset();
    if (own) internal("ROLLBACK");
  };
  if (own && !internal("BEGIN TRANSACTION")) {
    send_error(state::kInternalError, "could not open a transaction for COPY");
    return false;
  }
  begin_running();
  struct Running {
    Session& s;
    ~Running() { s.end_running(); }
  } running{*this};
  wire::copy_in_response(out_, static_cast<std::uint16_t>(copy->column_count()));
  if (!flush()) {
    abandon();
    return false;
  }
  constexpr std::size_t kPiece = 1 << 20;
  // A failure of the pieces decoding meanwhile is answered where it would
  // be if they were decoded here, before the next message is taken: at
  // once when the client has sent nothing more (it may wait for the
  // answer), and before any message but CopyData, which the main loop is
  // then left to read.
  auto decoding_failed = [&] {
    auto settled = copy->settle();
    if (settled) return false;
    abandon();
    send_copy_failure(settled.error());
    return true;
  };
  // While the socket has nothing to read and pieces are still being
  // decoded, the thread waits for the socket and for the decoding thread
  // at once: a timed wait on the decoder alone left the socket unread for
  // up to its length each time the client paused between messages, and
  // the client's send blocked meanwhile. Once nothing is being decoded the
  // read below waits as every read does, minding a stop and a deadline.
  constexpr int kDecodingWaitMs = 100;
  while (true) {
    while (io_.buffered() == 0) {
      if (copy->settled_within(std::chrono::milliseconds(0))) {
        if (decoding_failed()) return false;
        break;
      }
      const int settled = copy->settled_fd();
      pollfd ready[2] = {{io_.fd(), POLLIN, 0}, {settled, POLLIN, 0}};
      const int got = ::poll(ready, settled >= 0 ? 2 : 1, settled >= 0 ? kDecodingWaitMs : 2);
      if (got < 0 && errno != EINTR) break;
      if (ready[0].revents != 0) break;
      copy->take_settled_signal();
    }
    char next_tag = 0;
    if (io_.peek(next_tag) == wire::IoStatus::Ok && next_tag != proto::tag::kCopyData &&
        decoding_failed()) {
      return false;
    }
    auto head = wire::read_frame_header(io_, wire::FramePhase::CopyIn);
    if (!head) {
      abandon();
      if (head.error().fault == wire::FrameFailure::Fault::Io) {
        gone_ = true;
      } else {
        fatal(state::kProtocolViolation, "invalid message length");
      }
      return false;
    }
    const char tag = head->tag;
    std::uint64_t left = head->body_length;
    if (tag == proto::tag::kCopyData) {
      // The body goes to the decoder in pieces: a CopyData may be up to
      // 4 GiB and is never held whole.
      while (left > 0) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(left, kPiece));
        std::string piece = copy->spare_piece();
        if (io_.read_into(piece, n) != wire::IoStatus::Ok) {
          abandon();
          gone_ = true;
          return false;
        }
        left -= n;
        auto fed = copy->feed(std::move(piece));
        if (!fed) {
          if (left > 0 && io_.skip(left) != wire::IoStatus::Ok) gone_ = true;
          abandon();
          send_copy_failure(fed.error());
          return false;
        }
      }
    } else if (tag == proto::tag::kCopyDone) {
      if (left > 0 && io_.skip(left) != wire::IoStatus::Ok) {
        abandon();
        gone_ = true;
        return false;
      }
      auto rows = copy->finish();
      if (!rows) {
        abandon();
        send_copy_failure(rows.error());
        return false;
      }
      copy.reset();
      if (own && !internal("COMMIT")) {
        internal("ROLLBACK");
        send_error(state::kInternalError, "COPY could not commit its rows");
        return false;
      }
      wire::command_complete(out_, "COPY " + std::to_string(*rows));
      return true;
    } else if (tag == proto::tag::kCopyFail) {
      std::string piece;
      if (io_.read_into(piece, static_cast<std::size_t>(left)) != wire::IoStatus::Ok) {
        abandon();
        gone_ = true;
        return false;
      }
      // The reason is shown back in an error text, which ends at a NUL.
      std::erase(piece, '\0');
      abandon();
      send_error(state::kQueryCanceled, "COPY from stdin failed: " + piece);
      return false;
    } else if (tag == proto::tag::kFlush || tag == proto::tag::kSync) {
      if (left > 0 && io_.skip(left) != wire::IoStatus::Ok) {
        abandon();
        gone_ = true;
        return false;
      }
    } else {
      if (io_.skip(left) != wire::IoStatus::Ok) gone_ = true;
      abandon();
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned char>(tag));
      send_error(state::kProtocolViolation,
                 std::string("unexpected message type ") + hex + " during COPY from stdin");
      return false;
    }
    if (ctl_->cancel.load()) {
      if (decoding_failed()) return false;
      abandon();
      send_error(state::kQueryCanceled, canceled_text());
      return false;
    }
  }
}

}  // namespace orvand::server::session
