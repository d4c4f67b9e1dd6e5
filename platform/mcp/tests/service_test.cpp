/*
 * Runs the server against a scripted client over two pipes and checks the lines it writes back. A
 * Running holds the pipes, a TestHandler and the future of a serve call on its own thread. The
 * handshake comes first, then requests go in as lines, and closing the input or a stop descriptor
 * ends the session. The handler's tools block on latches and promises shared with the test thread,
 * so a test can wait until a call is running, send something meanwhile, and then release it. The
 * last tests cover detached tasks and prompt arguments without a session.
 */
#include "platform/mcp/service.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/mcp/cancel.hpp"
#include "platform/mcp/json_string.hpp"
#include "platform/mcp/router.hpp"
#include "platform/mcp/runtime.hpp"
#include "platform/wait_notice.hpp"

namespace platform::mcp {
namespace {

// Lives for one call only: the parameters are a copy, but the request is a reference to the
// context that call_tool was given.
struct TestCtx {
  CallToolParams params;
  RequestContext& request;
};

// A small server: one slow tool, one that notifies, one task-only tool.
// Texts with every kind of escape, around several pipe capacities of plain ones.
CallToolResult large_escaped_result() {
  std::string text;
  // A row is 15 bytes plus its digits, and escaping adds 5 more for the two quotes, the tab, the
  // backslash and the newline. Over 40,000 rows that makes a literal of about 989,000 bytes, which
  // the size check in the test of this answer relies on.
  for (int i = 0; i < 40'000; ++i) text += "row \"" + std::to_string(i) + "\"\t\\ caf\xc3\xa9\n";
  std::string literal = "\"";
  append_escaped(literal, text);
  literal.push_back('"');
  return CallToolResult{{TextContent{"```sql\nSELECT 1\n```"},
                         EscapedTextContent{std::move(literal)}, TextContent{"after"}},
                        std::nullopt,
                        false};
}

class TestHandler : public ServerHandler {
 public:
  InitializeResult initialize(const InitializeParams& params, RequestContext& ctx) override {
    ctx.peer.set_peer_info(params.raw);
    // Overwritten by each initialize request, so it shows which one reached the handler last.
    last_client = params.client_name + " " + params.client_version;
    InitializeResult result;
    result.server_info = {"test", std::nullopt, "1.0", std::nullopt};
    return result;
  }

  // Built anew for every list and every call. The tools keep no state of their own: what must
  // outlast a call sits in the handler, which the lambdas reach through `this`.
  ToolRouter<TestCtx> router() {
    ToolRouter<TestCtx> r;
    r.add(Tool{"slow",
               "waits until released",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [this](TestCtx&) -> Outcome<CallToolResult> {
            // The latch tells the test that the call is running before it blocks. A promise gives
            // out its future once and the latch counts one arrival, so a handler can serve this
            // tool only once.
            slow_started.count_down();
            release.get_future().wait();
            return CallToolResult{{TextContent{"done"}}, Json("done"), false};
          });
    r.add(Tool{"notify",
               "sends a notification from the background",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [](TestCtx& c) -> Outcome<CallToolResult> {
            // The peer is copied, because the background task may run after the call has returned
            // and its request context is gone. For the same reason the notification and the answer
            // can come out in either order.
            Peer peer = c.request.peer;
            EXPECT_TRUE(spawn_detached([peer] {
              (void)peer.notify("notifications/resources/updated", Json{{"uri", "x://y"}});
            }));
            return CallToolResult{{TextContent{"ok"}}, std::nullopt, false};
          });
    r.add(Tool{"stoppable",
               "runs until its request's stop runs",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [this](TestCtx&) -> Outcome<CallToolResult> {
            // Declared before the registration, so it is destroyed after it: the callback holds a
            // reference to this promise.
            std::promise<void> stopped;
            auto registration =
                CancelToken::on_cancel(current_cancel_token(), [&stopped] { stopped.set_value(); });
            // Counted down only once the callback is registered, so a cancellation sent after the
            // latch opens finds something to stop.
            stoppable_started.count_down();
            stopped.get_future().wait();
            return CallToolResult{{TextContent{"stopped"}}, std::nullopt, true};
          });
    r.add(Tool{"gate",
               "waits for the gate to open, counting the calls that wait at once",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [this](TestCtx&) -> Outcome<CallToolResult> {
            // The count includes this call, so `now` is the number waiting at this moment.
            const int now = ++gate_waiting;
            // Raises the maximum to `now` without a lock. With 3 stored and `now` at 5 the
            // exchange writes 5; if another thread has stored 6 meanwhile, the exchange fails,
            // `seen` becomes 6 and the loop ends with the larger value kept.
            for (int seen = most_at_gate;
                 seen < now && !most_at_gate.compare_exchange_weak(seen, now);) {
            }
            gate_open.wait();
            --gate_waiting;
            return CallToolResult{{TextContent{"through"}}, std::nullopt, false};
          });
    // Served where they were read (see `hands_reading_over_when_waiting`).
    r.add(Tool{"here_quick",
               "answers at once, noting its thread",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [this](TestCtx&) -> Outcome<CallToolResult> {
            // Calls may run on different threads, and the test thread reads the list too, so each
            // access takes the mutex.
            std::lock_guard lock(threads_mutex);
            here_threads.push_back(std::this_thread::get_id());
            return CallToolResult{{TextContent{"quick"}}, std::nullopt, false};
          });
    r.add(Tool{"here_waits",
               "gives notice, then waits until released",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [this](TestCtx&) -> Outcome<CallToolResult> {
            // Notice comes before the latch: once the test sees the latch open, reading has been
            // offered to another thread and the next line can be sent.
            platform::WaitNotice::about_to_wait();
            here_waiting.count_down();
            here_release.get_future().wait();
            return CallToolResult{{TextContent{"waited"}}, std::nullopt, false};
          });
    r.add(Tool{"here_reads",
               "waits for a byte on its own pipe, as a call waits for the engine",
               std::make_shared<const Json>(Json{{"type", "object"}}),
               {},
               {}},
          [this](TestCtx&) -> Outcome<CallToolResult> {
            {
              std::lock_guard lock(threads_mutex);
              here_threads.push_back(std::this_thread::get_id());
            }
            // Opens before the wait itself begins, so the latch alone does not prove that the call
            // is already inside before_read. The test allows some extra time where that matters.
            reads_waiting.count_down();
            platform::WaitNotice::before_read(answer_pipe[0]);
            // Recorded right after the wait and before the answer is sent, so the test may read it
            // once it has the answer. It is true if the notice was not used up, which means that
            // reading stayed on this thread.
            notice_kept = platform::WaitNotice::pending();
            char byte = 0;
            // The pipe is a blocking one, so this waits for the test's byte if before_read came
            // back because of session input instead.
            const bool read = ::read(answer_pipe[0], &byte, 1) == 1;
            return CallToolResult{{TextContent{read ? "read" : "none"}}, std::nullopt, false};
          });
    // Called without a task it is refused by check_task_support, and with one call_tool answers
    // through enqueue_tool_task, so the empty result here is not reached.
    r.add(Tool{"needs_task", "", nullptr, {}, TaskSupport::Required},
          [](TestCtx&) -> Outcome<CallToolResult> { return CallToolResult{}; });
    return r;
  }

  Outcome<std::vector<Tool>> list_tools(RequestContext&) override { return router().list(); }

  // Chooses by the prefix of the tool name, so a new tool named `here_...` is served on the
  // reading thread and must give notice before it blocks. The object check comes first because
  // `value` throws on any other kind of JSON.
  bool hands_reading_over_when_waiting(std::string_view method, const Json& params) const override {
    return method == "tools/call" && params.is_object() &&
           params.value("name", "").starts_with("here_");
  }

  Outcome<CallToolResult> call_tool(CallToolParams params, RequestContext& ctx) override {
    // Not listed: an answer far larger than a pipe holds, mostly an escaped text.
    if (params.name == "large_escaped") return large_escaped_result();
    // The router must outlive the call below, since `route` points into it. The definition is
    // copied out for the check.
    auto r = router();
    std::optional<Tool> def;
    if (auto* route = r.find(params.name)) def = route->definition;
    // An unknown tool leaves `def` empty and passes this check. With a task it then gets the error
    // of enqueue_tool_task, and without one the router answers that the tool was not found.
    if (auto refusal = check_task_support(def, params.task.has_value())) {
      return std::unexpected(*refusal);
    }
    if (params.task) return std::unexpected(enqueue_tool_task(params.name));
    TestCtx c{params, ctx};
    return r.call(params.name, c);
  }

  std::string last_client;
  std::latch slow_started{1};
  std::latch stoppable_started{1};
  std::promise<void> release;
  std::promise<void> open_gate;
  // Shared, because many calls wait on the same gate while a plain future serves a single waiter.
  // It must stay below `open_gate`, from which it is initialized.
  std::shared_future<void> gate_open = open_gate.get_future().share();
  std::atomic<int> gate_waiting = 0;
  std::atomic<int> most_at_gate = 0;
  std::mutex threads_mutex;
  std::vector<std::thread::id> here_threads;
  std::latch here_waiting{1};
  std::promise<void> here_release;
  // The "engine" of `here_reads`: the test writes its answer.
  std::array<int, 2> answer_pipe = [] {
    std::array<int, 2> fds{-1, -1};
    EXPECT_EQ(::pipe2(fds.data(), O_CLOEXEC), 0);
    return fds;
  }();
  std::latch reads_waiting{1};
  std::atomic<bool> notice_kept = false;

  TestHandler() = default;
  // The handler owns the two pipe descriptors, and a copy would close them a second time.
  TestHandler(const TestHandler&) = delete;
  TestHandler& operator=(const TestHandler&) = delete;
  ~TestHandler() override {
    for (int fd : answer_pipe)
      if (fd >= 0) ::close(fd);
  }
};

class Pipes {
 public:
  // The first pipe carries the client's lines to the server, the second the server's lines back.
  // Index 0 of a pipe is its read end, so the server gets a[0] and b[1].
  Pipes() {
    int a[2], b[2];
    EXPECT_EQ(::pipe2(a, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(b, O_CLOEXEC), 0);
    server_in = a[0];
    client_out = a[1];
    client_in = b[0];
    server_out = b[1];
  }
  ~Pipes() {
    for (int fd : {server_in, client_out, client_in, server_out})
      if (fd >= 0) ::close(fd);
  }
  // Adds the newline that ends a message. The write blocks while the pipe is full, so a line
  // larger than the pipe gets through only while the server is reading. Several messages can go in
  // one write if the caller puts newlines between them.
  void send(const std::string& line) {
    std::string l = line + "\n";
    ASSERT_EQ(::write(client_out, l.data(), l.size()), static_cast<ssize_t>(l.size()));
  }
  void close_input() {
    ::close(client_out);
    // Marks the descriptor as closed, so that the destructor does not close a number the system
    // may have given to something else since.
    client_out = -1;
  }
  // The next line the server wrote; empty on time-out.
  std::string receive(int timeout_ms = 5000) {
    // Bytes after the newline stay in `pending` for the next call: if one read brings `A\nB\n`,
    // this call returns A and the next returns B without touching the pipe.
    for (;;) {
      auto nl = pending.find('\n');
      if (nl != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        return line;
      }
      pollfd p{client_in, POLLIN, 0};
      // The time-out applies to each wait for more bytes, not to the whole line, so a long line
      // that keeps arriving is not cut off.
      if (::poll(&p, 1, timeout_ms) <= 0) return {};
      char buf[65536];
      ssize_t n = ::read(client_in, buf, sizeof buf);
      // The end of the output and a read error also give an empty string, so a caller cannot tell
      // them from a time-out.
      if (n <= 0) return {};
      pending.append(buf, static_cast<std::size_t>(n));
    }
  }
  Json receive_json() {
    auto line = receive();
    EXPECT_FALSE(line.empty()) << "no answer";
    // A null value lets the caller's comparisons fail in the usual way, where parsing an empty
    // text would throw.
    return line.empty() ? Json() : Json::parse(line);
  }

  int server_in, client_out, client_in, server_out;
  std::string pending;
};

const char* kInit =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"9"}}})";
const char* kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

// The order of the members matters. Members are destroyed in reverse, and the future of std::async
// waits in its destructor for serve to return, so the handler and the pipes that serve uses must
// be declared before it. The thread also holds `this`, so the object must stay in place once
// started.
struct Running {
  Pipes pipes;
  TestHandler handler;
  std::future<std::expected<void, InitError>> done;
  // Copied into the options by start(), so a test that wants a stop descriptor sets it before
  // that.
  int stop_fd = -1;

  void start() {
    ServeOptions options;
    options.input_fd = pipes.server_in;
    options.output_fd = pipes.server_out;
    options.stop_fd = stop_fd;
    // The explicit launch policy makes serve run at once on another thread. A deferred call would
    // not begin before done.get(), and the test would wait in vain for answers.
    done = std::async(std::launch::async, [this, options] { return serve(handler, options); });
  }
  // Waits for the answer to initialize before it sends the notification, which itself has no
  // answer. A failed ASSERT here leaves only this function, not the test that called it.
  void open_session() {
    start();
    pipes.send(kInit);
    auto init = pipes.receive_json();
    ASSERT_EQ(init["id"], 1);
    pipes.send(kInitialized);
  }
  // The future can be read once, so a test calls either this or done.get(). The latter is for
  // sessions that have closed their input already or must end while it is open.
  std::expected<void, InitError> finish() {
    pipes.close_input();
    return done.get();
  }
};

TEST(Serve, HandshakeThenRequestsThenCleanEnd) {
  Running s;
  s.open_session();
  EXPECT_EQ(s.handler.last_client, "c 9");
  s.pipes.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  EXPECT_TRUE(s.finish().has_value());
}

TEST(Serve, EveryIdIsEchoedAsItWasSent) {
  Running s;
  s.open_session();
  // These ids would change if they were read as numbers and printed again. 9007199254740993 is
  // 2^53 + 1, which a double cannot hold, the 30-digit one fits no 64-bit integer, and `1e23`,
  // `-0.0` and `2E+300` have more than one spelling.
  for (const char* id : {"\"p\"", "7", "-3", "9007199254740993", "18446744073709551615",
                         "123456789012345678901234567890", "1e23", "1.5", "-0.0", "2E+300"}) {
    SCOPED_TRACE(id);
    s.pipes.send(std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"method":"ping"})");
    EXPECT_EQ(s.pipes.receive(),
              std::string(R"({"jsonrpc":"2.0","id":)") + id + R"(,"result":{}})");
  }
  // An error answer too.
  s.pipes.send(R"({"jsonrpc":"2.0","id":1e23,"method":"no/such"})");
  EXPECT_TRUE(s.pipes.receive().starts_with(R"({"jsonrpc":"2.0","id":1e23,"error":)"));
  EXPECT_TRUE(s.finish().has_value());
}

// A long line is read whole whether it ends the input read so far or other
// lines follow it in the same read, and the lines after it are read too.
TEST(Serve, LongLinesAndTheLinesAfterThemAreReadWhole) {
  Running s;
  s.open_session();
  // 3 MiB, far more than a pipe holds by default, so the server has to put the line together from
  // many reads.
  const std::string padding(3u << 20, 'x');
  const std::string big =
      R"({"jsonrpc":"2.0","id":"big","method":"ping","params":{"pad":")" + padding + R"("}})";
  const std::string small = R"({"jsonrpc":"2.0","id":"small","method":"ping"})";
  for (const bool together : {false, true}) {
    SCOPED_TRACE(together ? "in one write" : "one by one");
    if (together) {
      // Both messages go out in a single write, so the end of the long line and the short one can
      // arrive in the same read. The server must keep what follows the newline.
      s.pipes.send(big + "\n" + small);
    } else {
      s.pipes.send(big);
      EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"big","result":{}})");
      s.pipes.send(small);
    }
    if (together) {
      EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"big","result":{}})");
    }
    EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"small","result":{}})");
  }
  EXPECT_TRUE(s.finish().has_value());
}

