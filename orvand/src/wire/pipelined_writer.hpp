#pragma once
// Sends a session's large answers on a thread of its own, so that the next
// rows are fetched and encoded while the previous ones are on their way. At
// most one buffer is in flight; the session waits for it before it writes
// anything itself or reads the socket, so bytes keep their order and memory
// stays at two buffers.

#include <condition_variable>
#include <mutex>
#include <thread>

#include "wire/out_buffer.hpp"
#include "wire/socket_stream.hpp"

namespace orvand::wire {

class PipelinedWriter {
 public:
  explicit PipelinedWriter(SocketStream& io);
  PipelinedWriter(const PipelinedWriter&) = delete;
  PipelinedWriter& operator=(const PipelinedWriter&) = delete;
  /// Waits for the write in flight and ends the thread.
  ~PipelinedWriter();

  /// Waits for the write in flight, then hands `buffer`'s bytes to the
  /// thread; `buffer` comes back empty (the previous write's storage). The
  /// status is that of the previous write: not Ok means the connection is
  /// gone and nothing more is sent.
  IoStatus submit(OutBuffer& buffer);
  /// Waits for the write in flight; its status (Ok when none was).
  IoStatus drain();

 private:
  void run();

  SocketStream& io_;
  std::mutex mu_;
  std::condition_variable cv_;
  OutBuffer pending_;
  bool busy_ = false;
  bool quit_ = false;
  IoStatus status_ = IoStatus::Ok;
  std::thread thread_;
};

}  // namespace orvand::wire
