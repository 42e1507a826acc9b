// hub/api: the Control API without its transport. The route table, the
// reply values and rejections, the request target, the core-control
// interface and the service's implementation of it, the start route's
// body step, the action runner and the pool that runs blocking actions.
// May use hub/api/decode, Core supervision (hub/supervision), Boost's
// result type and the standard library; never hub/http, Asio or Beast.
//
// This header: the route table, independent of the transport: a request is
// reduced to its head and, when a route needs it, its body.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/system/result.hpp>

#include "api/reply.h"
#include "start_params.h"

namespace hub {

// What the routes read of a request.
struct RequestHead {
  std::string_view method;
  std::string_view target;                     // as sent: origin or absolute form
  std::optional<std::string_view> content_type;  // the first content-type header
  bool has_origin = false;                     // an Origin header is present
  std::optional<std::string_view> host;        // Host header or HTTP/2 :authority
};

// The whole body, or the HTTP layer's description of why it could not be read.
using BodyResult = boost::system::result<std::string, std::string>;

// The work behind the routes. The service uses the process-wide slot and
// log buffer; tests and fuzzers substitute recording fakes.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  virtual std::string start_core(StartParams params) = 0;  // blocks
  virtual std::string stop_core() = 0;                     // blocks
  virtual SharedText render_logs() = 0;                    // quick
  virtual std::string_view expected_sha256() const = 0;
};

// The process-wide control of the service.
CoreControl& service_core_control();

// The route needs the request body: read it whole, then dispatch again.
struct NeedsBody {};

// The route's action blocks (start, stop): run it off the worker threads.
using BlockingAction = std::function<Reply()>;

using Dispatch = std::variant<Reply, NeedsBody, BlockingAction>;

// Runs the route table on one request. Called first with body == nullptr;
// when that yields NeedsBody, the transport reads the body (at most
// MAX_START_BODY bytes) and calls again with it.
Dispatch dispatch_request(const RequestHead& head, const BodyResult* body, CoreControl& core);

// Whether a route may read this request's body (a POST to start): the
// transports keep the bodies of other requests out of memory.
bool route_reads_body(const RequestHead& head);

// The start body limit; a larger body is a read error.
inline constexpr std::size_t MAX_START_BODY = 1024 * 1024;

// The read error text for a body over MAX_START_BODY.
inline constexpr char BODY_TOO_LARGE[] = "length limit exceeded";

}  // namespace hub
