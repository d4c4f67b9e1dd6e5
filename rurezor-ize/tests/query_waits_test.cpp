// A `query` call is served on the thread that read it and hands reading over
// only once it has to wait. Held up at each kind of wait that can be arranged
// here (the engine slot held elsewhere, an engine being started, an answer
// larger than the output pipe takes), it still lets the client's next lines
// through: its cancel, and a request after it, are read and handled while it
// waits. (The wait for a statement's answer from a real engine is the e2e
// suite's query_waits.)

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mcp/service.hpp"
#include "server/handler.hpp"
#include "server/server.hpp"

namespace rurezor::server {
namespace {

// The statement whose answer is larger than any output pipe holds at once.
constexpr std::string_view kBigSql = "SELECT 'big'";
constexpr std::size_t kBigBytes = std::size_t{1} << 20;

// The statements the engine was asked to run, in order, and a way to wait
// until one has been.
struct Ran {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> queries;

  void add(std::string_view sql) {
    {
      std::lock_guard lock(mutex);
      queries.emplace_back(sql);
    }
    changed.notify_all();
  }
  void wait_for(const std::string& sql) {
    std::unique_lock lock(mutex);
    changed.wait(lock,
                 [&] { return std::find(queries.begin(), queries.end(), sql) != queries.end(); });
  }
};

class RecordingEngine final : public EngineView {
 public:
  explicit RecordingEngine(std::shared_ptr<Ran> ran) : ran_(std::move(ran)) {}

  std::filesystem::path primary_path() const override { return "/tmp/eph/scratch.orvan"; }
  std::optional<std::string> persistent_path() const override { return std::nullopt; }
  std::filesystem::path log_dir() const override { return "/tmp/eph"; }
  std::optional<std::uint16_t> daemon_health_port() const override { return std::nullopt; }
  Result<std::string> resolve_database(const engine::DatabaseTarget& target) override {
    return target.alias("scratch");
  }
  Result<std::vector<Json>> list_tables_json() override { return std::vector<Json>{}; }
  Result<Json> workspace_stats() override { return Json::object(); }
  Result<Json> sample_table(std::optional<std::string_view>, std::string_view,
                            std::size_t) override {
    return Json::object();
  }
  Result<std::vector<Json>> query_json(std::string_view) override { return std::vector<Json>{}; }
  Result<engine::EscapedRowsCount> query_rows_escaped(std::string_view sql, std::size_t,
                                                      std::vector<std::string>& out) override {
    ran_->add(sql);
    if (sql != kBigSql) return engine::EscapedRowsCount{};
    out.back() += "\\n    {\\\"x\\\": \\\"";
    out.back().append(kBigBytes, 'a');
    out.back() += "\\\"}";
    return engine::EscapedRowsCount{1, 1, kBigBytes + 10};
  }
  Result<void> ensure_catalog_table(std::optional<std::string_view>) override { return {}; }
  Result<void> reconcile_catalog(std::optional<std::string_view>) override { return {}; }

 private:
  std::shared_ptr<Ran> ran_;
};

// An engine start that waits until the test lets it finish.
struct StartGate {
  std::latch reached{1};
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

std::string query_call(int id, std::string_view sql) {
  return Json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "tools/call"},
              {"params", {{"name", "query"}, {"arguments", {{"sql", std::string(sql)}}}}}}
      .dump();
}
std::string cancel_of(int id) {
  return Json{{"jsonrpc", "2.0"},
              {"method", "notifications/cancelled"},
              {"params", {{"requestId", id}, {"reason", "test"}}}}
      .dump();
}
std::string ping(int id) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump();
}

