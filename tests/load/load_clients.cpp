/*
 * Speaks HTTP/1.1 and HTTP/2 to a server on loopback port 47890, over a blocking TCP socket whose
 * reads are bounded by poll. For both protocols, received bytes gather in a pending string until a
 * whole reply or frame is there, and what follows it stays for the next read. Outgoing HTTP/2
 * frames are built as plain strings. Frames read by await_reply, send_data and pump go through
 * take, which updates the stream states, send windows and header decoder they share. Client::open
 * has to succeed before any reply is awaited, since it creates that decoder.
 */
#include "load_clients.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nghttp2/nghttp2.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>

namespace hub::load {

// --- Socket -----------------------------------------------------------------

Socket::Socket() : Socket(0) {}

Socket::Socket(int receive_buffer) : Socket(receive_buffer, 0) {}

Socket Socket::from_source(std::uint32_t source_address) { return Socket(0, source_address); }

// A failed step leaves fd_ at -1 and throws nothing, so connected() is how a caller learns the
// outcome. Zero for either argument means the system default.
Socket::Socket(int receive_buffer, std::uint32_t source_address) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  // Must come before connect: the window scale is agreed in the TCP handshake, so a later change
  // could not fully shape the window offered to the peer.
  if (receive_buffer > 0) setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  if (source_address != 0) {
    // The source port stays 0, which lets the kernel pick a free one for this address.
    sockaddr_in source{};
    source.sin_family = AF_INET;
    source.sin_addr.s_addr = htonl(source_address);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
  }
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(47890);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without this, Nagle's algorithm could hold back a small request or frame until earlier data is
  // acknowledged.
  const int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Socket::~Socket() { close(); }

// The source gives up its descriptor, so its destructor closes nothing.
Socket::Socket(Socket&& other) noexcept : fd_(other.fd_), eof_(other.eof_), reset_(other.reset_) { other.fd_ = -1; }

Socket& Socket::operator=(Socket&& other) noexcept {
  // On self-assignment, close() would drop the very descriptor that is about to be taken over.
  if (this != &other) {
    close();
    fd_ = other.fd_;
    eof_ = other.eof_;
    reset_ = other.reset_;
    other.fd_ = -1;
  }
  return *this;
}

// Blocks until the kernel has taken all bytes, going on after partial sends. False may mean that a
// first part did go out.
bool Socket::send(std::string_view bytes) {
  if (fd_ < 0) return false;
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // MSG_NOSIGNAL turns a write to a closed connection into EPIPE; the default SIGPIPE would end
    // the whole test process.
    const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (errno == ECONNRESET || errno == EPIPE) reset_ = true;
      return false;
    }
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// Returns at most 65536 bytes per call. Once an end or a reset has been seen, it returns at once
// without touching the socket.
std::string Socket::receive_some(std::chrono::milliseconds wait) {
  if (fd_ < 0 || eof_ || reset_) return {};
  pollfd p{fd_, POLLIN, 0};
  // Zero is a timeout and a negative result may be an interrupted wait. Both give an empty string
  // with no flag set, so callers that hold a deadline simply try again.
  if (poll(&p, 1, static_cast<int>(wait.count())) <= 0) return {};
  char buffer[65536];
  const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
  if (n > 0) return std::string(buffer, static_cast<std::size_t>(n));
  if (n == 0) {
    eof_ = true;
  } else if (errno == ECONNRESET) {
    reset_ = true;
  }
  return {};
}

Socket::End Socket::await_end(std::chrono::milliseconds wait) {
  // The deadline is fixed once, so a peer that trickles bytes cannot stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (!eof_ && !reset_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return End::timeout;
    receive_some(left);
  }
  return eof_ ? End::clean : End::reset;
}

Socket::End Socket::finish(std::chrono::milliseconds wait) {
  // Only the sending side is shut, so the peer's remaining bytes and its own end can still be
  // read.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
  return await_end(wait);
}

void Socket::abort() {
  if (fd_ < 0) return;
  // Lingering on with a time of zero makes the close below discard unsent data and send RST
  // instead of FIN, so it must be set before closing.
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  close();
}

// May be called again, since fd_ is then -1. The eof_ and reset_ flags survive, so the way the
// connection ended can still be asked afterwards.
void Socket::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// --- HTTP/1 -----------------------------------------------------------------