TEST(Serve, InputClosedBeforeHandshakeIsAnInitError) {
  Running s;
  s.start();
  auto result = s.finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text, "connection closed: initialize request");
  // Tells a client that closed without a word from one that broke off after it had sent something.
  EXPECT_TRUE(result.error().nothing_received);
}

TEST(Serve, InputClosedAfterAMessageWasReadIsNotAQuietEnd) {
  struct Case {
    std::vector<std::string> lines;
    bool nothing_received;
  };
  // Blank lines do not count as a message. A line that is not JSON, a ping and an initialize
  // without its notification all do, although the session ends in an init error in every case.
  const std::vector<Case> cases = {
      {{"", "  "}, true},
      {{"{not json"}, false},
      {{R"({"jsonrpc":"2.0","id":"p","method":"ping"})"}, false},
      {{kInit}, false},
  };
  for (const auto& c : cases) {
    Running s;
    s.start();
    // The server's answers are left unread: they are short and stay in the pipe.
    for (const auto& line : c.lines) s.pipes.send(line);
    auto result = s.finish();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().nothing_received, c.nothing_received) << c.lines.front();
  }
}

// A stop signal between the initialize answer and the initialized
// notification ends the session in order; closed input there is still a
// failed start (the case above).
TEST(Serve, AStopAfterTheInitializeAnswerIsAnOrderlyEnd) {
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  Running s;
  s.stop_fd = stop[0];
  s.start();
  s.pipes.send(kInit);
  ASSERT_EQ(s.pipes.receive_json()["id"], 1);
  // A byte in the pipe makes the stop descriptor readable.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  // The input is still open here, so serve can return only because of the stop descriptor. Its
  // ends are closed after that, when serve no longer watches them.
  EXPECT_TRUE(s.done.get().has_value());
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(Serve, OtherRequestFirstIsAnInitError) {
  Running s;
  s.start();
  s.pipes.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
  // The client gets an error answer first. Then serve returns by itself, which is why the test
  // reads the future without closing the input.
  auto refusal = s.pipes.receive_json();
  EXPECT_EQ(refusal["error"]["code"], -32600);
  auto result = s.done.get();
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().text.find("expected initialize request"), std::string::npos);
}

