// The server side of one HTTP/2 connection as a byte pump: received bytes go
// in through feed(), the bytes to send come out of drain(). It owns no
// socket and no thread, so it can be driven by the connection or by a test.
// Each stream is one request, answered through the route table.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/system/error_code.hpp>
#include <boost/system/result.hpp>

#include "api/action_runner.h"
#include "api/routes.h"
#include "http/reply_limits.h"

struct nghttp2_session;

namespace hub {

class Http2Memory;

// Settings we announce.
inline constexpr std::uint32_t HTTP2_WINDOW_SIZE = 1048576;  // each stream
inline constexpr std::uint32_t HTTP2_MAX_FRAME_SIZE = 16384;
inline constexpr std::uint32_t HTTP2_MAX_HEADER_LIST_SIZE = 16777216;
inline constexpr std::uint32_t HTTP2_MAX_CONCURRENT_STREAMS = 100;

// What the client may send on all streams of a connection before the
// service has taken any of it: a start body at its limit and one stream
// window beside it. Body bytes give their share of this window back only
// when they are consumed: read by a route, or dropped (bodies no route
// reads, bodies past the limit, streams that are gone). A stream's own
// window is given back as its bytes arrive, so that a body can go past the
// limit and be refused; what is held stays bounded by this one.
inline constexpr std::uint32_t HTTP2_CONNECTION_WINDOW_SIZE = MAX_START_BODY + HTTP2_WINDOW_SIZE;

// A stream whose request is not complete must bring a byte this often,
// counted from its HEADERS, or it is reset (CANCEL). When that leaves no
// request in progress, no action running and no reply to send, the
// connection ends (GOAWAY NO_ERROR).
inline constexpr std::chrono::seconds HTTP2_STREAM_BYTE_TIME_LIMIT{30};

// What a request's header fields (pseudo-headers and trailers included) may
// add up to; past either bound the stream is reset. The list size counts
// name, value and 32 per field, as the setting does.
inline constexpr std::size_t HTTP2_MAX_HEADER_FIELDS = 128;

// Stream faults (RST_STREAM received, streams reset for bad frames or
// headers) allowed in one window; one more ends the connection with GOAWAY
// ENHANCE_YOUR_CALM. The library's own RST_STREAM rate limit gets the same
// budget as a token bucket.
inline constexpr unsigned HTTP2_MAX_STREAM_FAULTS = 100;
inline constexpr std::chrono::seconds HTTP2_STREAM_FAULT_WINDOW{10};

// CONTINUATION frames allowed after one HEADERS frame (the library's flood
// bound, named here).
inline constexpr std::size_t HTTP2_MAX_CONTINUATIONS = 8;

// Blocking actions handed to the runner and not yet done, streams reset
// meanwhile included. A request that would go past it is refused with
// RST_STREAM(REFUSED_STREAM), so reset-and-resend cannot queue work without
// end.
inline constexpr std::size_t HTTP2_MAX_PENDING_ACTIONS = 100;

// How much output one drain() gathers at most; the rest waits for the next.
inline constexpr std::size_t HTTP2_MAX_OUTPUT_BATCH = 256 * 1024;

// The category of the errors feed() and drain() return (the library's codes).
const boost::system::error_category& http2_category();

// The session's clock; tests substitute their own.
using Http2Clock = std::function<std::chrono::steady_clock::time_point()>;

class Http2Session {
 public:
  // `run_blocking` must call `done` on the thread that drives this session
  // (the connection posts it there); `done` does nothing once the session
  // is gone. Submits our SETTINGS, sent by the first drain(). Without a
  // clock the steady clock is used. Reply bytes are held against
  // `reply_budget` (the service's when null) and
  // MAX_UNSENT_REPLY_BYTES_PER_CONNECTION.
  static boost::system::result<std::unique_ptr<Http2Session>> create(CoreControl& core, ActionRunner run_blocking,
                                                                     Http2Clock clock = {},
                                                                     ReplyBudget* reply_budget = nullptr);

  ~Http2Session();
  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  // Takes received bytes (the client preface first). An error means the
  // connection must end now, without sending anything more.
  boost::system::error_code feed(std::string_view bytes);

  // Replaces `out` with what the session has to send now, up to about
  // HTTP2_MAX_OUTPUT_BATCH bytes. An error means the connection must end.
  boost::system::error_code drain(std::string& out);

  bool want_read() const;
  bool want_write() const;
  // Nothing more to read or write: the connection can be closed.
  bool finished() const;
  // Streams open (a request in progress, or its reply not yet all given
  // to the library).
  std::size_t open_streams() const { return streams_.size(); }
  // Ends the connection without error (GOAWAY NO_ERROR): the session
  // finishes once that has gone.
  void end_idle();
  // The client preface and the client's first SETTINGS have arrived.
  bool preface_received() const { return preface_received_; }
  // Some request that has come whole still waits for its blocking action:
  // its reply is yet to be submitted.
  bool replies_pending() const;