std::string http1_get(std::string_view target, bool keep_alive) {
  std::string request = "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n";
  // HTTP/1.1 connections persist by default, so only the closing case needs a header.
  if (!keep_alive) request += "Connection: close\r\n";
  return request + "\r\n";
}

std::string http1_post(std::string_view target, std::string_view body, bool keep_alive) {
  std::string request = "POST " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:47890\r\n";
  if (!keep_alive) request += "Connection: close\r\n";
  request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  return request + std::string(body);
}

namespace {

std::string json_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned char>(c));
      out += escape;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

}  // namespace

std::string start_body(std::string_view path, std::string_view arg) {
  return "{\"path\":" + json_string(path) + ",\"arg\":" + json_string(arg) + "}";
}

// Bytes past the reply stay in pending, so pass the same string for each reply on one connection.
// If time runs out or the connection ends first, status stays 0 and the partial bytes remain in
// pending.
Http1Reply read_http1_reply(Socket& socket, std::string& pending, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto fill = [&] {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    const std::string more = socket.receive_some(left);
    // An empty read on a live connection counts as success: the caller's loop comes round again
    // and the deadline decides.
    if (more.empty()) return !socket.end_of_stream() && !socket.was_reset();
    pending += more;
    return true;
  };
  Http1Reply reply;
  std::size_t head_end;
  while ((head_end = pending.find("\r\n\r\n")) == std::string::npos)
    if (!fill()) return reply;
  // Keeps the CRLF of the last header line, so the search for a line's end below always finds one.
  const std::string head = pending.substr(0, head_end + 2);
  std::size_t length = 0;
  // Each turn starts at the CRLF before a line. For "HTTP/1.1 200 OK", CRLF, "A: b", CRLF, at is
  // 15, then 21, and the loop stops because 21 + 2 equals the head's size of 23.
  for (std::size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();) {
    const std::size_t end = head.find("\r\n", at + 2);
    std::string line = head.substr(at + 2, end - at - 2);
    for (char& c : line) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // 15 is the length of "content-length:", and strtoul skips the blank after it. Without this
    // header the body counts as empty.
    if (line.rfind("content-length:", 0) == 0) length = std::strtoul(line.c_str() + 15, nullptr, 10);
    if (line.rfind("connection:", 0) == 0 && line.find("close") != std::string::npos) reply.closes = true;
    at = end;
  }
  while (pending.size() < head_end + 4 + length)
    if (!fill()) return reply;
  // The code starts at offset 9, after "HTTP/1.1 ". It is set only now, with the body complete, so
  // a nonzero status means a whole reply.
  if (head.size() > 12) reply.status = std::atoi(head.c_str() + 9);
  reply.body = pending.substr(head_end + 4, length);
  pending.erase(0, head_end + 4 + length);
  return reply;
}

Http1Reply http1_exchange(std::string_view request, std::chrono::milliseconds wait) {
  Socket socket;
  std::string pending;
  if (!socket.send(request)) return {};
  return read_http1_reply(socket, pending, wait);
}

// --- HTTP/2 -----------------------------------------------------------------