TEST(Serve, PingAndBadLinesDuringHandshakeDoNotEndIt) {
  Running s;
  s.start();
  // The bad line gets an error with a null id and the ping a normal answer, both before initialize
  // has been sent. The handshake must still go through afterwards.
  s.pipes.send("{not json");
  EXPECT_EQ(s.pipes.receive(),
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})");
  s.pipes.send(R"({"jsonrpc":"2.0","id":7,"method":"ping"})");
  EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":7,"result":{}})");
  s.pipes.send(kInit);
  EXPECT_EQ(s.pipes.receive_json()["id"], 1);
  s.pipes.send(kInitialized);
  EXPECT_TRUE(s.finish().has_value());
}

// The answer is compared as a whole line, so the order of members and the wording of messages are
// part of what is checked.
struct BadLine {
  const char* name;
  const char* line;
  const char* answer;
};
// Roughly in the order in which a line can fail: text that does not parse (-32700, null id), JSON
// that is no valid request (-32600, with the id if there is one), unknown methods (-32601, with
// the method as message), then bad parameters and refused tool calls. Completion is the one entry
// that gets a result, an empty list of values.
const BadLine kBadLines[] = {
    {"not json", "[1,",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
    {"invalid utf-8", "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"\xff\"}",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"Parse error"}})"},
    {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: batches are not supported"}})"},
    {"scalar", "42",
     R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"Invalid Request: expected an object"}})"},
    {"wrong version", R"({"jsonrpc":"1.0","id":3,"method":"ping"})",
     R"({"jsonrpc":"2.0","id":3,"error":{"code":-32600,"message":"Invalid Request: \"jsonrpc\" must be \"2.0\""}})"},
    {"method not a string", R"({"jsonrpc":"2.0","id":4,"method":5})",
     R"({"jsonrpc":"2.0","id":4,"error":{"code":-32600,"message":"Invalid Request: \"method\" must be a string"}})"},
    {"no method", R"({"jsonrpc":"2.0","id":5})",
     R"({"jsonrpc":"2.0","id":5,"error":{"code":-32600,"message":"Invalid Request: missing \"method\""}})"},
    {"unknown method", R"({"jsonrpc":"2.0","id":6,"method":"no/such"})",
     R"({"jsonrpc":"2.0","id":6,"error":{"code":-32601,"message":"no/such"}})"},
    {"logging", R"({"jsonrpc":"2.0","id":7,"method":"logging/setLevel","params":{"level":"info"}})",
     R"({"jsonrpc":"2.0","id":7,"error":{"code":-32601,"message":"logging/setLevel"}})"},
    {"tasks", R"({"jsonrpc":"2.0","id":8,"method":"tasks/list"})",
     R"({"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"tasks/list"}})"},
    {"completion", R"({"jsonrpc":"2.0","id":9,"method":"completion/complete","params":{}})",
     R"({"jsonrpc":"2.0","id":9,"result":{"completion":{"values":[]}}})"},
    {"call without name", R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{}})",
     R"({"jsonrpc":"2.0","id":10,"error":{"code":-32602,"message":"invalid params: missing field `name`"}})"},
    {"params not an object", R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":[1]})",
     R"({"jsonrpc":"2.0","id":11,"error":{"code":-32602,"message":"invalid params: expected an object"}})"},
    {"arguments not an object",
     R"({"jsonrpc":"2.0","id":12,"method":"tools/call","params":{"name":"slow","arguments":[1]}})",
     R"({"jsonrpc":"2.0","id":12,"error":{"code":-32602,"message":"invalid params: field `arguments` must be an object"}})"},
    {"unknown tool", R"({"jsonrpc":"2.0","id":13,"method":"tools/call","params":{"name":"x"}})",
     R"({"jsonrpc":"2.0","id":13,"error":{"code":-32602,"message":"tool not found"}})"},
    {"unknown tool as task",
     R"({"jsonrpc":"2.0","id":14,"method":"tools/call","params":{"name":"x","task":{}}})",
     R"({"jsonrpc":"2.0","id":14,"error":{"code":-32603,"message":"Task processing not implemented"}})"},
    {"tool without task support as task",
     R"({"jsonrpc":"2.0","id":15,"method":"tools/call","params":{"name":"notify","task":{}}})",
     R"({"jsonrpc":"2.0","id":15,"error":{"code":-32602,"message":"Tool does not support task-based invocation"}})"},
    {"task-only tool without task",
     R"({"jsonrpc":"2.0","id":16,"method":"tools/call","params":{"name":"needs_task"}})",
     R"({"jsonrpc":"2.0","id":16,"error":{"code":-32601,"message":"Tool requires task-based invocation"}})"},
    {"read without uri",
     R"({"jsonrpc":"2.0","id":17,"method":"resources/read","params":{"uri":3}})",
     R"({"jsonrpc":"2.0","id":17,"error":{"code":-32602,"message":"invalid params: field `uri` must be a string"}})"},
};

