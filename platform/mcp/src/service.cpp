#include "platform/mcp/service.hpp"

#include <array>
#include <csignal>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <vector>

#include "fd_writer.hpp"
#include "incoming.hpp"
#include "line_reader.hpp"
#include "platform/log/log.hpp"
#include "platform/mcp/cancel.hpp"
#include "platform/mcp/json_builder.hpp"
#include "platform/mcp/runtime.hpp"
#include "platform/wait_notice.hpp"

namespace platform::mcp {

namespace {

// A failure of the session's own work, logged where logging can still be
// done; never throws.
void log_failure(const char* what, const std::exception* e) noexcept {
  try {
    if (e != nullptr) {
      platform::log::get("platform_mcp")->error("{} error={:?}", what, std::string(e->what()));
    } else {
      platform::log::get("platform_mcp")->error("{}", what);
    }
  } catch (...) {
  }
}

class Session {
 public:
  Session(ServerHandler& handler, const ServeOptions& options)
      : handler_(handler),
        options_(options),
        writer_(std::make_shared<FdLineWriter>(options.output_fd)),
        peer_(writer_),
        reader_(options.input_fd, options.max_line_bytes, options.stop_fd) {}

  std::expected<void, InitError> run() {
    auto handshake = open();
    if (!handshake) return handshake;
    {
      Runtime runtime(options_.workers);
      {
        Runtime::Enter inside(runtime);
        serve_requests(runtime);
      }
      runtime.join();
    }
    writer_->close();
    return {};
  }

 private:
  void respond(const Json& id, const std::string& written_id, const Outcome<Reply>& outcome) {
    std::string line;
    const std::string id_text = written_id.empty() ? dump_compact(id) : written_id;
    if (outcome && std::holds_alternative<RawJson>(*outcome)) {
      // {"jsonrpc":"2.0","id":…,"result":…} with the result already written
      const RawJson& raw = std::get<RawJson>(*outcome);
      const std::string& result = raw.text;
      line.reserve(result.size() + id_text.size() + 40);
      line += "{\"jsonrpc\":\"2.0\",\"id\":";
      line += id_text;
      line += ",\"result\":";
      line += result;
      if (!raw.more.empty()) {
        // The large pieces go out from where they are.
        std::vector<std::string_view> pieces{line};
        pieces.insert(pieces.end(), raw.more.begin(), raw.more.end());
        pieces.emplace_back("}");
        (void)writer_->write_pieces(pieces);
        return;
      }
      line.push_back('}');
    } else {
      line = "{\"jsonrpc\":\"2.0\",\"id\":";
      line += id_text;
      line += outcome ? ",\"result\":" : ",\"error\":";
      line += dump_compact(outcome ? std::get<Json>(*outcome) : to_json(outcome.error()));
      line.push_back('}');
    }
    // A client that went away cannot be told; the session ends at its end of input.
    (void)writer_->write_line(line);
  }

  // Writes the answer to `in`. An answer whose line cannot be built for want
  // of memory is let go, and the request answered as one that ran out of
  // memory; when not even that can be written, the client is not told and
  // the session goes on.
  void answer(const Incoming& in, Outcome<Reply> outcome) noexcept {
    try {
      const Outcome<Reply> held = std::move(outcome);
      respond(in.id, in.id_text, held);
      return;
    } catch (const std::bad_alloc&) {
    } catch (const std::exception& e) {
      log_failure("answer-failed", &e);
      return;
    }
    try {
      respond(in.id, in.id_text, out_of_memory_reply(handler_, in.method, in.params));
    } catch (const std::exception& e) {
      log_failure("answer-failed", &e);
    }
  }

  void refuse(const Incoming& in) noexcept {
    try {
      answer(in, Outcome<Reply>(std::unexpected(in.error)));
    } catch (...) {
      answer(in, out_of_memory_reply(handler_, {}, Json()));
    }
  }

  std::optional<Incoming> next_message() {
    auto line = reader_.next();
    if (!line) return std::nullopt;
    if (line->oversized) {
      received_ = true;
      Incoming in;
      in.error = ErrorObject::parse_error();
      return in;
    }
    if (line->text.find_first_not_of(" \t") == std::string::npos) {
      Incoming in;
      in.kind = Incoming::Kind::Response;  // blank line: nothing to answer
      return in;
    }
    received_ = true;
    try {
      return classify(line->text);
    } catch (const std::bad_alloc&) {
    }
    line.reset();
    return unreadable_message();
  }