namespace h2 {

namespace {

// Writes the most significant byte first, the order of HTTP/2 integers.
void put32(std::string& out, std::uint32_t value) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

// The caller must make sure that at least four bytes are there. The unsigned cast keeps bytes from
// 0x80 up from smearing sign bits over the value.
std::uint32_t get32(std::string_view in) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(in[i]);
  return value;
}

// An HPACK integer with an N-bit prefix whose high bits are `first`.
void put_integer(std::string& out, std::uint8_t first, int prefix_bits, std::size_t value) {
  // With a 7-bit prefix the limit is 127. 10 fits in one byte, 0a. 300 gives 7f, then the
  // remaining 173 in groups of seven bits, lowest first: ad 01.
  const std::size_t max_prefix = (1u << prefix_bits) - 1;
  // A value equal to the limit does not fit the prefix, since all ones announce more bytes: 127 is
  // written as 7f 00.
  if (value < max_prefix) {
    out.push_back(static_cast<char>(first | value));
    return;
  }
  out.push_back(static_cast<char>(first | max_prefix));
  value -= max_prefix;
  while (value >= 128) {
    out.push_back(static_cast<char>((value & 0x7f) | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<char>(value));
}

void put_string(std::string& out, std::string_view text) {
  put_integer(out, 0x00, 7, text.size());  // H = 0: no Huffman coding
  out += text;
}

}  // namespace

// The length field has three bytes, so a payload of 300 gives 00 01 2c and one of 16 MiB or more
// cannot be expressed. Type, flags and stream are not checked against each other, so invalid
// combinations can be built too.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  std::string out;
  out.push_back(static_cast<char>((payload.size() >> 16) & 0xff));
  out.push_back(static_cast<char>((payload.size() >> 8) & 0xff));
  out.push_back(static_cast<char>(payload.size() & 0xff));
  out.push_back(static_cast<char>(type));
  out.push_back(static_cast<char>(flags));
  put32(out, stream & 0x7fffffff);
  out += payload;
  return out;
}

// Each setting takes six bytes, a 16-bit id and a 32-bit value. Without values the result is a
// bare nine-byte frame header.
std::string settings(const std::vector<std::pair<std::uint16_t, std::uint32_t>>& values) {
  std::string payload;
  for (const auto& [id, value] : values) {
    payload.push_back(static_cast<char>(id >> 8));
    payload.push_back(static_cast<char>(id & 0xff));
    put32(payload, value);
  }
  return frame(SETTINGS, 0, 0, payload);
}

std::string settings_ack() { return frame(SETTINGS, ACK, 0, {}); }

std::string rst_stream(std::uint32_t stream, std::uint32_t code) {
  std::string payload;
  put32(payload, code);
  return frame(RST_STREAM, 0, stream, payload);
}

std::string window_update(std::uint32_t stream, std::uint32_t increment) {
  std::string payload;
  put32(payload, increment);
  return frame(WINDOW_UPDATE, 0, stream, payload);
}

std::string ping(std::string_view opaque, bool ack) { return frame(PING, ack ? ACK : 0, 0, opaque); }

std::string goaway(std::uint32_t last_stream, std::uint32_t code) {
  std::string payload;
  put32(payload, last_stream);
  put32(payload, code);
  return frame(GOAWAY, 0, 0, payload);
}

// As no field enters the peer's dynamic table, a block does not depend on earlier ones and may be
// sent, repeated or left out freely.
std::string header_block(const Fields& fields) {
  std::string block;
  for (const auto& [name, value] : fields) {
    block.push_back(0x00);  // literal without indexing, new name
    put_string(block, name);
    put_string(block, value);
  }
  return block;
}

// Pseudo-header fields must come before regular ones, so append further fields only after these
// four.
Fields request_fields(std::string_view method, std::string_view path) {
  return {{":method", std::string(method)},
          {":scheme", "http"},
          {":authority", "127.0.0.1:47890"},
          {":path", std::string(path)}};
}

std::string headers(std::uint32_t stream, const Fields& fields, bool end_stream) {
  // The whole block goes into this one frame, so END_HEADERS is set every time and no CONTINUATION
  // follows.
  return frame(HEADERS, END_HEADERS | (end_stream ? END_STREAM : 0), stream, header_block(fields));
}

Client::~Client() {
  // The member is a void pointer, cast back to the type open stored. It stays null when open was
  // not called or failed.
  if (inflater_) nghttp2_hd_inflate_del(static_cast<nghttp2_hd_inflater*>(inflater_));
}

// Call once per client. It does not wait for the server's SETTINGS, which take handles when a
// later read brings them.
bool Client::open() {
  if (!socket_.connected()) return false;
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) return false;
  inflater_ = inflater;
  std::string hello(PREFACE);
  hello += settings();
  return socket_.send(hello);
}

// Hands the frame out without acting on it. A caller that uses this directly skips what take does:
// acknowledgements, window updates and header decoding.
std::optional<Frame> Client::next_frame(std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    if (pending_.size() >= 9) {
      const std::size_t length = (static_cast<unsigned char>(pending_[0]) << 16) |
                                 (static_cast<unsigned char>(pending_[1]) << 8) |
                                 static_cast<unsigned char>(pending_[2]);
      // The length leaves out the nine-byte header: a length of 4 needs 13 pending bytes. Anything
      // beyond them belongs to the next frame.
      if (pending_.size() >= 9 + length) {
        Frame frame;
        frame.type = static_cast<std::uint8_t>(pending_[3]);
        frame.flags = static_cast<std::uint8_t>(pending_[4]);
        frame.stream = get32(std::string_view(pending_).substr(5)) & 0x7fffffff;
        frame.payload = pending_.substr(9, length);
        pending_.erase(0, 9 + length);
        return frame;
      }
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    const std::string more = socket_.receive_some(left);
    // Reached only when no whole frame is buffered, so frames received before the connection ended
    // are still delivered.
    if (more.empty() && ended()) return std::nullopt;
    pending_ += more;
  }
}