TEST(Serve, BadInputGetsErrorsAndTheSessionGoesOn) {
  Running s;
  s.open_session();
  for (const auto& c : kBadLines) {
    SCOPED_TRACE(c.name);
    s.pipes.send(c.line);
    EXPECT_EQ(s.pipes.receive(), c.answer);
  }
  // None of the next three lines gets an answer: a blank line, an unknown notification and a
  // response that matches no request. The ping after them proves it, since its answer must be the
  // next line out.
  s.pipes.send("");
  s.pipes.send(R"({"jsonrpc":"2.0","method":"notifications/unknown"})");
  s.pipes.send(R"({"jsonrpc":"2.0","id":99,"result":{}})");  // a response to nothing
  s.pipes.send(R"({"jsonrpc":"2.0","id":100,"method":"ping"})");
  EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":100,"result":{}})");
  EXPECT_TRUE(s.finish().has_value());
}

TEST(Serve, PingIsAnsweredWhileAToolCallIsSlow) {
  Running s;
  s.open_session();
  s.pipes.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"slow"}})");
  // Without this wait the ping could be read before the call has begun, and the test would show
  // nothing about a slow one.
  s.handler.slow_started.wait();
  s.pipes.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  s.pipes.send(R"({"jsonrpc":"2.0","id":"l","method":"tools/list"})");
  auto list = s.pipes.receive_json();
  EXPECT_EQ(list["id"], "l");
  // Counts the tools that router() adds; `large_escaped` is answered without being listed. A tool
  // added there changes this number and the sorted list checked further down.
  EXPECT_EQ(list["result"]["tools"].size(), 8u);
  s.handler.release.set_value();
  auto slow = s.pipes.receive_json();
  EXPECT_EQ(slow["id"], "slow");
  EXPECT_EQ(slow["result"]["structuredContent"], "done");
  EXPECT_TRUE(s.finish().has_value());
}

