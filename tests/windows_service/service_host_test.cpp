// The Service host's pieces called directly: the order of its reports as
// it starts and its STOPPED report on each failure (which cannot be forced
// under Wine), the control handler's answers (Wine does not pass every
// handler result back to ControlService), what Stop does with the
// listener, the core and the reports, and on which thread, and the host
// error value with its UTF-16 conversion.
#include "windows/service_host.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <cwchar>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "windows/service_host_error.h"
#include "windows/service_name.h"

namespace windows_host {
namespace {

// What a host did, in order: "register", "workers", "serve", "core",
// "event <id>" and each report as
// "<state> win32=<code> accepted=<mask> cp=<check point> hint=<ms>". The
// host calls from several threads, so the record has a lock.
struct Recorder {
  std::mutex mutex;
  std::vector<std::string> calls;
  DWORD refuse_registration = NO_ERROR;
  DWORD refuse_state = 0;  // a report of this state fails with ERROR_INVALID_DATA
  // The core's end waits for this, when set, so that a test can look at
  // what happened before it.
  HANDLE core_may_end = nullptr;

  void add(std::string call) {
    const std::lock_guard lock(mutex);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> seen() {
    const std::lock_guard lock(mutex);
    return calls;
  }
};

std::string state_name(DWORD state) {
  switch (state) {
    case SERVICE_START_PENDING: return "start-pending";
    case SERVICE_RUNNING: return "running";
    case SERVICE_STOP_PENDING: return "stop-pending";
    case SERVICE_STOPPED: return "stopped";
    default: return "state " + std::to_string(state);
  }
}

ServiceHost::SystemCalls recorded_calls(Recorder& recorder) {
  static char handle_value;
  return ServiceHost::SystemCalls{
      [&recorder](LPHANDLER_FUNCTION_EX handler, void* context) -> SERVICE_STATUS_HANDLE {
        recorder.add("register");
        EXPECT_EQ(handler, &ServiceHost::handle_control);
        EXPECT_NE(context, nullptr);
        if (recorder.refuse_registration != NO_ERROR) {
          SetLastError(recorder.refuse_registration);
          return nullptr;
        }
        return reinterpret_cast<SERVICE_STATUS_HANDLE>(&handle_value);
      },
      [&recorder](SERVICE_STATUS_HANDLE handle, SERVICE_STATUS* status) -> BOOL {
        EXPECT_EQ(handle, reinterpret_cast<SERVICE_STATUS_HANDLE>(&handle_value));
        recorder.add(state_name(status->dwCurrentState) + " win32=" + std::to_string(status->dwWin32ExitCode) +
                     " accepted=" + std::to_string(status->dwControlsAccepted) +
                     " cp=" + std::to_string(status->dwCheckPoint) + " hint=" + std::to_string(status->dwWaitHint));
        if (status->dwCurrentState != recorder.refuse_state) return TRUE;
        SetLastError(ERROR_INVALID_DATA);
        return FALSE;
      },
      [&recorder] {
        if (recorder.core_may_end) WaitForSingleObject(recorder.core_may_end, INFINITE);
        recorder.add("core");
      },
      [&recorder](const hub::events::Event& event) {
        recorder.add("event " + std::to_string(static_cast<unsigned>(event.id)));
      },
  };
}

ServiceHost::WorkerStart recorded_workers(Recorder& recorder, DWORD failure = NO_ERROR) {
  return [&recorder, failure]() -> HostResult<std::unique_ptr<hub::WorkerContexts>> {
    recorder.add("workers");
    if (failure != NO_ERROR) return ServiceHostError::system_call(failure);
    auto workers = hub::WorkerContexts::start(1);
    if (!workers) return ServiceHostError::system_call(static_cast<std::uint32_t>(workers.error().value()));
    return std::move(*workers);
  };
}

using Calls = std::vector<std::string>;

const std::string START_PENDING = "start-pending win32=0 accepted=0 cp=";
const std::string START_HINT = " hint=" + std::to_string(START_WAIT_HINT_MS);
const std::string RUNNING = "running win32=0 accepted=1 cp=0 hint=0";

// What the serving side of a case does, in order, on run's thread.
enum class Step { retry, bind, end_without_code, end_taken, fail_throwing };

// The handler is registered before anything else; START_PENDING comes
// next, with a check point that grows with each bind attempt; RUNNING comes
// only once the listener is bound, and only once; every failure after the
// registration ends in one STOPPED report with its error and exit code 1,
// and a failed bind was never RUNNING. A failed registration has nothing to
// report through and still ends the process with 1.
TEST(ServiceHostRun, ReportsRunningOnlyOnceBoundAndEndsEveryFailureInStopped) {
  struct Case {
    const char* what;
    DWORD refuse_registration;
    DWORD worker_failure;
    DWORD refuse_state;
    std::vector<Step> steps;
    Calls expected;
  };
  const Case cases[] = {
      {"registration refused", ERROR_SERVICE_DOES_NOT_EXIST, NO_ERROR, 0, {}, {"register"}},
      {"START_PENDING report refused", NO_ERROR, NO_ERROR, SERVICE_START_PENDING, {},
       {"register", START_PENDING + "1" + START_HINT, "stopped win32=13 accepted=0 cp=0 hint=0"}},
      {"workers cannot start", NO_ERROR, ERROR_NOT_ENOUGH_MEMORY, 0, {},
       {"register", START_PENDING + "1" + START_HINT, "workers", "stopped win32=8 accepted=0 cp=0 hint=0"}},
      {"bind fails for good after retries", NO_ERROR, NO_ERROR, 0, {Step::retry, Step::retry, Step::end_taken},
       {"register", START_PENDING + "1" + START_HINT, "workers", "serve", START_PENDING + "2" + START_HINT,
        START_PENDING + "3" + START_HINT, "stopped win32=10048 accepted=0 cp=0 hint=0"}},
      {"bound after a retry, then serving ends without a code", NO_ERROR, NO_ERROR, 0,
       {Step::retry, Step::bind, Step::bind, Step::end_without_code},
       {"register", START_PENDING + "1" + START_HINT, "workers", "serve", START_PENDING + "2" + START_HINT, RUNNING,
        "event 1", "stopped win32=1064 accepted=0 cp=0 hint=0"}},
      {"Running report refused", NO_ERROR, NO_ERROR, SERVICE_RUNNING, {Step::bind},
       {"register", START_PENDING + "1" + START_HINT, "workers", "serve", RUNNING,
        "stopped win32=13 accepted=0 cp=0 hint=0"}},
      {"serving throws", NO_ERROR, NO_ERROR, 0, {Step::fail_throwing},
       {"register", START_PENDING + "1" + START_HINT, "workers", "serve", "stopped win32=1064 accepted=0 cp=0 hint=0"}},
  };
  for (const auto& c : cases) {
    Recorder recorder;
    recorder.refuse_registration = c.refuse_registration;
    recorder.refuse_state = c.refuse_state;
    ServiceHost host(recorded_calls(recorder));
    const UINT code = host.run(recorded_workers(recorder, c.worker_failure),
                               [&](hub::WorkerContexts& workers, const ServiceHost::ServeProgress& progress) {
                                 EXPECT_EQ(workers.size(), 1u);
                                 recorder.add("serve");
                                 for (const Step step : c.steps) {
                                   switch (step) {
                                     case Step::retry: progress.retrying(); break;
                                     case Step::bind: progress.bound(INVALID_SOCKET); break;
                                     case Step::end_without_code: progress.ended(NO_ERROR); break;
                                     case Step::end_taken: progress.ended(WSAEADDRINUSE); break;
                                     case Step::fail_throwing: throw std::runtime_error("serve");
                                   }
                                 }
                               });
    EXPECT_EQ(code, 1u) << c.what;
    EXPECT_EQ(recorder.seen(), c.expected) << c.what;
    EXPECT_EQ(host.exit_code(), c.refuse_registration == NO_ERROR ? 1u : 0u) << c.what;
  }
}

TEST(ControlHandler, AnswersEveryControlButStopAndReportsNothing) {
  struct Case {
    DWORD control;
    DWORD expected;
  };
  const Case cases[] = {
      {SERVICE_CONTROL_INTERROGATE, NO_ERROR},
      {SERVICE_CONTROL_SHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PRESHUTDOWN, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PAUSE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_CONTINUE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_PARAMCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDADD, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDREMOVE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDENABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_NETBINDDISABLE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_DEVICEEVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_HARDWAREPROFILECHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_POWEREVENT, ERROR_CALL_NOT_IMPLEMENTED},
      {SERVICE_CONTROL_SESSIONCHANGE, ERROR_CALL_NOT_IMPLEMENTED},
      {16, ERROR_CALL_NOT_IMPLEMENTED},   // time change
      {32, ERROR_CALL_NOT_IMPLEMENTED},   // trigger event
      {128, ERROR_CALL_NOT_IMPLEMENTED},  // first user-defined code
      {200, ERROR_CALL_NOT_IMPLEMENTED},
      {255, ERROR_CALL_NOT_IMPLEMENTED},  // last user-defined code
      {0, ERROR_CALL_NOT_IMPLEMENTED},    // codes Windows does not define
      {17, ERROR_CALL_NOT_IMPLEMENTED},
      {256, ERROR_CALL_NOT_IMPLEMENTED},
      {0xFFFFFFFF, ERROR_CALL_NOT_IMPLEMENTED},
  };
  // Event type and data are not read: whatever is passed, the answer
  // depends on the code alone, and nothing is reported or ended.
  Recorder recorder;
  ServiceHost host(recorded_calls(recorder));
  int unrelated = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(ServiceHost::handle_control(c.control, 0, nullptr, &host), c.expected) << "control " << c.control;
    EXPECT_EQ(ServiceHost::handle_control(c.control, 0xFFFF, &unrelated, &host), c.expected)
        << "control " << c.control;
  }
  EXPECT_EQ(recorder.seen(), Calls{});
}

// A listening socket on a port of the system's choice; its port in `port`.
SOCKET loopback_listener(USHORT& port) {
  const SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  int size = sizeof address;
  if (listener == INVALID_SOCKET || bind(listener, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
      listen(listener, 4) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    if (listener != INVALID_SOCKET) closesocket(listener);
    return INVALID_SOCKET;
  }
  port = ntohs(address.sin_port);
  return listener;
}

// The handler only reports STOP_PENDING and hands the Stop to run's
// thread: it has returned while the core's end is still held. That thread
// then closes the listener (its port can be bound again), ends the core,
// stops the workers, advancing the check point at each step, and makes the
// one STOPPED report, with 0; a second Stop changes nothing.
TEST(ControlHandler, StopReportsPendingReturnsAndLeavesTheWorkToTheServiceThread) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  Recorder recorder;
  recorder.core_may_end = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(recorder.core_may_end, nullptr);
  ServiceHost host(recorded_calls(recorder));
  USHORT port = 0;
  const SOCKET listener = loopback_listener(port);
  ASSERT_NE(listener, INVALID_SOCKET) << WSAGetLastError();
  std::atomic<UINT> code{99};
  std::thread service([&] {
    code.store(host.run(recorded_workers(recorder), [&](hub::WorkerContexts&, const ServiceHost::ServeProgress& progress) {
      recorder.add("serve");
      progress.bound(listener);
    }));
  });
  for (int i = 0; i < 1000 && recorder.seen().size() < 6; ++i) Sleep(10);
  const Calls serving{"register", START_PENDING + "1" + START_HINT, "workers", "serve", RUNNING, "event 1"};
  ASSERT_EQ(recorder.seen(), serving);

  const std::string stop_pending = "stop-pending win32=0 accepted=0 cp=";
  const std::string stop_hint = " hint=" + std::to_string(STOP_WAIT_HINT_MS);
  EXPECT_EQ(ServiceHost::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, &host), DWORD{NO_ERROR});
  // Back from the handler before any stop work has been waited on.
  for (int i = 0; i < 1000 && recorder.seen().size() < 9; ++i) Sleep(1);
  Calls expected = serving;
  for (const std::string& call : {stop_pending + "1" + stop_hint, std::string("event 2"), stop_pending + "2" + stop_hint})
    expected.push_back(call);
  EXPECT_EQ(recorder.seen(), expected);
  const SOCKET rebound = loopback_listener(port);
  EXPECT_NE(rebound, INVALID_SOCKET) << "port " << port << " still taken: " << WSAGetLastError();
  if (rebound != INVALID_SOCKET) closesocket(rebound);
  EXPECT_EQ(code.load(), 99u) << "run ended before the core";