// The inflater carries the connection's dynamic table from block to block, so every block must
// pass through here whole and in order, even when nobody wants its status. Gives -1 on a decoding
// error or when there is no :status.
int Client::decode_status(std::string_view block) {
  auto* inflater = static_cast<nghttp2_hd_inflater*>(inflater_);
  int status = -1;
  auto* in = reinterpret_cast<const std::uint8_t*>(block.data());
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv field;
    int flags = 0;
    // The final 1 says that the input holds the complete block. One call yields at most one field,
    // hence the loop.
    const ssize_t used = nghttp2_hd_inflate_hd2(inflater, &field, &flags, in, left, 1);
    if (used < 0) return -1;
    in += used;
    left -= static_cast<std::size_t>(used);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) {
      const std::string_view name(reinterpret_cast<const char*>(field.name), field.namelen);
      if (name == ":status") status = std::atoi(std::string(reinterpret_cast<const char*>(field.value), field.valuelen).c_str());
    }
    if (flags & NGHTTP2_HD_INFLATE_FINAL) {
      // Readies the inflater for the next block; it must be called after each finished one.
      nghttp2_hd_inflate_end_headers(inflater);
      return status;
    }
    if (used == 0 && left == 0) return status;
  }
}

void Client::take(const Frame& frame) {
  switch (frame.type) {
    case SETTINGS:
      if (frame.flags & ACK) return;
      for (std::size_t at = 0; at + 6 <= frame.payload.size(); at += 6) {
        const unsigned id = (static_cast<unsigned char>(frame.payload[at]) << 8) |
                            static_cast<unsigned char>(frame.payload[at + 1]);
        if (id != 0x4) continue;  // SETTINGS_INITIAL_WINDOW_SIZE
        const std::int64_t value = get32(std::string_view(frame.payload).substr(at + 2));
        // A new initial size shifts the windows of known streams by the difference. With 64535
        // left of 65535, a new size of 16384 leaves 15384. A window may become negative, hence the
        // signed type.
        for (auto& entry : stream_windows_) entry.second += value - initial_stream_window_;
        initial_stream_window_ = value;
      }
      socket_.send(settings_ack());
      return;
    case WINDOW_UPDATE:
      if (frame.payload.size() == 4) {
        const std::int64_t increment = get32(frame.payload) & 0x7fffffff;
        if (frame.stream == 0) {
          connection_window_ += increment;
        } else {
          // A stream not seen before starts from the initial size, so credit that arrives before
          // send_data is not lost.
          stream_windows_.try_emplace(frame.stream, initial_stream_window_).first->second += increment;
        }
      }
      return;
    case PING:
      // The answer repeats the payload; an acknowledgement is not answered, or the two sides would
      // never stop.
      if (!(frame.flags & ACK)) socket_.send(ping(frame.payload, true));
      return;
    case GOAWAY:
      goaway_seen_ = true;
      // The first four bytes name the last stream, the next four hold the error code.
      if (frame.payload.size() >= 8) goaway_code_ = get32(std::string_view(frame.payload).substr(4));
      return;
    case RST_STREAM: {
      auto& state = streams_[frame.stream];
      // Status and body received before the reset stay in the reply beside the error.
      state.reply.error = "reset";
      state.done = true;
      return;
    }
    case HEADERS:
    case CONTINUATION: {
      auto& state = streams_[frame.stream];
      std::string_view block = frame.payload;
      if (frame.type == HEADERS) {
        // The payload is laid out as pad length, five priority bytes, header block, padding, the
        // first two and the last only when flagged. They must be stripped in this order.
        std::size_t pad = 0;
        if (frame.flags & PADDED) {
          pad = static_cast<unsigned char>(block[0]);
          block.remove_prefix(1);
        }
        if (frame.flags & PRIORITY_FLAG) block.remove_prefix(5);
        block.remove_suffix(std::min(pad, block.size()));
      }
      state.header_block += block;
      if (frame.flags & END_HEADERS) {
        const int status = decode_status(state.header_block);
        state.header_block.clear();
        // A trailer block has no :status and decodes to -1, so it leaves the status already found
        // alone.
        if (state.reply.status == 0 && status > 0) state.reply.status = status;
      }
      if (frame.type == HEADERS && (frame.flags & END_STREAM)) state.done = true;
      return;
    }
    case DATA: {
      auto& state = streams_[frame.stream];
      std::string_view data = frame.payload;
      if (frame.flags & PADDED) {
        const std::size_t pad = static_cast<unsigned char>(data[0]);
        data.remove_prefix(1);
        data.remove_suffix(std::min(pad, data.size()));
      }
      state.reply.body += data;
      // Give back what the data took, so long replies keep flowing.
      if (!frame.payload.empty()) {
        // Flow control counts the whole payload, padding and its length byte included, so the full
        // size is returned and not just that of data. The connection and the stream have separate
        // windows and both need it.
        const auto size = static_cast<std::uint32_t>(frame.payload.size());
        socket_.send(window_update(0, size) + window_update(frame.stream, size));
      }
      if (frame.flags & END_STREAM) state.done = true;
      return;
    }
    default:
      return;
  }
}

