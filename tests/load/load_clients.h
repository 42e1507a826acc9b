// Clients for the load run: a plain socket with the few things the faults
// need (half close, reset, telling a clean end from a reset), HTTP/1 over
// it, and a small HTTP/2 client that writes frames by hand so that it can
// also write wrong ones. Replies are decoded with nghttp2's HPACK inflater.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace hub::load {

using namespace std::chrono_literals;

// A TCP connection to 127.0.0.1:47890 (close-on-exec, TCP_NODELAY).
class Socket {
 public:
  Socket();
  // With a receive buffer of about this many bytes, set before connecting.
  explicit Socket(int receive_buffer);
  // From this loopback source address (127.x.y.z, host order), as many
  // different local users or programs would come.
  static Socket from_source(std::uint32_t source_address);
  ~Socket();
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Reads what has arrived, waiting at most `wait` for the first byte.
  // Empty on timeout; end_of_stream() or was_reset() tell the other ends.
  std::string receive_some(std::chrono::milliseconds wait);
  bool end_of_stream() const { return eof_; }
  bool was_reset() const { return reset_; }

  enum class End { clean, reset, timeout };
  // Sends our FIN and reads (dropping the bytes) until the peer's end.
  End finish(std::chrono::milliseconds wait);
  // Reads until the peer ends the connection; discards what comes.
  End await_end(std::chrono::milliseconds wait);
  // Ends the connection with a reset (SO_LINGER 0).
  void abort();
  void close();

 private:
  Socket(int receive_buffer, std::uint32_t source_address);

  int fd_ = -1;
  bool eof_ = false;
  bool reset_ = false;
};

struct Http1Reply {
  int status = 0;  // 0: no whole reply arrived
  std::string body;
  bool closes = false;  // the reply said Connection: close
};

std::string http1_get(std::string_view target, bool keep_alive = true);
// A POST /start whose body is a JSON object naming the path and arg.
std::string start_body(std::string_view path, std::string_view arg);
std::string http1_post(std::string_view target, std::string_view body, bool keep_alive = true);

// Reads one reply (content-length bodies only, which is all this service sends).
Http1Reply read_http1_reply(Socket& socket, std::string& pending, std::chrono::milliseconds wait = 30s);

// One HTTP/1.1 exchange on a new connection.
Http1Reply http1_exchange(std::string_view request, std::chrono::milliseconds wait = 30s);

// --- HTTP/2 -----------------------------------------------------------------

namespace h2 {

enum FrameType : std::uint8_t {
  DATA = 0, HEADERS = 1, PRIORITY = 2, RST_STREAM = 3, SETTINGS = 4,
  PUSH_PROMISE = 5, PING = 6, GOAWAY = 7, WINDOW_UPDATE = 8, CONTINUATION = 9,
};
enum Flags : std::uint8_t { END_STREAM = 0x1, ACK = 0x1, END_HEADERS = 0x4, PADDED = 0x8, PRIORITY_FLAG = 0x20 };

inline constexpr std::string_view PREFACE("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);

struct Frame {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream = 0;
  std::string payload;
};

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload);
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values = {});
std::string settings_ack();
std::string rst_stream(std::uint32_t stream, std::uint32_t code);
std::string window_update(std::uint32_t stream, std::uint32_t increment);
std::string ping(std::string_view opaque = std::string_view("\0\0\0\0\0\0\0\0", 8), bool ack = false);
std::string goaway(std::uint32_t last_stream, std::uint32_t code);

using Fields = std::vector<std::pair<std::string, std::string>>;
// A header block of literal fields, never indexed, without Huffman coding.
std::string header_block(const Fields& fields);
// The request fields for this method and path, naming 127.0.0.1:47890.
Fields request_fields(std::string_view method, std::string_view path);
std::string headers(std::uint32_t stream, const Fields& fields, bool end_stream);

struct Reply {
  int status = 0;  // 0: no reply; see error
  std::string body;
  std::string error;  // "reset", "goaway", "closed", "timeout"
};

// A client connection: preface and SETTINGS sent on open; SETTINGS and
// PING from the server are acknowledged while replies are awaited.
class Client {
 public:
  Client() = default;
  // Connecting from this loopback source address (see Socket::from_source).
  explicit Client(std::uint32_t source_address) : socket_(Socket::from_source(source_address)) {}
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects and sends the preface with an empty SETTINGS frame.
  bool open();
  bool send(std::string_view bytes) { return socket_.send(bytes); }
  Socket& socket() { return socket_; }

  // The next frame, or empty when the connection ended or the wait ran out.
  std::optional<Frame> next_frame(std::chrono::milliseconds wait);

  // Reads one frame and acts on it as await_reply does; false when none
  // came within the wait or the connection has ended.
  bool pump(std::chrono::milliseconds wait);

  // Sends a request on a new stream and waits for its reply.
  Reply exchange(std::string_view method, std::string_view path, std::optional<std::string_view> body = {},
                 std::chrono::milliseconds wait = 30s);
  // Sends a body in DATA frames of at most 16 KiB as the flow-control
  // windows allow, reading the server's frames meanwhile. False when the
  // connection ended or the windows stayed shut for `wait`.
  bool send_data(std::uint32_t stream, std::string_view body, bool end_stream, std::chrono::milliseconds wait = 30s);
  // Waits for the reply on a stream already opened.
  Reply await_reply(std::uint32_t stream, std::chrono::milliseconds wait = 30s);

  std::uint32_t next_stream() {
    const std::uint32_t id = next_stream_;
    next_stream_ += 2;
    return id;
  }
  // Streams from here on start at `id` (odd, above any used so far).
  void use_streams_from(std::uint32_t id) { next_stream_ = id; }
  bool goaway_seen() const { return goaway_seen_; }
  std::uint32_t goaway_code() const { return goaway_code_; }
  bool ended() const { return socket_.end_of_stream() || socket_.was_reset(); }

 private:
  struct StreamState {
    Reply reply;
    std::string header_block;  // until END_HEADERS
    bool done = false;
  };
  // Takes in one frame as it arrives: header blocks must be decoded in the
  // order they came, whichever stream is being awaited.
  void take(const Frame& frame);
  int decode_status(std::string_view block);

  Socket socket_;
  std::string pending_;
  std::uint32_t next_stream_ = 1;
  bool goaway_seen_ = false;
  std::uint32_t goaway_code_ = 0;
  void* inflater_ = nullptr;
  std::map<std::uint32_t, StreamState> streams_;
  // What the server lets us send: the connection window and the windows of
  // our streams (from its SETTINGS and WINDOW_UPDATE frames).
  std::int64_t connection_window_ = 65535;
  std::int64_t initial_stream_window_ = 65535;
  std::map<std::uint32_t, std::int64_t> stream_windows_;
};

}  // namespace h2

}  // namespace hub::load
