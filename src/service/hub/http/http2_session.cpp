#include "http/http2_session.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <variant>

// The library's header uses ssize_t, which MSVC does not define.
#if defined(_MSC_VER)
#include <cstdint>
typedef std::intptr_t ssize_t;
#endif
#include <nghttp2/nghttp2.h>

#include "ascii_case.h"
#include "http/http2_memory.h"
#include "http/http_date.h"

namespace hub {

namespace {

class Nghttp2Category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "nghttp2"; }
  std::string message(int value) const override { return nghttp2_strerror(value); }
};

boost::system::error_code library_error(long long value) {
  return {static_cast<int>(value), http2_category()};
}

// How long the library may keep using a field's bytes without a copy.
enum class Lasting { name, name_and_value };

// `name` is a lower-case literal and lasts: the library neither copies nor
// lowers it. The value is copied at submission unless it lasts too.
nghttp2_nv header_field(std::string_view name, std::string_view value, Lasting lasting = Lasting::name) {
  std::uint8_t flags = NGHTTP2_NV_FLAG_NO_COPY_NAME;
  if (lasting == Lasting::name_and_value) flags |= NGHTTP2_NV_FLAG_NO_COPY_VALUE;
  return {reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
          reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(), flags};
}

struct CallbacksDeleter {
  void operator()(nghttp2_session_callbacks* callbacks) const { nghttp2_session_callbacks_del(callbacks); }
};
struct OptionDeleter {
  void operator()(nghttp2_option* option) const { nghttp2_option_del(option); }
};

}  // namespace

const boost::system::error_category& http2_category() {
  static const Nghttp2Category category;
  return category;
}

RequestHead Http2Session::Stream::head() const {
  RequestHead head;
  head.method = method;
  head.target = path;
  if (has_content_type) head.content_type = content_type;
  head.has_origin = has_origin;
  if (has_authority) {
    head.host = authority;
  } else if (has_host_header) {
    head.host = host_header;
  }
  return head;
}

// The library's C callbacks. None lets an exception out: a failure inside
// one ends the connection through NGHTTP2_ERR_CALLBACK_FAILURE. None sends:
// output leaves only through drain().
struct Http2Session::Callbacks {
  static Http2Session& self(void* user_data) { return *static_cast<Http2Session*>(user_data); }

