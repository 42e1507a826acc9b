#include "http/listener.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "events/event_throttle.h"
#include "http/connection.h"
#include "http/connection_bound.h"
#include "http/idle_heap_trim.h"
#include "http/listener_socket.h"
#include "os/os.h"

namespace hub {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint control_endpoint() { return {asio::ip::make_address_v4(CONTROL_HOST), CONTROL_PORT}; }

boost::system::result<tcp::acceptor> open_control_listener(const asio::any_io_executor& executor,
                                                           const tcp::endpoint& endpoint) {
  tcp::acceptor acceptor(executor);
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) ec = prepare_listening_socket(acceptor);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(LISTEN_BACKLOG, ec);
  if (ec) return ec;
  return acceptor;
}

std::string endpoint_text(const tcp::endpoint& endpoint) {
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

std::optional<events::Event> bind_attempt_event(const tcp::endpoint& endpoint, unsigned attempt,
                                                const boost::system::error_code& error, bool last,
                                                std::chrono::seconds retry_limit) {
  const std::string reason = os::describe_os_error(static_cast<std::uint32_t>(error.value()));
  // The last failure names who holds the port, so that an administrator
  // can tell an old instance from another program answering in its place.
  if (last)
    return events::Event(events::EventId::bind_failed, {std::to_string(attempt), endpoint_text(endpoint), reason,
                                                        os::describe_port_holder(endpoint.port())});
  if (attempt % BIND_RETRY_EVENT_EVERY != 1) return std::nullopt;
  return events::Event(events::EventId::bind_retry, {std::to_string(attempt), endpoint_text(endpoint), reason,
                                                     std::to_string(retry_limit.count())});
}

namespace {

// One connection, holding its share of the runner (the connections may
// outlive the accept loop that started them) and its place in the count of
// open connections.
asio::awaitable<void> serve_owned_connection(tcp::socket socket, CoreControl& core,
                                             std::shared_ptr<const ActionRunner> run_blocking,
                                             std::shared_ptr<TrackedConnection> tracked,
                                             [[maybe_unused]] IdleHeapTrim::Hold open,
                                             [[maybe_unused]] WorkerContexts::Place place) {
  co_await serve_connection(std::move(socket), core, *run_blocking, *tracked);
}

// An accept that failed for want of descriptors (or, on Windows, socket
// buffers): the process's own, or the system's.
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

}  // namespace

asio::awaitable<void> serve_control_api(tcp::acceptor acceptor, CoreControl& core, ActionRunner run_blocking,
                                        WorkerContexts& workers) {
  const auto executor = co_await asio::this_coro::executor;
  const auto shared_runner = std::make_shared<const ActionRunner>(std::move(run_blocking));
  os::keep_freed_heap_until_idle();
  const auto heap_trim = IdleHeapTrim::create(executor, os::release_free_heap);
  const auto connections = ConnectionRegistry::create(connection_bound(os::open_descriptor_limit()));
  asio::steady_timer pause(executor);
  events::EventThrottle accept_failures(ACCEPT_FAILURE_EVENT_INTERVAL);
  for (;;) {
    // The socket is made on the worker that will serve it, so that its
    // reads and writes complete there; so the worker is chosen before the
    // connection comes.
    WorkerContexts::Assignment assignment = workers.assign();
    const asio::any_io_executor worker = assignment.context.get_executor();
    auto accepted = co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    boost::system::error_code ignored;
    if (ec) {
      // A connection the client gave up before we took it: take the next.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused)
        continue;
      // The listener was closed: the service is stopping.
      if (ec == asio::error::operation_aborted) co_return;
      // Out of descriptors: the connection idle the longest gives its own
      // back, if there is one; then (as when out of memory) the system
      // gets a moment. The loop neither ends nor spins. Said now and then.
      if (out_of_descriptors(ec)) connections->close_longest_idle();
      if (const auto count = accept_failures.occurred(events::EventThrottle::Clock::now()))
        events::write_event(events::Event(
            events::EventId::accept_failing,
            {endpoint_text(acceptor.local_endpoint(ignored)), std::to_string(*count),
             os::describe_os_error(static_cast<std::uint32_t>(ec.value()))}));
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    // Non-blocking from the start, as the sessions' direct writes need; set
    // before the first read, the runtime need not set it again.
    socket.non_blocking(true, ignored);
    // At the bound, with every connection busy, the new one is let go.
    auto tracked = connections->admit(worker);
    if (!tracked) {
      socket.close(ignored);
      continue;
    }
    // A connection's failure ends that connection only.
    auto connection =
        serve_owned_connection(std::move(socket), core, shared_runner, std::move(tracked), heap_trim->enter(),
                               std::move(assignment.place));
    asio::co_spawn(worker, std::move(connection), [](std::exception_ptr) {});
  }
}

}  // namespace hub