// One session served over two pipes, with the recording engine behind it.
class Session {
 public:
  explicit Session(bool gated_start)
      : ran_(std::make_shared<Ran>()),
        gate_(std::make_shared<StartGate>()),
        server_(make_server(gated_start)),
        handler_(server_) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    server_in_ = in[0];
    client_out_ = in[1];
    client_in_ = out[0];
    server_out_ = out[1];
    platform::mcp::ServeOptions options;
    options.input_fd = server_in_;
    options.output_fd = server_out_;
    done_ = std::async(std::launch::async,
                       [this, options] { return platform::mcp::serve(handler_, options); });
    send(
        R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})");
    EXPECT_EQ(receive()["id"], 1);
    send(R"({"jsonrpc":"2.0","method":"notifications/initialized"})");
  }
  ~Session() {
    for (int fd : {server_in_, client_out_, client_in_, server_out_})
      if (fd >= 0) ::close(fd);
  }

  const OrvanDbServer& server() const { return server_; }
  Ran& ran() { return *ran_; }
  StartGate& gate() { return *gate_; }

  void send(const std::string& line) {
    const std::string l = line + "\n";
    ASSERT_EQ(::write(client_out_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  // The next line the server wrote, parsed; null at the end of its output.
  Json receive() {
    for (;;) {
      if (auto nl = pending_.find('\n'); nl != std::string::npos) {
        Json line = Json::parse(pending_.substr(0, nl));
        pending_.erase(0, nl + 1);
        return line;
      }
      char buf[65536];
      const ssize_t n = ::read(client_in_, buf, sizeof buf);
      if (n <= 0) return Json();
      pending_.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Ends the input, waits for the session to end and gives the ids of every
  // answer it wrote after what was received so far.
  std::vector<Json> finish() {
    ::close(client_out_);
    client_out_ = -1;
    // The session may be writing an answer that only drains as it is read.
    std::vector<Json> ids;
    std::thread closer([this] {
      EXPECT_TRUE(done_.get().has_value());
      ::close(server_out_);
      server_out_ = -1;
    });
    for (Json line = receive(); !line.is_null(); line = receive()) ids.push_back(line["id"]);
    closer.join();
    return ids;
  }

 private:
  OrvanDbServer make_server(bool gated_start) {
    auto services = placeholder_services(std::nullopt);
    services.start_engine = [ran = ran_, gate = gated_start ? gate_ : nullptr](
                                std::optional<std::string>, engine::EngineLaunch,
                                engine::SessionAccess) -> Result<std::unique_ptr<EngineView>> {
      if (gate) {
        gate->reached.count_down();
        gate->opened.wait();
      }
      return std::make_unique<RecordingEngine>(ran);
    };
    return OrvanDbServer::make_with(std::nullopt, {.read_only = false, .no_daemon = true},
                                    std::move(services));
  }

  std::shared_ptr<Ran> ran_;
  std::shared_ptr<StartGate> gate_;
  OrvanDbServer server_;
  RequestHandler handler_;
  int server_in_ = -1, client_out_ = -1, client_in_ = -1, server_out_ = -1;
  std::string pending_;
  std::future<std::expected<void, platform::mcp::InitError>> done_;
};

TEST(QueryWaits, TheEngineSlotHeldElsewhereLetsTheCancelThrough) {
  Session s(false);
  {
    // The slot, as a call on another thread would hold it: the query's first wait.
    auto held = s.server().state()->engine->lock();
    s.send(query_call(2, "SELECT 2"));
    s.send(cancel_of(2));
    s.send(ping(3));
    EXPECT_EQ(s.receive()["id"], 3);
  }
  // The cancelled call is never answered.
  EXPECT_EQ(s.finish(), std::vector<Json>{});
}

TEST(QueryWaits, AnEngineStartingLetsTheCancelThrough) {
  Session s(true);
  s.send(query_call(2, "SELECT 2"));
  s.gate().reached.wait();
  s.send(cancel_of(2));
  s.send(ping(3));
  EXPECT_EQ(s.receive()["id"], 3);
  s.gate().open.set_value();
  EXPECT_EQ(s.finish(), std::vector<Json>{});
}

TEST(QueryWaits, AFullOutputPipeLetsTheCancelThrough) {
  Session s(false);
  // The engine is started and the slot free: the big answer's write is the
  // next call's first wait.
  s.send(query_call(2, "SELECT 1"));
  EXPECT_EQ(s.receive()["id"], 2);
  s.send(query_call(3, kBigSql));
  s.send(cancel_of(3));
  s.send(query_call(4, "SELECT 4"));
  // Read and run while the answer to 3 waits for the client to read it (its
  // cancel came after that answer was made, so it is still written).
  s.ran().wait_for("SELECT 4");
  EXPECT_EQ(s.receive()["id"], 3);
  EXPECT_EQ(s.receive()["id"], 4);
  EXPECT_EQ(s.finish(), std::vector<Json>{});
}

}  // namespace
}  // namespace rurezor::server