  // A HEADERS frame that would open a stream at or below the highest one
  // the client has opened, on a stream that is not open (closed, or never
  // used and so skipped), breaks the order of stream ids: the connection
  // ends with PROTOCOL_ERROR. The library would drop such a frame unseen.
  static int on_begin_frame(nghttp2_session* session, const nghttp2_frame_hd* hd, void*) {
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id > nghttp2_session_get_last_proc_stream_id(session)) return 0;
    nghttp2_stream* stream = nghttp2_session_find_stream(session, hd->stream_id);
    if (stream == nullptr || nghttp2_stream_get_state(stream) == NGHTTP2_STREAM_STATE_CLOSED)
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
    return 0;
  }

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    try {
      Http2Session& session = self(user_data);
      if (frame->hd.type != NGHTTP2_HEADERS) return 0;
      if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) session.streams_.try_emplace(frame->hd.stream_id);
      auto found = session.streams_.find(frame->hd.stream_id);
      if (found != session.streams_.end()) found->second.last_byte = session.now_;  // trailers count too
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name_bytes,
                       std::size_t name_length, const std::uint8_t* value_bytes, std::size_t value_length,
                       std::uint8_t, void* user_data) {
    try {
      Http2Session& session = self(user_data);
      auto found = session.streams_.find(frame->hd.stream_id);
      if (found == session.streams_.end()) return 0;
      Stream& stream = found->second;
      if (stream.routed) return 0;

      stream.header_fields += 1;
      stream.header_list_size += name_length + value_length + 32;
      if (stream.header_fields > HTTP2_MAX_HEADER_FIELDS || stream.header_list_size > HTTP2_MAX_HEADER_LIST_SIZE) {
        return session.refuse_headers(stream);
      }
      if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // trailers: counted, not read

      const std::string_view name(reinterpret_cast<const char*>(name_bytes), name_length);
      const std::string_view value(reinterpret_cast<const char*>(value_bytes), value_length);
      if (name == ":method") {
        stream.method = value;
      } else if (name == ":path") {
        stream.path = value;
      } else if (name == ":authority") {
        stream.authority = value;
        stream.has_authority = true;
      } else if (name == "host" && !stream.has_host_header) {
        stream.host_header = value;
        stream.has_host_header = true;
      } else if (name == "content-type" && !stream.has_content_type) {
        stream.content_type = value;
        stream.has_content_type = true;
      } else if (name == "origin") {
        stream.has_origin = true;
      } else if (name == "expect") {
        stream.expects_continue = stream.expects_continue || equals_ignoring_ascii_case(value, "100-continue");
      }
      // A host header naming another host than :authority would let the
      // host check look at the wrong one: such a request is malformed.
      if (stream.has_authority && stream.has_host_header &&
          !equals_ignoring_ascii_case(stream.authority, stream.host_header))
        return session.refuse_headers(frame->hd.stream_id, stream, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t length, void* user_data) {
    try {
      Http2Session& session = self(user_data);
      auto found = session.streams_.find(stream_id);
      if (found == session.streams_.end()) return session.drop_data(stream_id, length);
      Stream& stream = found->second;
      stream.last_byte = session.now_;
      // Bodies no route reads are dropped as they come, as over HTTP/1.
      if (stream.routed || !stream.route.reads_body) return session.drop_data(stream_id, length);
      if (length > MAX_START_BODY - stream.body.size()) {
        // Past the limit: refused now, without the rest.
        stream.body_too_large = true;
        std::string().swap(stream.body);
        if (session.give_back_window(stream) != 0 || session.drop_data(stream_id, length) != 0)
          return NGHTTP2_ERR_CALLBACK_FAILURE;
        session.run_request(stream_id, stream);
        return 0;
      }
      stream.body.append(reinterpret_cast<const char*>(data), length);
      stream.held += length;
      // The stream's window reopens at once; the connection's waits for the
      // body to be consumed.
      if (nghttp2_is_fatal(nghttp2_session_consume_stream(session.session_, stream_id, length)))
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      return 0;
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    try {
      Http2Session& session = self(user_data);
      switch (frame->hd.type) {
        case NGHTTP2_SETTINGS:
          if ((frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) session.preface_received_ = true;
          return 0;
        case NGHTTP2_RST_STREAM:
          session.note_stream_fault();
          return 0;
        case NGHTTP2_HEADERS:
        case NGHTTP2_DATA: {
          auto found = session.streams_.find(frame->hd.stream_id);
          if (found == session.streams_.end()) return 0;
          Stream& stream = found->second;
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) stream.request_complete = true;
          if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
            session.take_request_head(frame->hd.stream_id, stream);
          } else if (stream.request_complete && !stream.routed) {
            session.run_request(frame->hd.stream_id, stream);
          }
          return 0;
        }
        default:
          return 0;
      }
    } catch (...) {
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
  }

  // Frames the library refused: it has reset the stream or is ending the
  // connection already.
  static int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void* user_data) {
    self(user_data).note_stream_fault();
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t, void* user_data) {
    Http2Session& session = self(user_data);
    auto found = session.streams_.find(stream_id);
    if (found == session.streams_.end()) return 0;
    const int rv = session.give_back_window(found->second);
    session.release_reply(found->second);
    session.streams_.erase(found);
    return rv == 0 ? 0 : NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  static ssize_t on_read_reply(nghttp2_session*, std::int32_t stream_id, std::uint8_t* buffer, std::size_t length,
                               std::uint32_t* data_flags, nghttp2_data_source*, void* user_data) {
    Http2Session& session = self(user_data);
    auto found = session.streams_.find(stream_id);
    if (found == session.streams_.end()) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    Stream& stream = found->second;
    const std::string_view body = stream.reply.body_text();
    const std::size_t count = std::min(length, body.size() - stream.reply_sent);
    std::memcpy(buffer, body.data() + stream.reply_sent, count);
    stream.reply_sent += count;
    session.reply_bytes_out_ += count;
    if (count > 0) session.reply_progress_ = session.now_;
    if (stream.reply_sent == body.size()) {
      *data_flags |= NGHTTP2_DATA_FLAG_EOF;
      stream.reply_body_pending = false;
      session.release_reply(stream);
    }
    return static_cast<ssize_t>(count);
  }
};

boost::system::result<std::unique_ptr<Http2Session>> Http2Session::create(CoreControl& core,
                                                                           ActionRunner run_blocking,
                                                                           Http2Clock clock,
                                                                           ReplyBudget* reply_budget) {
  if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
  ReplyBudget& budget = reply_budget != nullptr ? *reply_budget : service_reply_budget();
  std::unique_ptr<Http2Session> session(new Http2Session(core, std::move(run_blocking), std::move(clock), budget));

  nghttp2_session_callbacks* raw_callbacks = nullptr;
  if (int rv = nghttp2_session_callbacks_new(&raw_callbacks); rv != 0) return library_error(rv);
  std::unique_ptr<nghttp2_session_callbacks, CallbacksDeleter> callbacks(raw_callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks.get(), &Callbacks::on_begin_frame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks.get(), &Callbacks::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks.get(), &Callbacks::on_header);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks.get(), &Callbacks::on_data_chunk_recv);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks.get(), &Callbacks::on_frame_recv);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks.get(), &Callbacks::on_invalid_frame_recv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks.get(), &Callbacks::on_stream_close);

  nghttp2_option* raw_option = nullptr;
  if (int rv = nghttp2_option_new(&raw_option); rv != 0) return library_error(rv);
  std::unique_ptr<nghttp2_option, OptionDeleter> option(raw_option);
  nghttp2_option_set_max_continuations(option.get(), HTTP2_MAX_CONTINUATIONS);
  // Window goes back as bodies are consumed (drop_data, give_back_window).
  nghttp2_option_set_no_auto_window_update(option.get(), 1);
  // Closed streams are let go at once instead of kept for the priority
  // tree, which this server does not use.
  nghttp2_option_set_no_closed_streams(option.get(), 1);
  nghttp2_option_set_stream_reset_rate_limit(option.get(), HTTP2_MAX_STREAM_FAULTS,
                                             HTTP2_MAX_STREAM_FAULTS / HTTP2_STREAM_FAULT_WINDOW.count());

  session->memory_ = std::make_unique<Http2Memory>();
  if (int rv = nghttp2_session_server_new3(&session->session_, callbacks.get(), session.get(), option.get(),
                                           session->memory_->allocator());
      rv != 0)
    return library_error(rv);

  const std::array<nghttp2_settings_entry, 4> settings = {{
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, HTTP2_WINDOW_SIZE},
      {NGHTTP2_SETTINGS_MAX_FRAME_SIZE, HTTP2_MAX_FRAME_SIZE},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, HTTP2_MAX_HEADER_LIST_SIZE},
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, HTTP2_MAX_CONCURRENT_STREAMS},
  }};
  if (int rv = nghttp2_submit_settings(session->session_, NGHTTP2_FLAG_NONE, settings.data(), settings.size());
      rv != 0)
    return library_error(rv);
  // The setting covers streams only; the connection window grows by a
  // WINDOW_UPDATE.
  if (int rv = nghttp2_session_set_local_window_size(session->session_, NGHTTP2_FLAG_NONE, 0,
                                                     static_cast<std::int32_t>(HTTP2_CONNECTION_WINDOW_SIZE));
      rv != 0)
    return library_error(rv);
  return session;
}

