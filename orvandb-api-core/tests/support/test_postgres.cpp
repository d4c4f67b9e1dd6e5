/*
 * Builds a private PostgreSQL server step by step: a fresh folder, initdb, a watchdog process, the
 * configuration files, the start through pg_ctl and finally the login roles. Each step records its
 * result in the object, so an early return on failure lets the destructor undo just what was done.
 * The watchdog waits on a pipe held by the owner and takes over the clean-up if the owner dies.
 * Role names and passwords come from user() and password(), which the SQL, the access rules and
 * config() must agree on.
 */
#include "test_postgres.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

#include <fmt/format.h>

#include "test_support/ports.hpp"
#include "test_support/run_process.hpp"

namespace orvandb::test {

namespace {

const std::filesystem::path kBin = "/usr/lib/postgresql/15/bin";

// Runs a program (as the postgres user when we are root, which PostgreSQL
// refuses to run as) with its output appended to `log`; answers whether it
// exited with 0. `pg_ctl start -w` may take its full 60 s.
bool run(const std::vector<std::string>& argv, const std::filesystem::path& log) {
  test_support::ProcessOptions o;
  // The "--" ends runuser's own options, so that flags such as -D reach the PostgreSQL program.
  if (::geteuid() == 0) {
    o.program = "/usr/sbin/runuser";
    o.args = {"-u", "postgres", "--"};
    o.args.insert(o.args.end(), argv.begin(), argv.end());
  } else {
    o.program = argv.front();
    o.args.assign(argv.begin() + 1, argv.end());
  }
  // Longer than pg_ctl's own 60 s, so that pg_ctl gives up first and can report why.
  o.timeout = std::chrono::seconds(90);
  const auto r = test_support::run_program(o);
  std::ofstream(log, std::ios::app) << r.out << r.err;
  return r.status == 0;
}

// Keeps error texts short by returning at most the last 2000 bytes; a file that cannot be opened
// gives an empty string.
std::string tail_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace

// These names are repeated literally in the pg_hba.conf lines and the CREATE ROLE statements of
// start(); change them together.
std::string TestPostgres::user(AuthMethod method) {
  switch (method) {
    case AuthMethod::Trust:
      return "rz_trust";
    case AuthMethod::Password:
      return "rz_password";
    case AuthMethod::Md5:
      return "rz_md5";
    case AuthMethod::Scram:
      return "rz_scram";
  }
  return "rz_trust";
}

// start() places these between single quotes in SQL, so a password must not contain a quote.
std::string TestPostgres::password(AuthMethod method) {
  switch (method) {
    case AuthMethod::Trust:
      return "";
    case AuthMethod::Password:
      return "clear-Pw-7d1f";
    case AuthMethod::Md5:
      return "md5-Pw-3e9a";
    case AuthMethod::Scram:
      return "scram-Pw-b52c";
  }
  return "";
}

core::Config TestPostgres::config(AuthMethod method) const {
  core::Config c;
  c.host = host();
  c.port = port_;
  c.user = user(method);
  // For the trust role the password stays unset, not set to an empty string.
  if (method != AuthMethod::Trust) c.password = password(method);
  c.database = "postgres";
  c.options.clear();
  return c;
}

std::expected<std::unique_ptr<TestPostgres>, std::string> TestPostgres::start() {
  if (!std::filesystem::exists(kBin / "initdb")) {
    return std::unexpected(
        fmt::format("PostgreSQL 15 is not installed ({} is missing)", (kBin / "initdb").string()));
  }
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<TestPostgres> pg(new TestPostgres());
  std::string tmpl = (std::filesystem::temp_directory_path() / "rz-pg-XXXXXX").string();
  // mkdtemp rewrites the X characters in place, hence the writable string. dir_ is set only after
  // success, so the destructor never removes a folder that was not made.
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected("cannot create a temporary folder");
  pg->dir_ = tmpl;
  if (::geteuid() == 0) {
    // run() switches to this user, who must own the folder to create the data directory in it.
    passwd* pw = ::getpwnam("postgres");
    if (pw == nullptr) return std::unexpected("there is no `postgres` user to run the server as");
    if (::chown(pg->dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return std::unexpected("cannot hand the temporary folder to the postgres user");
    }
  }
  ::chmod(pg->dir_.c_str(), 0755);
  auto data = pg->dir_ / "data";
  auto log = pg->dir_ / "setup.log";
  if (!run({(kBin / "initdb").string(), "-D", data.string(), "-U", "postgres", "-A", "trust", "-E",
            "UTF8", "--locale=C", "--no-sync"},
           log)) {
    return std::unexpected("initdb failed: " + tail_of(log));
  }
  // Forked before the server starts, so that a crash during start-up is covered too. The child
  // works on its copy of dir_, which must be set by now.
  pg->start_watchdog();
  pg->port_ = test_support::free_port();
  {
    // Replaces the rules written by initdb. The first matching line decides, so each test role has
    // one method over loopback, while the local line lets psql in without a password. The
    // enclosing block closes both files, and so flushes them, before the server reads them.
    std::ofstream hba(data / "pg_hba.conf", std::ios::trunc);
    hba << "local all all trust\n"
        << "host all postgres 127.0.0.1/32 trust\n"
        << "host all rz_trust 127.0.0.1/32 trust\n"
        << "host all rz_password 127.0.0.1/32 password\n"
        << "host all rz_md5 127.0.0.1/32 md5\n"
        << "host all rz_scram 127.0.0.1/32 scram-sha-256\n";
    // Appending is enough, since a later setting overrides an earlier one in this file.
    std::ofstream conf(data / "postgresql.conf", std::ios::app);
    // The socket goes into the private folder, where psql() looks for it. Durability is switched
    // off because the data is thrown away anyway.
    conf << fmt::format(
        "listen_addresses = '127.0.0.1'\nport = {}\nunix_socket_directories = '{}'\n"
        "fsync = off\nsynchronous_commit = off\nfull_page_writes = off\n"
        "max_connections = 40\nshared_buffers = 64MB\nlog_min_messages = warning\n",
        pg->port_, pg->dir_.string());
  }
  if (!run({(kBin / "pg_ctl").string(), "-D", data.string(), "-l",
            (pg->dir_ / "server.log").string(), "-w", "-t", "60", "start"},
           log)) {
    return std::unexpected("pg_ctl start failed: " + tail_of(log) +
                           tail_of(pg->dir_ / "server.log"));
  }
  // Set only once the server is up; the destructor calls pg_ctl stop only when it is true.
  pg->running_ = true;
  // The password is hashed when the role is created, so each SET must come before its role. An md5
  // hash could not serve the SCRAM login, and a SCRAM hash would turn the md5 login into SCRAM.
  std::string roles = fmt::format(
      "CREATE ROLE rz_trust LOGIN SUPERUSER;"
      "CREATE ROLE rz_password LOGIN SUPERUSER PASSWORD '{}';"
      "SET password_encryption = 'md5';"
      "CREATE ROLE rz_md5 LOGIN SUPERUSER PASSWORD '{}';"
      "SET password_encryption = 'scram-sha-256';"
      "CREATE ROLE rz_scram LOGIN SUPERUSER PASSWORD '{}';",
      password(AuthMethod::Password), password(AuthMethod::Md5), password(AuthMethod::Scram));
  if (!pg->psql(roles)) return std::unexpected("creating the test roles failed: " + tail_of(log));
  return pg;
}

bool TestPostgres::psql(const std::string& sql) const {
  // A folder as host makes psql use the Unix socket. -X skips personal start-up files, which could
  // change the outcome.
  return run({"/usr/bin/psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-h", dir_.string(), "-p",
              std::to_string(port_), "-U", "postgres", "-d", "postgres", "-c", sql},
             dir_ / "setup.log");
}

void TestPostgres::start_watchdog() {
  int fds[2];
  // Close-on-exec keeps programs started later from inheriting the write end, which would hold the
  // pipe open after the owner is gone. On failure the server simply runs without a watchdog.
  if (::pipe2(fds, O_CLOEXEC) != 0) return;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return;
  }
  // The child must drop its own write end first, or its read would never see the end of the pipe.
  if (pid == 0) {
    ::close(fds[1]);
    char byte;
    // Returns with 0 bytes once every write end is closed: when the owner
    // closed it, or when the owner is gone.
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    std::error_code ec;
    // _exit skips the exit handlers and buffers inherited from the test process.
    if (!std::filesystem::exists(dir_, ec)) ::_exit(0);  // the owner cleaned up
    // The owner may have died while the server was still starting; give a
    // start in flight time to write its pid file.
    auto pid_file = dir_ / "data" / "postmaster.pid";
    // Waits up to 100 times 100 ms, about 10 s.
    for (int i = 0; i < 100 && !std::filesystem::exists(pid_file, ec); ++i) ::usleep(100'000);
    if (std::filesystem::exists(pid_file, ec)) {
      // -w waits for the shutdown, so that the folder is removed only afterwards.
      run({(kBin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w",
           "stop"},
          "/dev/null");
    }
    std::filesystem::remove_all(dir_, ec);
    ::_exit(0);
  }
  ::close(fds[0]);
  watchdog_pipe_ = fds[1];
  watchdog_pid_ = pid;
}

// The order matters: the folder is gone before the pipe closes, so the watchdog wakes, finds
// nothing to do and exits at once.
TestPostgres::~TestPostgres() {
  if (running_) {
    run({(kBin / "pg_ctl").string(), "-D", (dir_ / "data").string(), "-m", "immediate", "-w",
         "stop"},
        "/dev/null");
  }
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  if (watchdog_pipe_ >= 0) {
    ::close(watchdog_pipe_);
    int status = 0;
    // Reaps the child so that no zombie stays behind, and retries when a signal interrupts the
    // wait.
    while (::waitpid(watchdog_pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

}  // namespace orvandb::test
