#include "http/listener.h"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http/connection.h"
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
                                             [[maybe_unused]] IdleHeapTrim::Hold open) {
  co_await serve_connection(std::move(socket), core, *run_blocking);
}

}  // namespace

asio::awaitable<void> serve_control_api(tcp::acceptor acceptor, CoreControl& core, ActionRunner run_blocking,
                                        WorkerContexts& workers) {
  const auto executor = co_await asio::this_coro::executor;
  const auto shared_runner = std::make_shared<const ActionRunner>(std::move(run_blocking));
  os::keep_freed_heap_until_idle();
  const auto heap_trim = IdleHeapTrim::create(executor, os::release_free_heap);
  asio::steady_timer pause(executor);
  for (;;) {
    // The socket is made on the worker that will serve it, so that its
    // reads and writes complete there.
    const asio::any_io_executor worker = workers.next().get_executor();
    auto accepted = co_await acceptor.async_accept(worker, asio::as_tuple(asio::use_awaitable));
    const boost::system::error_code ec = std::get<0>(accepted);
    tcp::socket socket = std::move(std::get<1>(accepted));
    if (ec) {
      // A connection the client gave up before we took it: take the next.
      if (ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
          ec == asio::error::connection_refused)
        continue;
      // Out of sockets or memory: give the system a moment.
      pause.expires_after(ACCEPT_RETRY_PAUSE);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // A connection whose local address cannot be read (reset the moment
    // it was taken) is not served; the listener goes on with the next.
    boost::system::error_code local_error;
    socket.local_endpoint(local_error);
    if (local_error) {
      socket.close(ignored);
      continue;
    }
    // A connection's failure ends that connection only.
    auto connection = serve_owned_connection(std::move(socket), core, shared_runner, heap_trim->enter());
    asio::co_spawn(worker, std::move(connection), [](std::exception_ptr) {});
  }
}

}  // namespace hub