Http2Session::Http2Session(CoreControl& core, ActionRunner run_blocking, Http2Clock clock, ReplyBudget& reply_budget)
    : core_(core), run_blocking_(std::move(run_blocking)), clock_(std::move(clock)), reply_budget_(reply_budget) {}

Http2Session::~Http2Session() {
  nghttp2_session_del(session_);
  // What the streams still held goes back to the service.
  for (auto& [id, stream] : streams_) release_reply(stream);
}

boost::system::error_code Http2Session::feed(std::string_view bytes) {
  now_ = clock_();
  // Without pauses the library takes all of the input, or fails.
  const ssize_t taken =
      nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  if (taken < 0) return library_error(taken);
  return {};
}

boost::system::error_code Http2Session::drain(std::string& out) {
  out.clear();
  now_ = clock_();
  while (out.size() < HTTP2_MAX_OUTPUT_BATCH) {
    const std::uint8_t* data = nullptr;
    const ssize_t length = nghttp2_session_mem_send(session_, &data);
    if (length < 0) return library_error(length);
    if (length == 0) break;
    out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  }
  return {};
}

void Http2Session::end_idle() { nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR); }

bool Http2Session::want_read() const { return nghttp2_session_want_read(session_) != 0; }

bool Http2Session::want_write() const { return nghttp2_session_want_write(session_) != 0; }

bool Http2Session::finished() const { return !want_read() && !want_write(); }

bool Http2Session::replies_pending() const {
  return std::any_of(streams_.begin(), streams_.end(), [](const auto& entry) { return entry.second.awaiting_action; });
}

