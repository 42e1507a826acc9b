#include "windows/service_host.h"

#include <cstdio>

#include "http/listener.h"
#include "windows/service_main.h"
#include "windows/service_name.h"

namespace windows_host {

namespace {

// Under Wine the handler runs on a thread of its own, which writes the
// Stop's answer after the handler returns, and the dispatcher returns as
// soon as STOPPED is reported: the process could end before the answer is
// out (the caller of ControlService then sees a broken pipe). So STOPPED
// waits for the handler to have returned (at most this long; in practice
// it has, long before the Stop's work is done) and a moment for the
// answer to pass. On Windows the handler runs on the dispatcher's thread,
// which returns only after the answer anyway.
constexpr DWORD HANDLER_RETURN_LIMIT_MS = 1000;
constexpr DWORD ANSWER_PASSING_MS = 5;

// A failure that carries no Win32 code of its own (an exception out of
// the run): Windows' own code for it.
constexpr DWORD UNEXPECTED_FAILURE = ERROR_EXCEPTION_IN_SERVICE;

std::string control_address() {
  const auto endpoint = hub::control_endpoint();
  return endpoint.address().to_string() + ":" + std::to_string(endpoint.port());
}

}  // namespace

ServiceHost::SystemCalls ServiceHost::windows_calls() {
  return SystemCalls{
      [](LPHANDLER_FUNCTION_EX handler, void* context) -> SERVICE_STATUS_HANDLE {
        const auto name = to_utf16(SERVICE_NAME, "service name");
        if (!name) {
          SetLastError(name.error().kind == ServiceHostError::Kind::SystemCall ? name.error().code
                                                                               : ERROR_INVALID_NAME);
          return nullptr;
        }
        return RegisterServiceCtrlHandlerExW(name->c_str(), handler, context);
      },
      [](SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) { return SetServiceStatus(handle, status); },
      [] { service_parts().end_core_at_service_end(); },
      hub::events::system_writer(),
  };
}

ServiceHost::ServiceHost(SystemCalls calls) : calls_(std::move(calls)) {}

UINT ServiceHost::run(const WorkerStart& start_workers, const Serve& serve) noexcept {
  // The first call: until it has succeeded nothing can be reported, and a
  // process that ended without a report is what the service control
  // manager would wait on.
  const SERVICE_STATUS_HANDLE handle = calls_.register_handler(handle_control, this);
  if (handle == nullptr) return 1;
  {
    // The status handle is never closed; it stays valid until the process ends.
    const std::lock_guard lock(report_mutex_);
    status_handle_ = handle;
  }
  std::unique_ptr<hub::WorkerContexts> workers;
  try {
    // No control is accepted until the service serves.
    if (const DWORD refused = report(SERVICE_START_PENDING, 0, START_WAIT_HINT_MS); refused != NO_ERROR)
      return end_with_failure(refused);
    auto started = start_workers();
    if (!started) return end_with_failure(started.error().code != 0 ? started.error().code : UNEXPECTED_FAILURE);
    workers = std::move(*started);
    serve(*workers, ServeProgress{
                        [this] { report(SERVICE_START_PENDING, 0, START_WAIT_HINT_MS); },
                        [this](SOCKET listener) { report_running(listener); },
                        [this](DWORD error) { serving_ended(error); },
                    });
  } catch (...) {
    serving_ended(UNEXPECTED_FAILURE);
  }

  std::unique_lock lock(end_mutex_);
  end_changed_.wait(lock, [this] { return stop_requested_ || serving_failure_.has_value(); });
  if (!stop_requested_) {
    const DWORD failure = *serving_failure_;
    lock.unlock();
    // The workers are left to the end of the process, which follows at
    // once: joining them could wait on a connection's work.
    (void)workers.release();
    return end_with_failure(failure);
  }
  lock.unlock();
  run_stop(workers.get());
  return 0;
}

UINT ServiceHost::end_with_failure(DWORD error) {
  report_stopped(error, 1);
  return 1;
}

void ServiceHost::report_running(SOCKET listener) {
  if (running_announced_.exchange(true)) return;
  listener_.store(listener);
  {
    const std::lock_guard lock(end_mutex_);
    if (stop_requested_ || serving_failure_) return;
  }
  // Stop is the only control the running service accepts.
  const DWORD refused = report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP, 0);
  if (refused != NO_ERROR) {
    serving_ended(refused);
    return;
  }
  calls_.write_event(hub::events::Event(hub::events::EventId::service_listening, {control_address()}));
}

