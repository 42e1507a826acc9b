// Fuzzes the HTTP/2 front: the client preface, then the input's frames, fed
// in pieces into the server session the way its connection drives it (feed
// what arrived, finish the blocking actions that came back, drain what is
// to be sent), with the route actions going to a recording fake.
//
// Checks beside crashes, leaks and sanitizer reports:
//   - what the server sends is a sequence of whole frames, beginning with
//     its SETTINGS, none larger than the frame size we announce, and none
//     on a stream the client could not have opened (no pushes);
//   - a session the connection would end (feed or drain failed, or
//     finished) is not fed again.
//
// Input: one byte, then the bytes after the client preface. Bits 0-5 of the
// byte pick the cut points (fuzz/chunks.h); bits 6-7 how blocking actions
// come back: 0 and 1 after each piece, as the connection posts them; 2 at
// once, inside the library's callback; 3 only after the session has gone.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "http/http2_session.h"
#include "chunks.h"
#include "fake_core_control.h"

namespace {

constexpr std::string_view CLIENT_PREFACE("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 24);
constexpr std::size_t FRAME_HEADER_SIZE = 9;
constexpr std::uint8_t SETTINGS = 4, HEADERS = 1, PUSH_PROMISE = 5, DATA = 0, RST_STREAM = 3;

enum class Completion { after_each_piece, inline_in_callback, after_the_session };

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http2-fuzzer: %s\n", what);
  std::abort();
}

// Checks the server's output frame by frame as it comes; a frame may span
// two drains.
class FrameChecker {
 public:
  void take(std::string_view bytes) {
    pending_.append(bytes);
    std::string_view rest = pending_;
    while (rest.size() >= FRAME_HEADER_SIZE) {
      const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(rest[i]); };
      const std::size_t length = (std::size_t{byte(0)} << 16) | (std::size_t{byte(1)} << 8) | byte(2);
      const std::uint8_t type = byte(3);
      const std::uint32_t stream = ((std::uint32_t{byte(5)} & 0x7F) << 24) | (std::uint32_t{byte(6)} << 16) |
                                   (std::uint32_t{byte(7)} << 8) | byte(8);
      if (length > hub::HTTP2_MAX_FRAME_SIZE) fail("frame larger than the announced frame size");
      if (frames_ == 0 && (type != SETTINGS || stream != 0)) fail("output does not begin with SETTINGS");
      if (type == PUSH_PROMISE) fail("server push");
      if ((type == HEADERS || type == DATA || type == RST_STREAM) && stream % 2 == 0)
        fail("stream frame on a stream the client cannot open");
      if (rest.size() < FRAME_HEADER_SIZE + length) break;
      rest.remove_prefix(FRAME_HEADER_SIZE + length);
      ++frames_;
    }
    pending_.erase(0, pending_.size() - rest.size());
  }
  void finish() const {
    if (!pending_.empty()) fail("output ends inside a frame");
  }

 private:
  std::string pending_;
  std::size_t frames_ = 0;
};

struct Pending {
  hub::BlockingAction action;
  std::function<void(hub::Reply)> done;
};

void complete(std::deque<Pending>& pending) {
  while (!pending.empty()) {
    Pending next = std::move(pending.front());
    pending.pop_front();
    next.done(next.action());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode_bits = data[0] >> 6;
  const Completion completion = mode_bits == 2   ? Completion::inline_in_callback
                                : mode_bits == 3 ? Completion::after_the_session
                                                 : Completion::after_each_piece;
  const std::string input =
      std::string(CLIENT_PREFACE) + std::string(reinterpret_cast<const char*>(data) + 1, size - 1);

  hub::test::FakeCoreControl core;
  std::deque<Pending> pending;
  hub::ActionRunner runner = [&](hub::BlockingAction action, std::function<void(hub::Reply)> done) {
    if (completion == Completion::inline_in_callback) {
      done(action());
    } else {
      pending.push_back({std::move(action), std::move(done)});
    }
  };
  // Each piece comes 20 s after the one before, so that streams left
  // unfinished pass their byte time limit and are reset along the way.
  auto now = std::chrono::steady_clock::time_point{};
  auto created = hub::Http2Session::create(core, runner, [&now] { return now; });
  if (!created) fail("session not created");
  std::unique_ptr<hub::Http2Session> session = std::move(*created);

  FrameChecker checker;
  std::string out;
  // One step of the connection: false once it would close.
  auto send_what_is_due = [&]() {
    do {
      if (session->drain(out)) return false;
      checker.take(out);
    } while (!out.empty());
    return !session->finished();
  };

  bool open = send_what_is_due();
  for (const std::string_view chunk : fuzz::cut_into_chunks(input, data[0] & 0x3F)) {
    if (!open) break;
    if (session->feed(chunk)) {
      open = false;
      break;
    }
    if (completion == Completion::after_each_piece) complete(pending);
    now += std::chrono::seconds(20);
    if (auto deadline = session->stream_deadline(); deadline && *deadline <= now) session->expire_stalled_streams();
    open = send_what_is_due();
  }
  checker.finish();
  session.reset();
  // Replies of actions that outlived their session must be dropped quietly.
  complete(pending);
  return 0;
}