  SetEvent(recorder.core_may_end);
  service.join();
  EXPECT_EQ(code.load(), 0u);
  EXPECT_EQ(host.exit_code(), 0u);
  for (const std::string& call : {std::string("core"), stop_pending + "3" + stop_hint, stop_pending + "4" + stop_hint,
                                  std::string("event 3"), std::string("stopped win32=0 accepted=0 cp=0 hint=0")})
    expected.push_back(call);
  EXPECT_EQ(recorder.seen(), expected);

  EXPECT_EQ(ServiceHost::handle_control(SERVICE_CONTROL_STOP, 0, nullptr, &host), DWORD{NO_ERROR});
  EXPECT_EQ(recorder.seen(), expected) << "a second Stop reported again";
  CloseHandle(recorder.core_may_end);
  WSACleanup();
}

std::string system_message(DWORD code) {
  char buffer[512] = {};
  const DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                                      buffer, sizeof buffer, nullptr);
  std::string text(buffer, length);
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  return text;
}

TEST(ServiceHostError, DiagnosticNamesTheKindAndWhatItCarries) {
  EXPECT_EQ(diagnostic(ServiceHostError::invalid_argument("service name")), "InvalidArgument: service name");

  // What the console start reports: the code in decimal and the system's
  // text for it, without the text's trailing line break.
  for (const DWORD code : {DWORD{ERROR_FAILED_SERVICE_CONTROLLER_CONNECT}, DWORD{ERROR_ACCESS_DENIED}}) {
    const std::string text = diagnostic(ServiceHostError::system_call(code));
    const std::string message = system_message(code);
    ASSERT_FALSE(message.empty()) << code;
    EXPECT_EQ(text, "SystemCall: " + message + " (os error " + std::to_string(code) + ")");
  }
  // A code without a system text still names the code.
  const std::string unknown = diagnostic(ServiceHostError::system_call(0x2000FFFF));
  EXPECT_EQ(unknown.rfind("SystemCall: ", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("(os error 536936447)"), std::string::npos) << unknown;
  EXPECT_EQ(unknown.find('\n'), std::string::npos) << unknown;
}

TEST(ToUtf16, ConvertsTheTextOrRefusesWhatWouldCutItShort) {
  const auto name = to_utf16(SERVICE_NAME, "service name");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, L"VeltrinHelperService");
  EXPECT_EQ(wcslen(name->c_str()), 20u);

  struct Case {
    std::string_view utf8;
    std::wstring_view utf16;
  };
  const Case converted[] = {
      {"", L""},
      {"\xC3\xA9t\xC3\xA9", L"\u00E9t\u00E9"},
      {"\xF0\x9F\x98\x80", L"\xD83D\xDE00"},  // outside the BMP: a surrogate pair
  };
  for (const auto& c : converted) {
    const auto wide = to_utf16(c.utf8, "service name");
    ASSERT_TRUE(wide) << testing::PrintToString(std::string(c.utf8));
    EXPECT_EQ(*wide, c.utf16);
  }

  using namespace std::string_view_literals;
  for (const auto text : {"Veltrin\0HelperService"sv, "\0"sv, "VeltrinHelperService\0"sv}) {
    const auto wide = to_utf16(text, "service name");
    ASSERT_FALSE(wide) << testing::PrintToString(std::string(text));
    EXPECT_EQ(wide.error().kind, ServiceHostError::Kind::InvalidArgument);
    EXPECT_EQ(wide.error().description, "service name");
  }

  const auto malformed = to_utf16("\xFF\xFE", "service name");
  ASSERT_FALSE(malformed);
  EXPECT_EQ(malformed.error().kind, ServiceHostError::Kind::SystemCall);
  EXPECT_EQ(malformed.error().code, DWORD{ERROR_NO_UNICODE_TRANSLATION});
}

}  // namespace
}  // namespace windows_host