void ServiceHost::serving_ended(DWORD error) {
  const std::lock_guard lock(end_mutex_);
  if (serving_failure_) return;
  serving_failure_ = error != NO_ERROR ? error : UNEXPECTED_FAILURE;
  end_changed_.notify_all();
}

DWORD WINAPI ServiceHost::handle_control(DWORD control, DWORD, LPVOID, LPVOID context) noexcept {
  switch (control) {
    case SERVICE_CONTROL_STOP: {
      auto* host = static_cast<ServiceHost*>(context);
      host->stop_handler_returning_.store(true);
      host->request_stop();
      // The last step before the answer: run's thread may report STOPPED
      // from here on.
      host->stop_handler_returning_.store(false);
      return NO_ERROR;
    }
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

void ServiceHost::request_stop() {
  const std::lock_guard lock(end_mutex_);
  if (stop_requested_ || serving_failure_) return;
  stop_requested_ = true;
  // A refused report changes nothing here: the service stops either way.
  report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
  end_changed_.notify_all();
}

void ServiceHost::run_stop(hub::WorkerContexts* workers) {
  calls_.write_event(hub::events::Event(hub::events::EventId::service_stopping, {"Stop control"}));
  // The port first, free for a service started right after; requests in
  // flight get no reply. Each step done advances the check point.
  close_listener();
  report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
  try {
    calls_.end_core();
  } catch (...) {
    // Whatever the core's end ran into, the process ends right after, and
    // with it the job that holds the core.
  }
  report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
  // The workers take no lock the Stop holds, so joining them cannot wait
  // for this thread.
  if (workers) workers->stop();
  report(SERVICE_STOP_PENDING, 0, STOP_WAIT_HINT_MS);
  for (DWORD waited = 0; stop_handler_returning_.load() && waited < HANDLER_RETURN_LIMIT_MS; ++waited) Sleep(1);
  Sleep(ANSWER_PASSING_MS);
  calls_.write_event(hub::events::Event(hub::events::EventId::service_stopped, {}));
  report_stopped(NO_ERROR, 0);
}

void ServiceHost::close_listener() {
  const SOCKET listener = listener_.exchange(INVALID_SOCKET);
  if (listener != INVALID_SOCKET) closesocket(listener);
}

DWORD ServiceHost::report(DWORD state, DWORD accepted, DWORD wait_hint) {
  const std::lock_guard lock(report_mutex_);
  if (status_handle_ == nullptr) return ERROR_INVALID_HANDLE;
  // Nothing follows the STOPPED report, and RUNNING is reported once.
  if (stopped_reported_ || (state == SERVICE_RUNNING && running_reported_)) return NO_ERROR;
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  if (!pending) {
    check_point_ = 0;
  } else if (pending_state_ != state) {
    check_point_ = 1;
  } else {
    ++check_point_;
  }
  pending_state_ = pending ? state : 0;
  if (state == SERVICE_RUNNING) running_reported_ = true;
  SERVICE_STATUS status{SERVICE_WIN32_OWN_PROCESS, state, accepted, NO_ERROR, 0, check_point_,
                        pending ? wait_hint : 0};
  return calls_.set_status(status_handle_, &status) ? NO_ERROR : GetLastError();
}

void ServiceHost::report_stopped(DWORD win32_exit_code, UINT process_exit_code) {
  const std::lock_guard lock(report_mutex_);
  if (stopped_reported_) return;
  stopped_reported_ = true;
  exit_code_.store(process_exit_code);
  if (status_handle_ == nullptr) return;
  SERVICE_STATUS stopped{SERVICE_WIN32_OWN_PROCESS, SERVICE_STOPPED, 0, win32_exit_code, 0, 0, 0};
  // A refused report leaves nothing to do: the process ends either way.
  calls_.set_status(status_handle_, &stopped);
}

ServiceHost& service_host() {
  static ServiceHost host(ServiceHost::windows_calls());
  return host;
}

void end_process(UINT code) {
  std::fflush(stdout);
  WSACleanup();
  ExitProcess(code);
}

}  // namespace windows_host