TEST(Serve, InFlightCallsAreAnsweredAfterEndOfInput) {
  Running s;
  s.open_session();
  s.pipes.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"slow"}})");
  s.handler.slow_started.wait();
  s.pipes.close_input();
  // The slow tool does not watch for cancellation, so it is still blocked when the input ends.
  // serve has to wait for it and write its answer before it returns.
  s.handler.release.set_value();
  EXPECT_EQ(s.pipes.receive_json()["id"], "slow");
  EXPECT_TRUE(s.done.get().has_value());
}

TEST(Serve, ACancelledRequestIsStoppedAndNotAnswered) {
  Running s;
  s.open_session();
  s.pipes.send(
      R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":"stoppable"}})");
  // The callback is registered by now, so the cancellation below cannot come too early.
  s.handler.stoppable_started.wait();
  // A cancel of an unknown id changes nothing.
  s.pipes.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"x"}})");
  s.pipes.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long","reason":"t"}})");
  // The stop ran (the tool returned); the next answer is the ping's, not the tool's.
  s.pipes.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(s.pipes.receive_json()["id"], "after");
  EXPECT_TRUE(s.finish().has_value());
  // The ping's answer alone would not rule out a late answer to the cancelled call. serve has
  // returned by now, so whatever it wrote is already in the pipe or in `pending`.
  EXPECT_EQ(s.pipes.receive(1000), "");
}

