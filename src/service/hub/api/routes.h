// hub/api: the Control API without its transport. The route table, the
// reply values and rejections, the request target, the core-control
// interface and the service's implementation of it, the start route's
// body step, the action runner and the pool that runs blocking actions.
// May use hub/api/decode, Core supervision (hub/supervision), Boost's
// result type and the standard library; never hub/http, Asio or Beast.
//
// This header: the route table, independent of the transport: a request is
// reduced to its head and, when its route reads one, its body. Each route's
// row says whether it reads a body and what it checks of the head;
// transports learn the first from choose_route
// and dispatch once.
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

// The work behind the routes. The service's is ServiceCoreControl; tests
// and fuzzers substitute a recording fake.
class CoreControl {
 public:
  virtual ~CoreControl() = default;
  virtual std::string start_core(StartParams params) = 0;  // blocks
  virtual std::string stop_core() = 0;                     // blocks
  virtual SharedText render_logs() = 0;                    // quick
  virtual std::string_view expected_sha256() const = 0;
};

// The route's action blocks (start, stop): run it off the worker threads.
using BlockingAction = std::function<Reply()>;

using Dispatch = std::variant<Reply, BlockingAction>;

struct Route;  // a row of the route table

// What the route table decides from a request's head alone: the route that
// takes the request and whether it reads the body, or the refusal that
// answers the request at once (403, 404, 405, 415), which reads no body.
struct RouteChoice {
  const Route* route = nullptr;  // nullptr: refused
  Reply refusal;                 // the reply when refused
  // The transport reads the body whole (at most MAX_START_BODY) only then;
  // every other body is dropped, or ends the connection, unread.
  bool reads_body = false;
};

// Chooses the route for a request's head. Pure: the core is not asked.
RouteChoice choose_route(const RequestHead& head);

// Answers a request through its chosen route, once. `body` is the body, or
// the HTTP layer's description of why it could not be read, when
// `choice.reads_body`; it is not looked at otherwise and may be null.
Dispatch dispatch_request(const RouteChoice& choice, const BodyResult* body, CoreControl& core);

// The start body limit; a larger body is a read error.
inline constexpr std::size_t MAX_START_BODY = 1024 * 1024;

// The read error text for a body over MAX_START_BODY.
inline constexpr char BODY_TOO_LARGE[] = "length limit exceeded";

}  // namespace hub
