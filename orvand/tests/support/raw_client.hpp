/*
 * Builds frames byte by byte, sends them over a blocking loopback socket and cuts the reply stream
 * back into tagged messages. A test connects a RawClient, runs startup() once to get to the first
 * Z, then sends with query() or extended() and collects the answer with read() or
 * read_until_ready(); the free functions at the end take the message bodies apart. Sending never
 * reads, so each answer has to be read up to its Z before the next one can be told from it.
 * Integers travel most significant byte first in both directions.
 */
#pragma once
// A minimal protocol client for tests: raw frames in and out, so that tests
// can send what no driver sends and check every byte that comes back.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvand::testing {

struct Message {
  char tag = 0;
  std::string body;
};

// Shifting instead of copying memory makes the result independent of the host's byte order: 16
// goes out as 00 00 00 10.
inline void put32(std::string& s, std::uint32_t v) {
  s.push_back(static_cast<char>(v >> 24));
  s.push_back(static_cast<char>(v >> 16));
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
// Reads through unsigned char, since a byte of 0x80 or more in a signed char would spread its sign
// over the higher bits. Four bytes must exist from `at` on.
inline std::uint32_t get32(const std::string& s, std::size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) |
         b[3];
}
inline std::uint16_t get16(const std::string& s, std::size_t at) {
  auto b = reinterpret_cast<const unsigned char*>(s.data() + at);
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

// The length counts its own four bytes but not the tag: an empty 'S' frame carries 4, and a 'Q'
// with "SELECT 1" and its zero byte (9 bytes) carries 13.
inline std::string frame(char tag, const std::string& body) {
  std::string out(1, tag);
  put32(out, static_cast<std::uint32_t>(body.size() + 4));
  return out + body;
}
// The zero byte is added as a counted string, because "\0" taken as a C string is empty and would
// add nothing.
inline std::string cstr(const std::string& s) {
  return s + std::string(1, '\0');
}
/// The body of Describe or Close: kind byte and name.
inline std::string named(char kind, const std::string& name) {
  std::string out(1, kind);
  out.append(name);
  out.push_back('\0');
  return out;
}

class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
      throw std::runtime_error("connect failed");
    // A receive with no data for 20 seconds fails instead of blocking, so a silent server can't
    // hang the test.
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { close(); }
  // A copy would close the same descriptor a second time.
  RawClient(const RawClient&) = delete;

  // Resetting to -1 lets the destructor run after an explicit close() or abort() without closing a
  // number that may be in use again.
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  /// Closes with RST instead of FIN, as a killed process's socket might.
  void abort() {
    // Lingering switched on with a time of zero makes the close drop unsent data and reset the
    // connection, so it has to be set before close().
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close();
  }
  void set_receive_buffer(int bytes) {
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
  }

  // send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a connection the
  // server has closed into an exception here rather than a SIGPIPE that ends the test program.
  void send_raw(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send failed");
      sent += static_cast<std::size_t>(n);
    }
  }

  // The first packet has no tag byte, so frame() can't build it. For {"user", "a"} the body is 4 +
  // 5 + 2 + 1 = 12 bytes and the length says 16.
  static std::string startup_packet(
      const std::vector<std::pair<std::string, std::string>>& params) {
    std::string body;
    // 3 << 16: protocol version 3.0, the major number in the high half.
    put32(body, 196608);
    for (const auto& [k, v] : params) body += cstr(k) + cstr(v);
    // An empty name ends the parameter list.
    body.push_back('\0');
    std::string out;
    put32(out, static_cast<std::uint32_t>(body.size() + 4));
    return out + body;
  }

  /// Start-up with the system's parameters; returns every message up to Z.
  std::vector<Message> startup(std::vector<std::pair<std::string, std::string>> params = {
                                   {"user", "quenlo_internal_user"},
                                   {"result_format_code", "OrvanBinary"}}) {
    send_raw(startup_packet(params));
    return read_until_ready();
  }

  /// One message, or none when the server closed the connection.
  std::optional<Message> read() {
    char head[5];
    // A connection that ends partway through a header or body also gives none; the partial bytes
    // are dropped.
    if (!read_exact(head, 5)) return std::nullopt;
    Message m;
    m.tag = head[0];
    std::uint32_t len = get32(std::string(head, 5), 1);
    m.body.resize(len - 4);
    if (len > 4 && !read_exact(m.body.data(), len - 4)) return std::nullopt;
    return m;
  }

  // Z is kept as the last element. If the connection ends first, the messages read so far are
  // returned without it, so a caller can tell by the last tag.
  std::vector<Message> read_until_ready() {
    std::vector<Message> out;
    while (auto m = read()) {
      out.push_back(*m);
      if (m->tag == 'Z') break;
    }
    return out;
  }

  /// True when the server closed the connection (EOF or reset).
  bool closed_by_server() {
    char c;
    // Blocks for one byte and consumes it, so every reply still due must be read first; otherwise
    // a waiting byte makes the answer false and shifts the framing of later reads.
    ssize_t n = ::recv(fd_, &c, 1, 0);
    return n <= 0;
  }

  void query(const std::string& sql) { send_raw(frame('Q', cstr(sql))); }

  /// Parse/Bind/Describe/Execute/Sync as the system sends them.
  void extended(const std::string& sql, std::vector<std::int16_t> result_formats = {2},
                std::int32_t max_rows = 0, bool sync = true) {
    // Empty portal and statement names: both are the unnamed ones. The two zeros that follow mean
    // no parameter format codes and no parameters.
    std::string bind = cstr("") + cstr("");
    put16(bind, 0);
    put16(bind, 0);
    put16(bind, static_cast<std::uint16_t>(result_formats.size()));
    for (auto f : result_formats) put16(bind, static_cast<std::uint16_t>(f));
    std::string parse = cstr("") + cstr(sql);
    put16(parse, 0);
    std::string exec = cstr("");
    // Zero asks for all rows.
    put32(exec, static_cast<std::uint32_t>(max_rows));
    // 'P' is here the kind byte for a portal, not the Parse tag. Describing the portal rather than
    // the statement lets the answer reflect the result formats given in Bind.
    std::string describe(1, 'P');
    describe.push_back('\0');
    std::string out = frame('P', parse);
    out += frame('B', bind);
    out += frame('D', describe);
    out += frame('E', exec);
    // Without Sync the server owes no Z, so read_until_ready() would wait for one; such callers
    // read message by message.
    if (sync) out += frame('S', "");
    send_raw(out);
  }

  int fd() const { return fd_; }

 private:
  // One recv() may return less than a whole message, so this loops until n bytes are in.
  bool read_exact(char* p, std::size_t n) {
    while (n > 0) {
      ssize_t r = ::recv(fd_, p, n, 0);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<std::size_t>(r);
    }
    return true;
  }
  int fd_ = -1;
};