TEST(Serve, EndOfInputStopsRunningWorkAndStillAnswersIt) {
  Running s;
  s.open_session();
  s.pipes.send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"stoppable"}})");
  s.handler.stoppable_started.wait();
  s.pipes.close_input();
  // Here the stopped call is answered, unlike one that the client cancelled: the client did not
  // give up the request, so it gets the tool's result with its error flag.
  Json answer = s.pipes.receive_json();
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_TRUE(s.done.get().has_value());
}

// A readable stop descriptor ends the session while its input is still
// open, as the input's end would: the running work is stopped and answered.
TEST(Serve, StopDescriptorEndsTheSessionAsTheEndOfInputDoes) {
  int stop[2];
  ASSERT_EQ(::pipe2(stop, O_CLOEXEC), 0);
  Running s;
  s.stop_fd = stop[0];
  s.open_session();
  s.pipes.send(R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"stoppable"}})");
  s.handler.stoppable_started.wait();
  // Sent only after the tool has registered its callback, so the stop meets work that is really
  // running.
  ASSERT_EQ(::write(stop[1], "x", 1), 1);
  Json answer = s.pipes.receive_json();
  EXPECT_EQ(answer["id"], 7);
  EXPECT_EQ(answer["result"]["isError"], true);
  EXPECT_TRUE(s.done.get().has_value());
  ::close(stop[0]);
  ::close(stop[1]);
}

TEST(Serve, BackgroundNotificationReachesThePeer) {
  Running s;
  s.open_session();
  s.pipes.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify"}})");
  Json a = s.pipes.receive_json();
  Json b = s.pipes.receive_json();
  // The notification comes from a detached task and may overtake the answer or follow it. Only the
  // notification has a `method` member.
  const Json& note = a.contains("method") ? a : b;
  EXPECT_EQ(
      note,
      Json::parse(
          R"({"jsonrpc":"2.0","method":"notifications/resources/updated","params":{"uri":"x://y"}})"));
  EXPECT_TRUE(s.finish().has_value());
}

// Each blocking call runs on the thread that read it while reading goes on
// elsewhere: calls that arrive together, or while another is held up, are
// all served, and each can still reach the runtime's background tasks.
TEST(Serve, BlockingCallsRunSideBySide) {
  Running s;
  s.open_session();
  s.pipes.send(R"({"jsonrpc":"2.0","id":"slow","method":"tools/call","params":{"name":"slow"}})");
  s.handler.slow_started.wait();
  // Three calls in one write, read from one buffer.
  s.pipes.send(
      std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"notify"}})") +
      "\n" + R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"notify"}})" + "\n" +
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"notify"}})");
  // A multiset, because the order is open while the number of each counts: three answers and three
  // equal notifications make six lines. The ids are dumped as text so that they can stand beside
  // the method names.
  std::multiset<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    Json m = s.pipes.receive_json();
    seen.insert(m.contains("method") ? m["method"].get<std::string>() : m["id"].dump());
  }
  EXPECT_EQ(seen, (std::multiset<std::string>{"1", "2", "3", "notifications/resources/updated",
                                              "notifications/resources/updated",
                                              "notifications/resources/updated"}));
  // The slow call has been blocked all this time, so the six lines above were served beside it.
  s.handler.release.set_value();
  EXPECT_EQ(s.pipes.receive_json()["id"], "slow");
  EXPECT_TRUE(s.finish().has_value());
}

// Beyond what the blocking pool can run at once, calls wait for a thread
// while reading goes on: the thread count stays bounded whatever a client sends.
TEST(Serve, CallsBeyondThePoolWaitAndReadingGoesOn) {
  constexpr int kPool = 256;  // the blocking pool's bound
  // 296 calls: 256 fill the pool and 40 have to wait for a thread.
  constexpr int kCalls = kPool + 40;
  Running s;
  s.open_session();
  for (int i = 0; i < kCalls; ++i) {
    s.pipes.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(i) +
                 R"(,"method":"tools/call","params":{"name":"gate"}})");
  }
  while (s.handler.gate_waiting < kPool) std::this_thread::yield();
  // Every thread of the pool is held at the gate now, so this answer shows that reading does not
  // depend on a free one. If the pool's bound became smaller than kPool, the loop above would
  // never end.
  s.pipes.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  s.handler.open_gate.set_value();
  std::set<int> answered;
  // Answers come in any order. Collecting the ids in a set shows that all 296 were answered and
  // none of them twice.
  for (int i = 0; i < kCalls; ++i) answered.insert(s.pipes.receive_json()["id"].get<int>());
  EXPECT_EQ(answered.size(), static_cast<std::size_t>(kCalls));
  // Equality checks both sides: the pool was filled, and no more calls than its bound ran at once.
  EXPECT_EQ(s.handler.most_at_gate, kPool);
  EXPECT_TRUE(s.finish().has_value());
}

