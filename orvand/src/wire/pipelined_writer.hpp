#pragma once
// Sends a session's large answers on a thread of its own, so that the next
// rows are fetched and encoded while the previous ones are on their way. A
// few buffers may wait while one write is in flight (the thread sends all
// that wait in one gathered write), so a late wake-up of the thread does
// not stall the session; past that the session waits. The session drains
// the writer before it writes anything itself or reads the socket, so bytes
// keep their order, and memory stays at a fixed number of buffers whose
// storage goes round between the two threads.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

#include "wire/out_buffer.hpp"
#include "wire/socket_stream.hpp"

namespace orvand::wire {

class PipelinedWriter {
 public:
  /// Buffers held by the writer at most: waiting plus being written.
  static constexpr std::size_t kMaxBuffers = 4;

  explicit PipelinedWriter(SocketStream& io);
  PipelinedWriter(const PipelinedWriter&) = delete;
  PipelinedWriter& operator=(const PipelinedWriter&) = delete;
  /// Waits for what was handed over to be written and ends the thread.
  ~PipelinedWriter();

  /// Hands `buffer`'s bytes to the thread, first waiting while the writer
  /// holds kMaxBuffers; `buffer` comes back empty (the storage of an earlier
  /// write when there is one). Not Ok: an earlier write failed, the
  /// connection is gone and nothing more is sent (`buffer` is cleared).
  IoStatus submit(OutBuffer& buffer);
  /// Waits until everything handed over is written; the status of the
  /// writes (Ok when there were none).
  IoStatus drain();

 private:
  void run();

  SocketStream& io_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OutBuffer> waiting_;  // in submission order
  std::vector<OutBuffer> writing_;  // the batch on its way (thread only)
  std::vector<OutBuffer> spare_;    // written, storage to reuse
  std::size_t in_flight_ = 0;       // the size of the batch on its way
  bool quit_ = false;
  IoStatus status_ = IoStatus::Ok;
  std::thread thread_;
};

}  // namespace orvand::wire