  std::expected<void, InitError> open() {
    bool initialized = false;
    for (;;) {
      auto in = next_message();
      // A stop signal once initialize is answered ends the session as it
      // would end it a moment later: in order. Input that closes before the
      // handshake is complete is still a failed start.
      if (!in && initialized && reader_.stop_seen()) return {};
      if (!in) {
        return std::unexpected(InitError{initialized ? "connection closed: initialized notification"
                                                     : "connection closed: initialize request",
                                         !received_});
      }
      switch (in->kind) {
        case Incoming::Kind::Invalid:
          refuse(*in);
          continue;
        case Incoming::Kind::Response:
          continue;
        case Incoming::Kind::Request:
          if (in->method == "ping") {
            answer(*in, Reply(Json::object()));
            continue;
          }
          if (!initialized && in->method == "initialize") {
            RequestContext ctx{in->id, peer_};
            auto outcome = dispatch_request(handler_, in->method, in->params, ctx);
            // Bad initialize parameters leave the client room for a second try.
            const bool accepted = outcome.has_value();
            answer(*in, std::move(outcome));
            if (accepted) initialized = true;
            continue;
          }
          respond(in->id, in->id_text,
                  Outcome<Reply>(std::unexpected(
                      ErrorObject::invalid_request(initialized ? "expected initialized notification"
                                                               : "expected initialize request"))));
          return std::unexpected(
              InitError{(initialized ? "expected initialized notification, got request "
                                     : "expected initialize request, got request ") +
                        in->method});
        case Incoming::Kind::Notification:
          if (initialized && in->method == "notifications/initialized") return {};
          return std::unexpected(
              InitError{(initialized ? "expected initialized notification, got notification "
                                     : "expected initialize request, got notification ") +
                        in->method});
      }
    }
  }

  // Reads and dispatches messages until the input ends, or until this thread
  // takes a request that may block: reading then goes on on a thread of the
  // blocking pool (so that a cancellation or another request is read while
  // this one runs) and this thread serves the request itself. The thread
  // woken by the request's arrival is the one that runs it: a hand-over to a
  // sleeping worker would put that worker's wake-up on every call's path.
  // For a request whose every wait gives notice first, even the wake-up of
  // the thread that reads on is left until the request is about to wait
  // (its statement sent), or skipped when it never waits.
  void serve_requests(Runtime& runtime) {
    while (auto in = next_message()) {
      switch (in->kind) {
        case Incoming::Kind::Invalid:
          refuse(*in);
          break;
        case Incoming::Kind::Response:
          break;
        case Incoming::Kind::Notification:
          take_notification(std::move(*in), runtime);
          break;
        case Incoming::Kind::Request:
          if (take_request(std::move(*in), runtime)) return;
          break;
      }
    }
    // The client has stopped writing, perhaps for good: running statements
    // are stopped before the session waits for its requests (which are still
    // answered, for a client that reads on).
    stop_running_work();
  }

  void take_notification(Incoming in, Runtime& runtime) noexcept {
    try {
      if (in.method == "notifications/cancelled") cancel_request(in.params, runtime);
      auto task = [this, method = std::move(in.method), params = std::move(in.params)] {
        handler_.on_notification(method, params, peer_);
      };
      runtime.spawn(std::move(task));
    } catch (const std::exception& e) {
      // Memory or threads ran out: the notification is dropped, reading goes on.
      log_failure("notification-dropped", &e);
    }
  }

  // Serves or sets going one request; true when reading went to another
  // thread. A request that cannot be set going for want of memory or of a
  // thread is answered as one that ran out of memory, or served here.
  bool take_request(Incoming in, Runtime& runtime) noexcept {
    if (is_framework_method(in.method) || !handler_.may_block(in.method)) {
      // Answers that never wait (constant answers, listings built from
      // memory) are written at once: a hop to another thread would cost
      // more than the answer, and they never queue behind slow work.
      Outcome<Reply> outcome = std::unexpected(ErrorObject{});
      try {
        RequestContext ctx{in.id, peer_};
        outcome = dispatch_request(handler_, in.method, in.params, ctx);
      } catch (const std::bad_alloc&) {
        outcome = out_of_memory_reply(handler_, in.method, in.params);
      }
      answer(in, std::move(outcome));
      return false;
    }
    std::shared_ptr<CancelToken> token;
    std::string key;
    try {
      token = std::make_shared<CancelToken>();
      key = dump_compact(in.id);
      std::lock_guard lock(inflight_mutex_);
      inflight_.insert_or_assign(key, token);
    } catch (const std::bad_alloc&) {
      answer(in, out_of_memory_reply(handler_, in.method, in.params));
      return false;
    }
    try {
      if (defers_hand_over(in)) return serve_until_it_waits(runtime, in, token, key);
      std::function<void()> read_on = reading_task(runtime);
      if (runtime.spawn_blocking_if_free(read_on)) {
        serve_request(std::move(in), token, key);
        return true;
      }
      // Every thread is taken: the request waits for one (as many requests
      // run at once as the pool has threads) and reading goes on here.
      auto waiting = std::make_shared<Incoming>(std::move(in));
      try {
        runtime.spawn_blocking(
            [this, waiting, token, key] { serve_request(std::move(*waiting), token, key); });
      } catch (const std::exception& e) {
        // No thread could be had: the request is served here, reading waits.
        log_failure("request-served-where-read", &e);
        serve_request(std::move(*waiting), token, key);
      }
      return false;
    } catch (const std::exception& e) {
      // The request was not set going: it is answered here.
      log_failure("request-not-started", &e);
      forget(key, token);
      answer(in, out_of_memory_reply(handler_, in.method, in.params));
      return false;
    }
  }