// A call that never waits is served by the thread that read it, which then
// reads on: no other thread is woken for it.
TEST(Serve, ACallServedWhereItWasReadKeepsReadingThere) {
  Running s;
  s.open_session();
  // Each call is sent only after the answer to the one before, so they never overlap and a single
  // thread can serve them all.
  for (int id : {1, 2, 3}) {
    s.pipes.send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                 R"(,"method":"tools/call","params":{"name":"here_quick"}})");
    EXPECT_EQ(s.pipes.receive_json()["id"], id);
  }
  EXPECT_TRUE(s.finish().has_value());
  std::lock_guard lock(s.handler.threads_mutex);
  ASSERT_EQ(s.handler.here_threads.size(), 3u);
  EXPECT_EQ(s.handler.here_threads[0], s.handler.here_threads[1]);
  EXPECT_EQ(s.handler.here_threads[1], s.handler.here_threads[2]);
}

// Once such a call gives notice that it waits, reading goes on elsewhere:
// a ping, another call and a cancellation are read while it waits.
TEST(Serve, ACallThatGivesNoticeHandsReadingOverBeforeItWaits) {
  Running s;
  s.open_session();
  s.pipes.send(
      R"({"jsonrpc":"2.0","id":"w","method":"tools/call","params":{"name":"here_waits"}})");
  s.handler.here_waiting.wait();
  // `here_waits` stays blocked from here until it is released near the end, so all the answers in
  // between come from other threads.
  s.pipes.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
  EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
  s.pipes.send(
      R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"here_quick"}})");
  EXPECT_EQ(s.pipes.receive_json()["id"], "q");
  s.pipes.send(
      R"({"jsonrpc":"2.0","id":"long","method":"tools/call","params":{"name":"stoppable"}})");
  s.handler.stoppable_started.wait();
  s.pipes.send(
      R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"long"}})");
  // The cancelled call gives no answer, so the next line must be this ping's.
  s.pipes.send(R"({"jsonrpc":"2.0","id":"after","method":"ping"})");
  EXPECT_EQ(s.pipes.receive_json()["id"], "after");
  s.handler.here_release.set_value();
  EXPECT_EQ(s.pipes.receive_json()["id"], "w");
  EXPECT_TRUE(s.finish().has_value());
}

// A wait for an answer to read watches the session's input: an answer that
// comes first hands nothing over (the next call is read and served by the
// same thread); input that comes first hands reading over while the call
// still waits.
TEST(Serve, AWaitForAnAnswerHandsReadingOverOnlyWhenInputComesFirst) {
  // Each round starts a new server and handler, since the latch and the list of threads serve for
  // one round only.
  for (const bool input_first : {false, true}) {
    SCOPED_TRACE(input_first ? "input first" : "answer first");
    Running s;
    s.open_session();
    s.pipes.send(
        R"({"jsonrpc":"2.0","id":"r","method":"tools/call","params":{"name":"here_reads"}})");
    s.handler.reads_waiting.wait();
    if (input_first) {
      // The answer to the ping shows that reading has already moved to another thread while the
      // call still waits for its byte.
      s.pipes.send(R"({"jsonrpc":"2.0","id":"p","method":"ping"})");
      EXPECT_EQ(s.pipes.receive(), R"({"jsonrpc":"2.0","id":"p","result":{}})");
    } else {
      // Time for the call to be inside its wait.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_EQ(::write(s.handler.answer_pipe[1], "x", 1), 1);
    Json answer = s.pipes.receive_json();
    EXPECT_EQ(answer["id"], "r");
    EXPECT_EQ(answer["result"]["content"][0]["text"], "read");
    // The notice is still pending if the answer came first and used up if the session's input did.
    EXPECT_EQ(s.handler.notice_kept.load(), !input_first);
    s.pipes.send(
        R"({"jsonrpc":"2.0","id":"q","method":"tools/call","params":{"name":"here_quick"}})");
    EXPECT_EQ(s.pipes.receive_json()["id"], "q");
    EXPECT_TRUE(s.finish().has_value());
    std::lock_guard lock(s.handler.threads_mutex);
    // One entry from `here_reads` and one from `here_quick`. The two are compared only if the
    // answer came first: after a handover the second call may run on any thread, so nothing is
    // claimed about it.
    ASSERT_EQ(s.handler.here_threads.size(), 2u);
    if (!input_first) {
      EXPECT_EQ(s.handler.here_threads[0], s.handler.here_threads[1]);
    }
  }
}

TEST(Serve, ALargeEscapedAnswerIsTheLineOfItsTree) {
  Running s;
  s.open_session();
  s.pipes.send(
      R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"large_escaped"}})");
  const std::string line = s.pipes.receive();
  // The members are set in the order in which the server writes them, because the comparison is of
  // text and not of JSON values.
  Json expected = Json::object();
  expected["jsonrpc"] = "2.0";
  expected["id"] = 5;
  expected["result"] = to_json(large_escaped_result());
  EXPECT_GT(line.size(), 900'000u);
  // A plain comparison with a short excerpt keeps a failure from printing two lines of about a
  // megabyte each.
  EXPECT_TRUE(line == dump_compact(expected)) << line.substr(0, 200);
  // Shows that the long answer ended in exactly one line and that the session goes on after it.
  s.pipes.send(R"({"jsonrpc":"2.0","id":6,"method":"ping"})");
  EXPECT_EQ(s.pipes.receive_json()["id"], 6);
  EXPECT_TRUE(s.finish());
}

