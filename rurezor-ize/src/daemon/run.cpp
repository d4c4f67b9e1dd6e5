/*
 * Runs the daemon from binding its health port to the ordered shutdown, replacing a failed engine
 * server in between. run_daemon binds the port, starts the engine, catches signals, writes the
 * discovery file and starts the accept thread, then blocks in supervise. That loop drives its
 * timers and the signal wait on one io_context in the calling thread, and the first reason to end
 * is the one reported. The accept thread shares HealthState and SharedDaemonInfo with the loop;
 * the engine process and its restart history sit behind the mutex in OrvanState.
 */
#include "daemon/run.hpp"

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include "daemon/discovery.hpp"
#include "daemon/engine_probe.hpp"
#include "daemon/engine_settings.hpp"
#include "platform/log/log.hpp"

namespace rurezor::daemon {
namespace {

using Clock = std::chrono::steady_clock;

// How long a reported engine has to answer before it is taken for dead.
constexpr std::chrono::milliseconds kEngineAnswerWait{2000};

std::shared_ptr<spdlog::logger> logger() {
  static auto log = platform::log::get("orvandb_mcp::daemon::run");
  return log;
}

// A stop that waits out the engine's grace period; its outcome only matters to
// the engine server's own log.
void stop_engine(std::optional<orvandb::OrvanProcess>& process) {
  // An empty slot is normal after a failed restart, so stopping twice does nothing.
  if (!process) return;
  (void)process->shutdown(std::chrono::seconds(5));
  process.reset();
}

std::string restart_limit_text() {
  return fmt::format("orvand restart limit exceeded ({} restart attempts within {} s)",
                     run::kRestartLimit, run::kRestartWindow.count());
}

}  // namespace

namespace run {

std::optional<std::uint64_t> parse_idle_timeout(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Catches both an empty text and a lone "+"; a second "+" fails the digit test below.
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, since unsigned overflow would wrap unnoticed. At
    // 1844674407370955161 a next digit of 5 still fits, giving the largest 64-bit value, while 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::optional<std::chrono::milliseconds> parse_tick_period(std::string_view text) {
  const auto ms = parse_idle_timeout(text);
  // Zero would make a timer fire without pause. The upper bound is 3600000 ms, and a longer period
  // is refused rather than shortened, so the caller falls back to its default.
  if (!ms || *ms == 0 || *ms > static_cast<std::uint64_t>(kLongestTick.count())) {
    return std::nullopt;
  }
  return std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(*ms));
}

DaemonOptions daemon_options(std::uint16_t port, std::optional<std::uint64_t> idle_timeout_secs) {
  DaemonOptions o;
  o.port = port;
  // An explicit argument wins even when it is 0. A variable that does not read as a number leaves
  // the time-out unset, which keeps the daemon resident.
  if (idle_timeout_secs) {
    o.idle_timeout_secs = idle_timeout_secs;
  } else if (const char* env = std::getenv("ORVANDB_DAEMON_IDLE_TIMEOUT")) {
    o.idle_timeout_secs = parse_idle_timeout(env);
  }
  const auto tick = [](const char* name, std::chrono::milliseconds fallback) {
    const char* env = std::getenv(name);
    return env ? parse_tick_period(env).value_or(fallback) : fallback;
  };
  o.liveness_period = tick("ORVANDB_DAEMON_LIVENESS_TICK_MS", kLivenessPeriod);
  o.idle_period = tick("ORVANDB_DAEMON_IDLE_TICK_MS", kIdlePeriod);
  return o;
}

std::expected<orvandb::ServerParameters, IoError> daemon_engine_params() {
  auto state = discovery::state_dir();
  if (!state) return std::unexpected(state.error());
  // The engine's log holds statement texts: its folder is its owner's alone.
  auto logs = discovery::create_logs_dir(*state);
  if (!logs) return std::unexpected(logs.error());
  return engine_server_parameters(*logs);
}

std::string rfc3339_utc(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // floor rounds towards the past, so the fraction is never negative: half a second before 1970
  // becomes second -1 plus 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(since);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs).count();
  const std::time_t tt = static_cast<std::time_t>(secs.count());
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  std::string text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // Picks the shortest group of three digits that loses nothing: 250 ms gives ".250", 250 µs gives
  // ".000250", and a whole second gives no fraction.
  if (nanos != 0) {
    if (nanos % 1'000'000 == 0) {
      text += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      text += fmt::format(".{:06}", nanos / 1'000);
    } else {
      text += fmt::format(".{:09}", nanos);
    }
  }
  return text + "+00:00";
}

bool RestartWindow::admit(Clock::time_point now) {
  // The age is cut to whole seconds, so an attempt 59.9 s old still counts and one 60 s old is
  // dropped.
  std::erase_if(times_, [&](Clock::time_point t) {
    return std::chrono::duration_cast<std::chrono::seconds>(now - t) >= kRestartWindow;
  });
  if (times_.size() >= kRestartLimit) return false;
  times_.push_back(now);
  return true;
}

RestartOutcome start_daemon_engine(OrvanState& orvan, SharedDaemonInfo& info) {
  std::lock_guard lock(orvan.mutex);
  // Counted before anything is touched: a refused attempt leaves the old engine as it is, and an
  // admitted one uses up its place even if the start fails.
  if (!orvan.restarts.admit(Clock::now())) return LimitExceeded{};
  stop_engine(orvan.process);
  auto params = daemon_engine_params();
  if (!params) return RestartFailed{params.error().display()};
  auto started = orvandb::OrvanProcess::start(std::nullopt, std::move(*params));
  if (!started) return RestartFailed{started.error().display()};
  // Held locally until its endpoint is published. Each failure return leaves orvan.process empty,
  // which the next liveness tick reads as a gone engine.
  std::optional<orvandb::OrvanProcess> process(std::move(*started));
  auto endpoint = process->endpoint();
  if (!endpoint) {
    stop_engine(process);
    return RestartFailed{"orvand did not report endpoint"};
  }
  DaemonInfo copy = info.get();
  copy.orvand_endpoint = *endpoint;
  info.set(copy);
  if (auto written = discovery::write_discovery_file(copy); !written) {
    stop_engine(process);
    return RestartFailed{fmt::format("discovery write: {}", written.error().display())};
  }
  orvan.process = std::move(process);
  return Restarted{std::move(*endpoint)};
}

ShutdownSignals::ShutdownSignals() {
  set.add(SIGINT, error);
  if (!error) set.add(SIGTERM, error);
}

SupervisionEnd supervise(ShutdownSignals& signals, const DaemonOptions& options,
                         HealthState& health, SharedDaemonInfo& info, OrvanState& orvan) {
  asio::io_context& io = signals.io;
  std::optional<SupervisionEnd> end;
  auto finish = [&](SupervisionEnd why) {
    // Several handlers may want to end the loop; only the first reason is kept. io.stop() then
    // makes io.run() return without waiting for the pending timers.
    if (!end) end = why;
    io.stop();
  };

  // Liveness: a gone engine server, or one that no longer answers, is
  // restarted. A session's report only makes the loop look at once: a
  // session that could not connect (the engine full, say) is no reason to
  // take every other session's tables away with a live engine.
  asio::steady_timer live_timer(io);
  bool look_now = false;
  health.set_report_listener([&io, &live_timer, &look_now] {
    // The listener may be called from another thread, and an asio timer must not be used from two
    // threads at once. Posting moves both the flag and the cancel onto the loop's thread, so
    // neither needs a lock.
    asio::post(io, [&live_timer, &look_now] {
      look_now = true;
      live_timer.cancel();
    });
  });
  std::function<void()> arm_live = [&] {
    live_timer.expires_after(options.liveness_period);
    live_timer.async_wait([&](const std::error_code& ec) {
      // Cancelling the timer completes the wait with operation_aborted. The flag tells a requested
      // early look from other cancellations, and clearing it here makes each request count once.
      const bool asked = std::exchange(look_now, false);
      if ((ec && !(ec == asio::error::operation_aborted && asked)) || end) return;
      if (health.is_stop_requested()) return finish(SupervisionEnd::Stop);
      bool gone = false;
      bool reported = false;
      std::string endpoint;
      {
        // The lock covers only this snapshot. It must be free again before start_daemon_engine,
        // which takes the same non-recursive mutex, and it is not held while the probe waits for
        // an answer.
        std::lock_guard lock(orvan.mutex);
        gone = !orvan.process || orvan.process->has_exited();
        reported = health.take_orvand_error();
        endpoint = info.get().orvand_endpoint;
      }
      // An engine known to be gone is not probed, and without a report a running one is left
      // alone.
      if (!gone && reported && engine_answers(endpoint, kEngineAnswerWait)) {
        logger()->info("orvand reported failing but answers; not restarted endpoint={:?}",
                       endpoint);
        reported = false;
      }
      if (gone || reported) {
        auto outcome = start_daemon_engine(orvan, info);
        if (auto* ok = std::get_if<Restarted>(&outcome)) {
          logger()->info("orvand restarted endpoint={:?}", ok->endpoint);
          // Reports sent while the old engine was being replaced were about it.
          (void)health.take_orvand_error();
        } else if (auto* failed = std::get_if<RestartFailed>(&outcome)) {
          // The timer is armed again after this, so the empty slot brings a new attempt on the
          // next tick. With 5 s ticks and starts that fail at once, attempts at 5, 10 and 15 s are
          // admitted and the one at 20 s ends the daemon.
          logger()->warn("orvand spawn failed during restart; will retry on next tick error={:?}",
                         failed->message);
        } else {
          logger()->error(
              "orvand restart limit exceeded — daemon shutting down limit={} "
              "window_secs={}",
              kRestartLimit, kRestartWindow.count());
          return finish(SupervisionEnd::RestartLimit);
        }
      }
      // Each wait fires once, so the chain goes on only by arming it again; the returns above end
      // it.
      arm_live();
    });
  };
  arm_live();

  // Idleness: only a HEARTBEAT keeps the daemon from ending.
  asio::steady_timer idle_timer(io);
  std::function<void()> arm_idle = [&] {
    idle_timer.expires_after(options.idle_period);
    idle_timer.async_wait([&](const std::error_code& ec) {
      if (ec || end) return;
      if (health.is_stop_requested()) return finish(SupervisionEnd::Stop);
      const auto idle = std::chrono::duration_cast<std::chrono::seconds>(health.idle_elapsed());
      // The time-out can be read without a check because this timer is armed only when one is set.
      // Idleness is seen at ticks only: with 60 s and a 10 s period the end may come almost 10 s
      // late.
      if (static_cast<std::uint64_t>(idle.count()) >= *options.idle_timeout_secs) {
        logger()->info("idle timeout reached, shutting down idle_secs={}",
                       *options.idle_timeout_secs);
        return finish(SupervisionEnd::Idle);
      }
      arm_idle();
    });
  };
  if (options.idle_timeout_secs) arm_idle();

  if (signals.error) {
    asio::post(io, [&] { finish(SupervisionEnd::Signal); });
  } else {
    signals.set.async_wait([&](const std::error_code& ec, int) {
      if (!ec) finish(SupervisionEnd::Signal);
    });
  }

  io.run();
  // The listener refers to this function's timer and flag, so it is taken off before they go out
  // of scope.
  health.set_report_listener({});
  return end.value_or(SupervisionEnd::Signal);
}

}  // namespace run

std::expected<void, std::string> run_daemon(std::uint16_t port,
                                            std::optional<std::uint64_t> idle_timeout_secs) {
  const auto options = run::daemon_options(port, idle_timeout_secs);

  // Binding comes before the engine start, so a second daemon on the same port fails here without
  // having launched an engine.
  auto listener = health::bind_health_listener(options.port);
  if (!listener) {
    if (listener.error().is(std::errc::address_in_use)) {
      return std::unexpected(fmt::format(
          "Another orvandb daemon is already running on port {}. Use `rurezor-ize daemon status` "
          "to check or `rurezor-ize daemon stop` to stop it.",
          options.port));
    }
    return std::unexpected(
        fmt::format("Failed to bind health port {}: {}", options.port, listener.error().display()));
  }
  logger()->info("daemon health listener bound port={}", listener->port);

  auto params = run::daemon_engine_params();
  if (!params) return std::unexpected(params.error().debug());
  auto started = orvandb::OrvanProcess::start(std::nullopt, std::move(*params));
  if (!started) return std::unexpected(started.error().display());
  auto orvan = std::make_shared<run::OrvanState>();
  orvan->process.emplace(std::move(*started));
  auto endpoint = orvan->process->endpoint();
  if (!endpoint) {
    // From here on the engine is running, so each start-up failure has to stop it before
    // returning.
    stop_engine(orvan->process);
    return std::unexpected(std::string("orvand did not report an endpoint"));
  }
  logger()->info("orvand started endpoint={:?}", *endpoint);

  // Caught before the discovery file announces the daemon: a stop signal sent
  // from then on ends it in order (the file removed, the engine stopped)
  // instead of by the signal's default action.
  run::ShutdownSignals signals;
  DaemonInfo record{static_cast<std::uint32_t>(::getpid()), *endpoint, listener->port,
                    run::rfc3339_utc(std::chrono::system_clock::now()), kProgramVersion};
  if (auto written = discovery::write_discovery_file(record); !written) {
    stop_engine(orvan->process);
    return std::unexpected(written.error().debug());
  }
  if (auto path = discovery::discovery_file_path()) {
    logger()->info("discovery file written path={:?}", path->string());
  }

  auto health = HealthState::make();
  auto info = std::make_shared<SharedDaemonInfo>(record);
  std::thread accept;
  try {
    accept = std::thread(health::health_accept_loop, std::move(*listener), health, info);
  } catch (const std::system_error& e) {
    // The discovery file already announces this daemon, so this failure must withdraw it as well
    // as stop the engine.
    discovery::remove_discovery_file_of(record);
    stop_engine(orvan->process);
    return std::unexpected(fmt::format("Failed to start the health listener thread: {}", e.what()));
  }

  if (options.idle_timeout_secs) {
    logger()->info("idle shutdown enabled idle_timeout_secs={}", *options.idle_timeout_secs);
  } else {
    logger()->info("idle shutdown disabled (daemon will stay resident)");
  }

  const auto why = run::supervise(signals, options, *health, *info, *orvan);
  if (why == run::SupervisionEnd::Signal) logger()->info("received shutdown signal");

  // The orderly end, whatever ended the loop.
  health->request_stop();
  logger()->info("shutting down daemon");
  discovery::remove_discovery_file_of(record);
  accept.join();
  {
    std::lock_guard lock(orvan->mutex);
    stop_engine(orvan->process);
  }
  orvan.reset();
  info.reset();
  health.reset();

  // Cleanup is the same for every reason; only the restart limit is reported as an error.
  if (why == run::SupervisionEnd::RestartLimit) return std::unexpected(restart_limit_text());
  return {};
}

}  // namespace rurezor::daemon