std::optional<std::chrono::steady_clock::time_point> Http2Session::stream_deadline() const {
  std::optional<std::chrono::steady_clock::time_point> earliest;
  for (const auto& [id, stream] : streams_) {
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (stream.reply_body_pending) {
      deadline = stream.progress_mark + REPLY_STALL_LIMIT;
    } else if (!stream.request_complete && !stream.stalled) {
      deadline = stream.last_byte + HTTP2_STREAM_BYTE_TIME_LIMIT;
    }
    if (deadline && (!earliest || *deadline < *earliest)) earliest = deadline;
  }
  return earliest;
}

void Http2Session::expire_stalled_streams() {
  now_ = clock_();
  bool any_reset = false;
  bool in_progress = false;
  for (auto& [id, stream] : streams_) {
    if (stream.reply_body_pending) {
      if (now_ - stream.progress_mark < REPLY_STALL_LIMIT) continue;
      if (stream.reply_sent - stream.progress_mark_sent < MIN_REPLY_PROGRESS_BYTES) {
        // Too slow: what it holds goes now, its reset with the next drain.
        stream.reply_body_pending = false;
        release_reply(stream);
        reset_stream(id, NGHTTP2_CANCEL);
        any_reset = true;
        continue;
      }
      stream.progress_mark = now_;
      stream.progress_mark_sent = stream.reply_sent;
      continue;
    }
    if (stream.request_complete || stream.stalled) continue;
    if (now_ - stream.last_byte < HTTP2_STREAM_BYTE_TIME_LIMIT) {
      in_progress = true;
      continue;
    }
    stream.stalled = true;
    reset_stream(id, NGHTTP2_CANCEL);
    any_reset = true;
  }
  // The resets go out before the GOAWAY; once they have, no stream is left
  // and the session is finished.
  if (any_reset && !in_progress && !replies_pending() && !replies_unsent())
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
}

bool Http2Session::replies_unsent() const {
  return std::any_of(streams_.begin(), streams_.end(),
                     [](const auto& entry) { return entry.second.reply_body_pending; });
}

// The head has come whole: the route table chooses from it. A request
// whose route reads no body (a refusal included) is answered now, whether
// or not a body follows; one that reads it waits for the end of the stream.
void Http2Session::take_request_head(std::int32_t stream_id, Stream& stream) {
  if (stream.routed) return;  // refused while its fields were read
  stream.route = choose_route(stream.head());
  if (stream.request_complete) {
    run_request(stream_id, stream);
    return;
  }
  if (stream.route.reads_body) {
    if (stream.expects_continue) submit_continue(stream_id);
    return;
  }
  stream.routed = true;
  answer(stream_id, stream, dispatch_request(stream.route, nullptr, core_));
}

