// An in-memory HTTP/2 client: a client session of the library, with
// everything it receives recorded. Bytes move between it and a server
// session without sockets (the test moves them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
// The library's header uses ssize_t, which MSVC does not define.
#if defined(_MSC_VER)
#include <cstdint>
typedef std::intptr_t ssize_t;
#endif
#include <nghttp2/nghttp2.h>

#include "http/http2_session.h"

namespace hub::test {

inline constexpr std::string_view TEST_AUTHORITY = "127.0.0.1:47890";

using Fields = std::vector<std::pair<std::string, std::string>>;

struct Response {
  Fields headers;
  std::vector<std::string> statuses;  // every :status, informational ones too
  std::string body;
  bool closed = false;
  std::uint32_t close_code = 0;

  std::string status() const { return headers.empty() ? "" : headers.front().second; }
};

// A client session of the library, with everything it receives recorded.
class TestClient {
 public:
  // Without `opens_windows` the client never gives its windows back.
  explicit TestClient(bool opens_windows = true) {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &on_header);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &on_frame_recv);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    nghttp2_option_set_no_auto_window_update(option, opens_windows ? 0 : 1);
    // Header blocks as large as the service accepts may be sent.
    nghttp2_option_set_max_send_header_block_length(option, HTTP2_MAX_HEADER_LIST_SIZE);
    nghttp2_session_client_new2(&session_, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~TestClient() { nghttp2_session_del(session_); }
  TestClient(const TestClient&) = delete;
  TestClient& operator=(const TestClient&) = delete;

  // Submits a request; `end_stream` false leaves it open after the body, if
  // any, has gone as the windows allow.
  std::int32_t request(std::string_view method, std::string_view path, const Fields& extra = {},
                       std::optional<std::string> body = std::nullopt, std::string_view authority = TEST_AUTHORITY,
                       bool end_stream = true) {
    Fields fields = {{":method", std::string(method)},
                     {":scheme", "http"},
                     {":path", std::string(path)},
                     {":authority", std::string(authority)}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    std::vector<nghttp2_nv> nva;
    for (auto& [name, value] : fields)
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    if (!end_stream && !body)
      return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(), nullptr);
    if (!body) return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
    auto& upload = uploads_.emplace_back(Upload{std::move(*body), 0, !end_stream});
    nghttp2_data_provider provider{};
    provider.source.ptr = &upload;
    provider.read_callback = &read_upload;
    upload.stream = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
    return upload.stream;
  }

  // Sends `body` on a stream whose headers have gone without END_STREAM, as
  // the windows allow; without `end_stream` the stream stays open after it.
  void send_body(std::int32_t stream_id, std::string body, bool end_stream) {
    auto& upload = uploads_.emplace_back(Upload{std::move(body), 0, !end_stream, stream_id});
    nghttp2_data_provider provider{};
    provider.source.ptr = &upload;
    provider.read_callback = &read_upload;
    nghttp2_submit_data(session_, end_stream ? NGHTTP2_FLAG_END_STREAM : NGHTTP2_FLAG_NONE, stream_id, &provider);
  }

  // Ends the body of a stream left open once what it has is sent.
  void end_body(std::int32_t stream_id) {
    for (Upload& upload : uploads_)
      if (upload.stream == stream_id) upload.stays_open = false;
    nghttp2_session_resume_data(session_, stream_id);
  }

  // Body bytes sent so far on all streams.
  std::size_t body_bytes_sent() const {
    std::size_t sent = 0;
    for (const Upload& upload : uploads_) sent += upload.sent;
    return sent;
  }

  void reset(std::int32_t stream_id) {
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream_id, NGHTTP2_CANCEL);
  }

  std::string take_output() {
    std::string out;
    for (;;) {
      const std::uint8_t* data = nullptr;
      const ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      out.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    return out;
  }

  void receive(std::string_view bytes) {
    const ssize_t n =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
    ASSERT_EQ(n, static_cast<ssize_t>(bytes.size())) << nghttp2_strerror(static_cast<int>(n));
  }

  nghttp2_session* session() { return session_; }

  std::map<std::int32_t, Response> responses;
  std::map<std::int32_t, std::uint32_t> server_settings;  // as received, by id
  std::optional<std::uint32_t> goaway_code;

 private:
  struct Upload {
    std::string bytes;
    std::size_t sent;
    bool stays_open = false;  // all sent: the stream waits for more
    std::int32_t stream = 0;
  };

  static TestClient& self(void* user_data) { return *static_cast<TestClient*>(user_data); }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t name_length,
                       const std::uint8_t* value, std::size_t value_length, std::uint8_t, void* user_data) {
    Response& response = self(user_data).responses[frame->hd.stream_id];
    const std::string field_name(reinterpret_cast<const char*>(name), name_length);
    const std::string field_value(reinterpret_cast<const char*>(value), value_length);
    if (field_name == ":status") response.statuses.push_back(field_value);
    if (field_name == ":status" && field_value[0] == '1') return 0;  // informational: not the reply's headers
    response.headers.emplace_back(field_name, field_value);
    return 0;
  }

  static int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t stream_id, const std::uint8_t* data,
                                std::size_t length, void* user_data) {
    self(user_data).responses[stream_id].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
    TestClient& client = self(user_data);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      for (std::size_t i = 0; i < frame->settings.niv; ++i)
        client.server_settings[frame->settings.iv[i].settings_id] = frame->settings.iv[i].value;
    } else if (frame->hd.type == NGHTTP2_GOAWAY) {
      client.goaway_code = frame->goaway.error_code;
    }
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t stream_id, std::uint32_t error_code, void* user_data) {
    Response& response = self(user_data).responses[stream_id];
    response.closed = true;
    response.close_code = error_code;
    return 0;
  }

  static ssize_t read_upload(nghttp2_session*, std::int32_t, std::uint8_t* buffer, std::size_t length,
                             std::uint32_t* data_flags, nghttp2_data_source* source, void*) {
    auto& upload = *static_cast<Upload*>(source->ptr);
    const std::size_t n = std::min(length, upload.bytes.size() - upload.sent);
    if (n == 0 && upload.stays_open) return NGHTTP2_ERR_DEFERRED;
    std::memcpy(buffer, upload.bytes.data() + upload.sent, n);
    upload.sent += n;
    if (upload.sent == upload.bytes.size() && !upload.stays_open) *data_flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  nghttp2_session* session_ = nullptr;
  std::deque<Upload> uploads_;  // stable addresses for the data sources
};

}  // namespace hub::test