bool Client::pump(std::chrono::milliseconds wait) {
  auto frame = next_frame(wait);
  if (!frame) return false;
  take(*frame);
  return true;
}

// Frames for other streams are stored on the way, so replies may be awaited in any order. A reply
// is handed out once, as its state is erased with it.
Reply Client::await_reply(std::uint32_t stream, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    auto found = streams_.find(stream);
    if (found != streams_.end() && found->second.done) {
      Reply reply = std::move(found->second.reply);
      streams_.erase(found);
      return reply;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    auto frame = left.count() > 0 ? next_frame(left) : std::nullopt;
    if (!frame) {
      Reply reply;
      // A GOAWAY alone does not end the wait, since the server may still finish open streams; it
      // only names the reason once the connection has ended.
      reply.error = ended() ? (goaway_seen_ ? "goaway" : "closed") : "timeout";
      return reply;
    }
    take(*frame);
  }
}

bool Client::send_data(std::uint32_t stream, std::string_view body, bool end_stream,
                       std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  // The reference stays valid while take adds other streams, because std::map does not move its
  // entries. Updates made by take therefore show up in window.
  auto& window = stream_windows_.try_emplace(stream, initial_stream_window_).first->second;
  do {
    // With both windows at 65535, a body of 40000 bytes goes out as 16384, 16384 and 7232.
    const std::int64_t room = std::min({connection_window_, window, std::int64_t{16384}});
    // An empty body needs no window, so its DATA frame, which may carry END_STREAM, goes out even
    // when the windows are shut.
    if (room <= 0 && !body.empty()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      auto frame = left.count() > 0 ? next_frame(left) : std::nullopt;
      if (!frame) return false;
      take(*frame);
      // The count comes first because operator[] would create a state for a stream that has none.
      if (streams_.count(stream) && streams_[stream].done) return false;  // answered or reset meanwhile
      continue;
    }
    // Room can be negative; unclamped it would turn into a huge unsigned size.
    const std::size_t size = std::min(body.size(), static_cast<std::size_t>(std::max<std::int64_t>(room, 0)));
    const bool last = size == body.size();
    if (!socket_.send(frame(DATA, last && end_stream ? END_STREAM : 0, stream, body.substr(0, size)))) return false;
    connection_window_ -= static_cast<std::int64_t>(size);
    window -= static_cast<std::int64_t>(size);
    body.remove_prefix(size);
    if (last) return true;
  } while (true);
}

// Sending the body and awaiting the reply each get the full wait, so a call may take about twice
// that long.
Reply Client::exchange(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                       std::chrono::milliseconds wait) {
  const std::uint32_t stream = next_stream();
  Fields fields = request_fields(method, path);
  if (body) fields.emplace_back("content-type", "application/json");
  if (!socket_.send(headers(stream, fields, !body))) return Reply{0, {}, "closed"};
  if (body && !send_data(stream, *body, true, wait)) {
    // The server may answer or reset the stream before taking the whole body. Its stored reply is
    // then returned; other failures to send are reported as closed.
    auto found = streams_.find(stream);
    if (found == streams_.end() || !found->second.done) return Reply{0, {}, "closed"};
  }
  return await_reply(stream, wait);
}

}  // namespace h2

}  // namespace hub::load