TEST(Serve, ToolListIsSortedAndKeepsOnlySetMembers) {
  Running s;
  s.open_session();
  // A null cursor counts as none and gets the whole list.
  s.pipes.send(R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{"cursor":null}})");
  auto tools = s.pipes.receive_json()["result"]["tools"];
  ASSERT_EQ(tools.size(), 8u);
  // The names come sorted, not in the order in which router() adds them, where `slow` is first.
  EXPECT_EQ(tools[0]["name"], "gate");
  EXPECT_EQ(tools[1]["name"], "here_quick");
  EXPECT_EQ(tools[2]["name"], "here_reads");
  EXPECT_EQ(tools[3]["name"], "here_waits");
  EXPECT_EQ(tools[4]["name"], "needs_task");
  EXPECT_EQ(tools[5]["name"], "notify");
  EXPECT_EQ(tools[6]["name"], "slow");
  EXPECT_EQ(tools[7]["name"], "stoppable");
  // The whole entry is compared, so a title, annotations or execution member that was never set
  // must be left out and not written as null.
  EXPECT_EQ(
      tools[6].dump(),
      R"({"name":"slow","description":"waits until released","inputSchema":{"type":"object"}})");
  EXPECT_EQ(tools[4]["execution"]["taskSupport"], "required");
  EXPECT_TRUE(s.finish().has_value());
}

// No list is ever split, so a cursor can only be one this server never gave.
TEST(Serve, EveryListRefusesACursorItNeverGave) {
  Running s;
  s.open_session();
  int id = 0;
  for (const char* method :
       {"tools/list", "prompts/list", "resources/list", "resources/templates/list"}) {
    // A string, a number and an object: the kind of the cursor makes no difference, and each is
    // refused with the same code.
    for (const char* cursor : {R"("x")", "7", R"({"page":2})"}) {
      SCOPED_TRACE(std::string(method) + " " + cursor);
      // Doubled braces stand for single ones in the output of fmt. The id is raised for every
      // request, from 1 to 12, so an answer to an earlier one would be noticed.
      s.pipes.send(
          fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"{}","params":{{"cursor":{}}}}})", ++id,
                      method, cursor));
      auto reply = s.pipes.receive_json();
      EXPECT_EQ(reply["id"], id);
      EXPECT_EQ(reply["error"]["code"], -32602);
    }
  }
  // The same method without a cursor still works, so the refusals above were about the cursor and
  // did not end the session.
  s.pipes.send(R"({"jsonrpc":"2.0","id":"after","method":"prompts/list","params":{}})");
  EXPECT_TRUE(s.pipes.receive_json()["result"].contains("prompts"));
  EXPECT_TRUE(s.finish().has_value());
}

TEST(Serve, SecondInitializeKeepsTheFirstPeerInfo) {
  Running s;
  s.open_session();
  s.pipes.send(
      R"({"jsonrpc":"2.0","id":2,"method":"initialize","params":{"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"other","version":""}}})");
  EXPECT_EQ(s.pipes.receive_json()["id"], 2);
  // The second request reaches the handler as well. Its version is empty, so the name is followed
  // by just the joining space.
  EXPECT_EQ(s.handler.last_client, "other ");
  EXPECT_TRUE(s.finish().has_value());
}

TEST(SpawnDetached, NeedsARuntime) {
  // No runtime is current on this thread, so the task is refused and the caller is told so.
  EXPECT_FALSE(spawn_detached([] {}));
  // Declared outside the block, because the task refers to it from one of the runtime's threads.
  std::atomic<int> ran = 0;
  {
    Runtime runtime(2);
    // Makes the runtime current for this thread, which is how spawn_detached finds it. It is
    // destroyed before the runtime, being declared after it.
    Runtime::Enter enter(runtime);
    EXPECT_TRUE(spawn_detached([&] { ++ran; }));
    // Waits for the detached task, so the count can be checked below.
    runtime.join();
  }
  EXPECT_EQ(ran, 1);
}

TEST(PromptArguments, FollowTheSchemaProperties) {
  // `table` is listed in `required` and `goal` is not, so only the first argument is marked so.
  // The arguments keep the order of the properties: sorted by name, `goal` would come first.
  Json schema = Json::parse(
      R"({"type":"object","properties":{"table":{"type":"string","description":"T"},"goal":{"description":"G"}},"required":["table"]})");
  auto args = prompt_arguments_from_schema(schema);
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].name, "table");
  EXPECT_TRUE(args[0].required);
  EXPECT_EQ(args[1].name, "goal");
  EXPECT_EQ(args[1].description, "G");
  EXPECT_FALSE(args[1].required);
}

}  // namespace
}  // namespace platform::mcp