/// Sends a cancel request for (pid, secret) on a new connection.
inline void send_cancel(int port, std::int32_t pid, std::int32_t secret) {
  RawClient c(port);
  std::string req;
  // Four fields of four bytes, this length included. The request code sits where a start-up packet
  // has its version, and no start-up comes before it.
  put32(req, 16);
  put32(req, 80877102);
  put32(req, static_cast<std::uint32_t>(pid));
  put32(req, static_cast<std::uint32_t>(secret));
  c.send_raw(req);
  // Waits for the server to end the connection before this side closes; the result doesn't matter.
  c.closed_by_server();
}

/// Field `code` of an ErrorResponse or NoticeResponse body.
inline std::string error_field(const std::string& body, char code) {
  // The body is a run of code byte plus zero-terminated text, ended by a zero where a code would
  // stand. In "SERROR\0C42601\0\0", code 'C' gives "42601"; a code that isn't there gives an empty
  // string.
  std::size_t i = 0;
  while (i < body.size() && body[i] != '\0') {
    char f = body[i++];
    std::size_t end = body.find('\0', i);
    if (end == std::string::npos) break;
    if (f == code) return body.substr(i, end - i);
    i = end + 1;
  }
  return {};
}

/// Cells of a DataRow body (nullopt = NULL).
inline std::vector<std::optional<std::string>> data_row_cells(const std::string& body) {
  std::vector<std::optional<std::string>> cells;
  std::uint16_t n = get16(body, 0);
  std::size_t at = 2;
  for (std::uint16_t i = 0; i < n; ++i) {
    // NULL travels as length -1 with no bytes after it, so the length must be signed to be
    // recognised. Length 0 is an empty string, not NULL.
    auto len = static_cast<std::int32_t>(get32(body, at));
    at += 4;
    if (len < 0) {
      cells.emplace_back(std::nullopt);
      continue;
    }
    cells.emplace_back(body.substr(at, static_cast<std::size_t>(len)));
    at += static_cast<std::size_t>(len);
  }
  return cells;
}

struct Field {
  std::string name;
  std::uint32_t oid;
  std::int16_t size;
  std::int32_t typmod;
  std::int16_t format;
};
inline std::vector<Field> row_description(const std::string& body) {
  std::vector<Field> out;
  std::uint16_t n = get16(body, 0);
  std::size_t at = 2;
  for (std::uint16_t i = 0; i < n; ++i) {
    Field f;
    std::size_t end = body.find('\0', at);
    f.name = body.substr(at, end - at);
    // Skips the name's zero byte, then the four-byte table id and two-byte column number, which
    // aren't kept. The 12 bytes after that are 4 + 2 + 4 + 2: oid, size, typmod, format.
    at = end + 1 + 6;
    f.oid = get32(body, at);
    f.size = static_cast<std::int16_t>(get16(body, at + 4));
    f.typmod = static_cast<std::int32_t>(get32(body, at + 6));
    f.format = static_cast<std::int16_t>(get16(body, at + 10));
    at += 12;
    out.push_back(f);
  }
  return out;
}

// Lets a test compare a whole exchange at once, such as "TDCZ" for a query that returns one row.
inline std::string tags(const std::vector<Message>& ms) {
  std::string t;
  for (const auto& m : ms) t.push_back(m.tag);
  return t;
}

}  // namespace orvand::testing