// The request is whole, or its body went past the limit: dispatched once,
// with the body if its route reads one.
void Http2Session::run_request(std::int32_t stream_id, Stream& stream) {
  stream.routed = true;
  Dispatch outcome;
  if (stream.route.reads_body) {
    const BodyResult body = stream.body_too_large
                                ? BodyResult(boost::system::in_place_error, BODY_TOO_LARGE)
                                : BodyResult(boost::system::in_place_value, std::move(stream.body));
    outcome = dispatch_request(stream.route, &body, core_);
  } else {
    outcome = dispatch_request(stream.route, nullptr, core_);
  }
  std::string().swap(stream.body);
  if (give_back_window(stream) != 0) {
    reset_stream(stream_id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  answer(stream_id, stream, std::move(outcome));
}

void Http2Session::answer(std::int32_t stream_id, Stream& stream, Dispatch outcome) {
  if (auto* reply = std::get_if<Reply>(&outcome)) {
    submit_reply(stream_id, stream, std::move(*reply));
    return;
  }
  if (pending_actions_ >= HTTP2_MAX_PENDING_ACTIONS) {
    reset_stream(stream_id, NGHTTP2_REFUSED_STREAM);
    return;
  }
  ++pending_actions_;
  stream.awaiting_action = true;
  run_blocking_(std::get<BlockingAction>(std::move(outcome)),
                [this, alive = std::weak_ptr<char>(alive_), stream_id](Reply reply) {
                  if (alive.expired()) return;
                  finish_action(stream_id, std::move(reply));
                });
}

// Gives the connection window of the stream's held body back.
int Http2Session::give_back_window(Stream& stream) {
  const std::size_t held = stream.held;
  stream.held = 0;
  if (held == 0) return 0;
  return nghttp2_is_fatal(nghttp2_session_consume_connection(session_, held)) ? -1 : 0;
}

// Bytes not kept: both windows get them back at once.
int Http2Session::drop_data(std::int32_t stream_id, std::size_t length) {
  return nghttp2_is_fatal(nghttp2_session_consume(session_, stream_id, length)) ? NGHTTP2_ERR_CALLBACK_FAILURE : 0;
}

void Http2Session::submit_continue(std::int32_t stream_id) {
  const std::array<nghttp2_nv, 1> fields = {header_field(":status", "100", Lasting::name_and_value)};
  if (nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, stream_id, nullptr, fields.data(), fields.size(),
                             nullptr) < 0)
    reset_stream(stream_id, NGHTTP2_INTERNAL_ERROR);
}

void Http2Session::finish_action(std::int32_t stream_id, Reply reply) {
  --pending_actions_;
  now_ = clock_();
  auto found = streams_.find(stream_id);
  if (found == streams_.end()) return;  // reset while the action ran
  found->second.awaiting_action = false;
  try {
    submit_reply(stream_id, found->second, std::move(reply));
  } catch (...) {
    reset_stream(stream_id, NGHTTP2_INTERNAL_ERROR);
  }
}

void Http2Session::submit_reply(std::int32_t stream_id, Stream& stream, Reply reply) {
  stream.reply = std::move(reply);
  stream.reply_sent = 0;
  const std::string status = std::to_string(stream.reply.status);
  const std::string length = std::to_string(stream.reply.body_text().size());
  const std::string_view date = http_date_now();

  std::array<nghttp2_nv, 4> fields;
  std::size_t count = 0;
  fields[count++] = header_field(":status", status);
  if (!stream.reply.content_type.empty())
    fields[count++] = header_field("content-type", stream.reply.content_type, Lasting::name_and_value);
  fields[count++] = header_field("content-length", length);
  fields[count++] = header_field("date", date);

  // A reply to HEAD announces the body's length but carries none.
  const bool has_body = !stream.reply.body_text().empty() && stream.method != "HEAD";
  // A body past what this connection or the service may hold unsent is
  // not kept: the stream is refused, and may be asked again.
  if (has_body) {
    const std::size_t size = stream.reply.body_text().size();
    if (size > MAX_UNSENT_REPLY_BYTES_PER_CONNECTION - unsent_reply_bytes_ || !reply_budget_.try_take(size)) {
      stream.reply = Reply{};
      reset_stream(stream_id, NGHTTP2_REFUSED_STREAM);
      return;
    }
    stream.reply_held = size;
    unsent_reply_bytes_ += size;
  }
  nghttp2_data_provider body{};
  body.read_callback = &Callbacks::on_read_reply;
  const int rv = nghttp2_submit_response(session_, stream_id, fields.data(), count, has_body ? &body : nullptr);
  if (rv != 0) {
    reset_stream(stream_id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  stream.reply_body_pending = has_body;
  stream.progress_mark = now_;
  stream.progress_mark_sent = 0;
  reply_progress_ = now_;
}

// The reply's body is all out, or will never be: its bytes leave the
// budgets (and the body itself goes once nothing more reads it).
void Http2Session::release_reply(Stream& stream) {
  if (stream.reply_held == 0) return;
  reply_budget_.give_back(stream.reply_held);
  unsent_reply_bytes_ -= stream.reply_held;
  stream.reply_held = 0;
}

int Http2Session::refuse_headers(Stream& stream) {
  // The library resets the stream (INTERNAL_ERROR) and skips the rest of
  // the header block.
  stream.routed = true;
  note_stream_fault();
  return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
}

int Http2Session::refuse_headers(std::int32_t stream_id, Stream& stream, std::uint32_t error_code) {
  // Our reset goes first; the library's own for the same stream is not sent.
  reset_stream(stream_id, error_code);
  return refuse_headers(stream);
}

void Http2Session::reset_stream(std::int32_t stream_id, std::uint32_t error_code) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, error_code);
}

void Http2Session::note_stream_fault() {
  const auto now = std::chrono::steady_clock::now();
  if (now - fault_window_start_ >= HTTP2_STREAM_FAULT_WINDOW) {
    fault_window_start_ = now;
    faults_in_window_ = 0;
  }
  if (++faults_in_window_ > HTTP2_MAX_STREAM_FAULTS)
    nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
}

}  // namespace hub
