#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "../src/file_writer.hpp"

namespace {

using platform::log::FileWriter;

// The file is a FIFO that nobody drains: once the pipe is full the writer
// thread is stuck in write(), and producers must still never wait.
TEST(FileWriter, DropsInsteadOfBlockingWhenQueueIsFull) {
  auto path =
      std::filesystem::temp_directory_path() / ("rz-log-fifo-" + std::to_string(::getpid()));
  std::filesystem::remove(path);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  constexpr std::size_t kCapacity = 16;
  auto writer = FileWriter::open(path, kCapacity);
  ASSERT_TRUE(writer) << writer.error();

  const std::string line(1024, 'x');
  std::size_t dropped_before = FileWriter::dropped();
  std::size_t accepted = 0;
  // Far more than the pipe (64 KiB) plus the queue can hold.
  for (int i = 0; i < 2000; ++i) {
    if ((*writer)->push(line + "\n")) ++accepted;
  }
  EXPECT_LE(accepted, 2000u - 1);
  EXPECT_GE(FileWriter::dropped() - dropped_before, 2000u - accepted);

  // Drain the pipe so the writer can finish what it accepted, then check
  // every accepted line arrived.
  std::size_t received = 0;
  std::thread drain([&] {
    char buf[65536];
    while (true) {
      pollfd p{reader, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      ssize_t n = ::read(reader, buf, sizeof buf);
      if (n <= 0) break;
      received += static_cast<std::size_t>(n);
    }
  });
  writer->reset();
  drain.join();
  ::close(reader);
  std::filesystem::remove(path);
  EXPECT_EQ(received, accepted * (line.size() + 1));
}

}  // namespace
