#include "http/listener.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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

std::string bind_failure_message(const tcp::endpoint& endpoint, const boost::system::error_code& error) {
  return "error binding to " + endpoint.address().to_string() + ":" + std::to_string(endpoint.port()) +
         ": error creating server listener: " + os::describe_os_error(static_cast<std::uint32_t>(error.value()));
}

namespace {

// One connection, holding its share of the runner (the connections may
// outlive the accept loop that started them) and its place in the count of
// open connections.
asio::awaitable<void> serve_owned_connection(tcp::socket socket, CoreControl& core,
                                             std::shared_ptr<const ActionRunner> run_blocking,
                                             std::shared_ptr<TrackedConnection> tracked,
                                             [[maybe_unused]] IdleHeapTrim::Hold open) {
  co_await serve_connection(std::move(socket), core, *run_blocking, *tracked);
}

// An accept that failed for want of descriptors (or, on Windows, socket
// buffers): the process's own, or the system's.
bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
         ec == boost::system::errc::too_many_files_open_in_system;
}

// Accepts connections on `acceptor` and serves each on the executor that
// `worker_for_next` names. Ends only when its context stops. Of several
// loops on copies of one socket, which all see the same failed accept, one
// alone `frees_descriptors`, so that one idle connection goes per failure.
template <typename WorkerChoice>
asio::awaitable<void> accept_connections(tcp::acceptor acceptor, CoreControl& core,
                                         std::shared_ptr<const ActionRunner> run_blocking,
                                         std::shared_ptr<IdleHeapTrim> heap_trim,
                                         std::shared_ptr<ConnectionRegistry> connections,
                                         WorkerChoice worker_for_next, bool frees_descriptors) {
  asio::steady_timer pause(acceptor.get_executor());
  for (;;) {
    // The socket is made on the worker that will serve it, so that its
    // reads and writes complete there.
    const asio::any_io_executor worker = worker_for_next();
    auto accepted = co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    if (ec) {
      // A connection the client gave up before we took it: take the next.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused)
        continue;
      // Out of descriptors: the connection idle the longest gives its own
      // back, if there is one; then (as when out of memory) the system
      // gets a moment. The loop neither ends nor spins.
      if (frees_descriptors && out_of_descriptors(ec)) connections->close_longest_idle();
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // At the bound, with every connection busy, the new one is let go.
    auto tracked = connections->admit(worker);
    if (!tracked) {
      socket.close(ignored);
      continue;
    }
    // A connection's failure ends that connection only.
    auto connection =
        serve_owned_connection(std::move(socket), core, run_blocking, std::move(tracked), heap_trim->enter());
    asio::co_spawn(worker, std::move(connection), [](std::exception_ptr) {});
  }
}

}  // namespace

asio::awaitable<void> serve_control_api(tcp::acceptor acceptor, CoreControl& core, ActionRunner run_blocking,
                                        WorkerContexts& workers) {
  const auto executor = co_await asio::this_coro::executor;
  const auto shared_runner = std::make_shared<const ActionRunner>(std::move(run_blocking));
  os::keep_freed_heap_until_idle();
  const auto heap_trim = IdleHeapTrim::create(executor, os::release_free_heap);
  const auto connections = ConnectionRegistry::create(connection_bound(os::open_descriptor_limit()));
  if (!accepts_on_every_worker) {
    // Connections are accepted here and handed to the workers in turn.
    co_await accept_connections(std::move(acceptor), core, shared_runner, heap_trim, connections,
                                [&workers] { return asio::any_io_executor(workers.next().get_executor()); }, true);
    co_return;
  }
  // Every worker accepts for itself, on a copy of the one listening socket
  // in its own context, and serves what it accepted: no connection changes
  // threads. A worker whose copy cannot be made leaves the accepting to the
  // others.
  for (std::size_t i = 0; i < workers.size(); ++i) {
    asio::io_context& context = workers.at(i);
    if (&context == &workers.first()) continue;
    auto copy = copy_listening_socket(acceptor, context.get_executor());
    if (!copy) continue;
    const asio::any_io_executor own = context.get_executor();
    asio::co_spawn(context,
                   accept_connections(std::move(*copy), core, shared_runner, heap_trim, connections,
                                      [own] { return own; }, false),
                   [](std::exception_ptr) {});
  }
  co_await accept_connections(std::move(acceptor), core, shared_runner, heap_trim, connections,
                              [executor] { return executor; }, true);
}

}  // namespace hub