  // The earliest time by which a stream whose request is not complete must
  // bring its next byte, or a reply being sent must have moved
  // MIN_REPLY_PROGRESS_BYTES since it was last looked at; none when no
  // request is in progress and no reply is being sent.
  std::optional<std::chrono::steady_clock::time_point> stream_deadline() const;
  // Resets the streams that are past that time (see
  // HTTP2_STREAM_BYTE_TIME_LIMIT and REPLY_STALL_LIMIT); their resets go
  // out with the next drain().
  void expire_stalled_streams();
  // Reply body bytes this connection holds produced and not yet all given
  // to the library.
  std::size_t unsent_reply_bytes() const { return unsent_reply_bytes_; }

  // Some submitted reply still has body bytes the library has not taken
  // (held back by the client's windows, or not yet drained).
  bool replies_unsent() const;
  // When a reply was last submitted or gave bytes to the library.
  std::chrono::steady_clock::time_point reply_progress() const { return reply_progress_; }
  // Reply body bytes given to the library so far, all streams together.
  std::uint64_t reply_bytes_out() const { return reply_bytes_out_; }

 private:
  // One request and, once it is answered, its reply body.
  struct Stream {
    std::string method;
    std::string path;
    std::string authority;    // :authority
    std::string host_header;  // the first host header, used without :authority
    bool has_authority = false;
    bool has_host_header = false;
    std::string content_type;  // the first content-type header
    bool has_content_type = false;
    bool has_origin = false;
    bool expects_continue = false;  // expect: 100-continue
    std::size_t header_fields = 0;
    std::size_t header_list_size = 0;
    std::string body;             // the DATA received, up to MAX_START_BODY
    std::size_t held = 0;         // body bytes whose connection window is not given back
    RouteChoice route;            // chosen when the head is whole; says whether the body is read
    bool body_too_large = false;  // more came: body is dropped
    bool request_complete = false;  // END_STREAM received
    bool stalled = false;           // reset for bringing no byte in time
    std::chrono::steady_clock::time_point last_byte{};  // of its request
    bool routed = false;          // handed to the routes, or refused: never again
    bool awaiting_action = false;  // its blocking action runs
    Reply reply;                 // kept while its body is sent
    bool reply_body_pending = false;  // submitted with a body not yet all given to the library
    std::size_t reply_sent = 0;  // bytes of its body given to the library
    std::size_t reply_held = 0;  // its body's bytes counted against the budgets
    // The last look of the progress rule: when, and how much had been sent.
    std::chrono::steady_clock::time_point progress_mark{};
    std::size_t progress_mark_sent = 0;

    RequestHead head() const;
  };
  struct Callbacks;  // the library's C callbacks, with access to the members

  Http2Session(CoreControl& core, ActionRunner run_blocking, Http2Clock clock, ReplyBudget& reply_budget);

  void take_request_head(std::int32_t stream_id, Stream& stream);
  void run_request(std::int32_t stream_id, Stream& stream);
  void answer(std::int32_t stream_id, Stream& stream, Dispatch outcome);
  int give_back_window(Stream& stream);
  int drop_data(std::int32_t stream_id, std::size_t length);
  void submit_continue(std::int32_t stream_id);
  void finish_action(std::int32_t stream_id, Reply reply);
  void submit_reply(std::int32_t stream_id, Stream& stream, Reply reply);
  int refuse_headers(Stream& stream);
  int refuse_headers(std::int32_t stream_id, Stream& stream, std::uint32_t error_code);
  void reset_stream(std::int32_t stream_id, std::uint32_t error_code);
  void note_stream_fault();
  void release_reply(Stream& stream);

  CoreControl& core_;
  ActionRunner run_blocking_;
  Http2Clock clock_;
  std::chrono::steady_clock::time_point now_{};  // read once per feed, drain and action reply
  std::chrono::steady_clock::time_point reply_progress_{};
  std::uint64_t reply_bytes_out_ = 0;
  ReplyBudget& reply_budget_;
  std::size_t unsent_reply_bytes_ = 0;
  std::unique_ptr<Http2Memory> memory_;  // the library's blocks; outlives session_
  nghttp2_session* session_ = nullptr;
  std::unordered_map<std::int32_t, Stream> streams_;  // open request streams
  std::size_t pending_actions_ = 0;
  bool preface_received_ = false;
  // Fault counting: the start of the current window and its faults.
  std::chrono::steady_clock::time_point fault_window_start_{};
  unsigned faults_in_window_ = 0;
  // Expires with the session: a `done` arriving later sees that and drops
  // its reply.
  std::shared_ptr<char> alive_ = std::make_shared<char>();
};

}  // namespace hub