  // Reading on from where this thread stopped, as a task for another thread.
  std::function<void()> reading_task(Runtime& runtime) {
    return [this, &runtime] { serve_requests(runtime); };
  }

  // Whether the handler serves this request where it was read; a handler
  // that fails to tell gets the hand-over before serving.
  bool defers_hand_over(const Incoming& in) const noexcept {
    try {
      return handler_.hands_reading_over_when_waiting(in.method, in.params);
    } catch (...) {
      return false;
    }
  }

  // Serves a request whose every wait gives notice first: reading passes to
  // a thread of the blocking pool when that notice comes (or, with every
  // thread taken, as soon as one is free), and stays with this thread when
  // the request never waits. A wait for an answer to read watches the
  // session's input and its stop descriptor as well, and hands reading over
  // only once one of them is readable: a short statement's wait for the
  // engine wakes no other thread. Input already read and not yet served
  // hands reading over at the first wait. True when reading went elsewhere.
  // `in` is left as it was when the request could not be set going (the
  // exception passes to the caller).
  bool serve_until_it_waits(Runtime& runtime, Incoming& in,
                            const std::shared_ptr<CancelToken>& token, const std::string& key) {
    bool handed_over = false;
    {
      std::array<int, 2> watched{-1, -1};
      if (!reader_.holds_unread()) watched = {options_.input_fd, options_.stop_fd};
      platform::WaitNotice notice(
          [this, &runtime, &handed_over]() noexcept {
            try {
              std::function<void()> read_on = reading_task(runtime);
              if (!runtime.spawn_blocking_if_free(read_on))
                runtime.spawn_blocking(std::move(read_on));
              handed_over = true;
            } catch (const std::exception& e) {
              // No thread could be had: reading goes on here once the request is done.
              log_failure("reading-hand-over-failed", &e);
            }
          },
          watched);
      serve_request(std::move(in), token, key);
    }
    return handed_over;
  }

  // The request's work and its answer; memory that runs out on the way
  // ends as the request's own answer.
  void serve_request(Incoming in, const std::shared_ptr<CancelToken>& token,
                     const std::string& key) noexcept {
    Outcome<Reply> outcome = std::unexpected(ErrorObject{});
    try {
      CurrentCancelScope scope(token);
      RequestContext ctx{in.id, peer_};
      outcome = dispatch_request(handler_, in.method, in.params, ctx);
    } catch (const std::bad_alloc&) {
      outcome = out_of_memory_reply(handler_, in.method, in.params);
    }
    // A request the client cancelled is not answered; one stopped because the
    // input ended still is, for a client that reads on.
    if (!forget(key, token)) answer(in, std::move(outcome));
  }

  // The request is no longer running; true when the client cancelled it.
  bool forget(const std::string& key, const std::shared_ptr<CancelToken>& token) noexcept {
    std::lock_guard lock(inflight_mutex_);
    auto it = inflight_.find(key);
    if (it != inflight_.end() && it->second == token) inflight_.erase(it);
    return dropped_.erase(token.get()) > 0;
  }

  // "notifications/cancelled": the named request's stops run on a worker, so
  // that reading goes on meanwhile. Unknown or finished requests are ignored.
  void cancel_request(const Json& params, Runtime& runtime) {
    if (!params.is_object()) return;
    auto id = params.find("requestId");
    if (id == params.end() || !valid_id(*id)) return;
    std::shared_ptr<CancelToken> token;
    {
      std::lock_guard lock(inflight_mutex_);
      auto it = inflight_.find(dump_compact(*id));
      if (it == inflight_.end()) return;
      token = it->second;
      dropped_.insert(token.get());
    }
    platform::log::get("platform_mcp")->debug("request-cancelled id={}", dump_compact(*id));
    try {
      runtime.spawn([token] { token->cancel(); });
    } catch (const std::exception& e) {
      // No worker could take it: the stops run here.
      log_failure("cancel-run-where-read", &e);
      token->cancel();
    }
  }

  void stop_running_work() noexcept {
    std::vector<std::shared_ptr<CancelToken>> running;
    {
      std::lock_guard lock(inflight_mutex_);
      try {
        running.reserve(inflight_.size());
      } catch (const std::bad_alloc&) {
        // No room for the list: the stops run under the lock.
        for (auto& [key, token] : inflight_) token->stop_running();
        return;
      }
      for (auto& [key, token] : inflight_) running.push_back(token);
    }
    for (auto& token : running) token->stop_running();
  }

  ServerHandler& handler_;
  ServeOptions options_;
  std::mutex inflight_mutex_;
  std::map<std::string, std::shared_ptr<CancelToken>> inflight_;
  std::set<const CancelToken*> dropped_;  // cancelled by the client: no answer
  std::shared_ptr<FdLineWriter> writer_;
  Peer peer_;
  LineReader reader_;
  bool received_ = false;  // a message other than a blank line has been read
};

}  // namespace

std::expected<void, InitError> serve(ServerHandler& handler, const ServeOptions& options) {
  // A client that closes its end must not end the process through SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  Session session(handler, options);
  return session.run();
}

}  // namespace platform::mcp
