// What the service control manager and the process table say about the
// service, for the Wine checks of tests/windows_service. One command per
// run, one line of "key=value" words on standard output:
//   status                  the service's current status
//   wait-running MS         waits until it reports Running, then its status
//   control CODE            sends a control; result=0 or the error code
//   stop MS [PID...]        sends Stop, prints its result and the status
//                           it returned, and waits up to MS after it for
//                           the process to end; exit= is its exit code,
//                           read through a handle opened before the
//                           control was sent. Each PID is looked at the
//                           moment the answer is in, before that wait:
//                           one line "pid=PID alive=yes|no" each
//   terminate PID           TerminateProcess(PID, 1), as a crash or the
//                           task manager ends a process; result=0 or the
//                           error code
//   start-and-wait-exit MS  starts the service and waits for its process
//                           to end; exit= as for stop, then the status
//   wait-settled MS         waits until every auto-start service runs
//   alive PID               whether process PID still runs
//   hold-port PORT MS       listens on 127.0.0.1:PORT for MS milliseconds
//   run-without-stderr MS EXE
//                           runs EXE with no standard handles at all and
//                           waits up to MS for its exit code
// Exit code 0: done; 1: what was waited for did not happen; 2: a failed call.
#include <winsock2.h>
#include <windows.h>
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "unique_handle.h"

namespace {

struct ServiceHandleTraits {
  using Native = SC_HANDLE;
  static Native empty() { return nullptr; }
  static bool is_valid(Native value) { return value != nullptr; }
  static void close(Native value) { CloseServiceHandle(value); }
};
using ServiceHandle = hub::UniqueHandle<ServiceHandleTraits>;

// OpenProcess reports failure with NULL, not INVALID_HANDLE_VALUE.
struct ProcessHandleTraits {
  using Native = HANDLE;
  static Native empty() { return nullptr; }
  static bool is_valid(Native value) { return value != nullptr && value != INVALID_HANDLE_VALUE; }
  static void close(Native value) { CloseHandle(value); }
};
using ProcessHandle = hub::UniqueHandle<ProcessHandleTraits>;

struct SocketTraits {
  using Native = SOCKET;
  static Native empty() { return INVALID_SOCKET; }
  static bool is_valid(Native value) { return value != INVALID_SOCKET; }
  static void close(Native value) { closesocket(value); }
};
using Socket = hub::UniqueHandle<SocketTraits>;

constexpr wchar_t SERVICE[] = L"VeltrinHelperService";
constexpr DWORD POLL_MS = 20;

int fail(const char* call) {
  std::printf("failed=%s error=%lu\n", call, GetLastError());
  return 2;
}

ServiceHandle open_service(DWORD access) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return {};
  return ServiceHandle(OpenServiceW(manager.get(), SERVICE, access));
}

bool query(const ServiceHandle& service, SERVICE_STATUS_PROCESS& status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&status),
                              sizeof status, &needed) != 0;
}

void print_status(const SERVICE_STATUS_PROCESS& s) {
  std::printf("type=0x%lx state=%lu accepted=%lu win32=%lu specific=%lu checkpoint=%lu waithint=%lu pid=%lu\n",
              s.dwServiceType, s.dwCurrentState, s.dwControlsAccepted, s.dwWin32ExitCode,
              s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint, s.dwProcessId);
}

// The status a control returned, without a line end.
void print_control_status(const SERVICE_STATUS& s) {
  std::printf("state=%lu accepted=%lu win32=%lu specific=%lu checkpoint=%lu waithint=%lu", s.dwCurrentState,
              s.dwControlsAccepted, s.dwWin32ExitCode, s.dwServiceSpecificExitCode, s.dwCheckPoint, s.dwWaitHint);
}

int status() {
  auto service = open_service(SERVICE_QUERY_STATUS);
  if (!service) return fail("OpenServiceW");
  SERVICE_STATUS_PROCESS s{};
  if (!query(service, s)) return fail("QueryServiceStatusEx");
  print_status(s);
  return 0;
}

int wait_running(DWORD limit_ms) {
  auto service = open_service(SERVICE_QUERY_STATUS);
  if (!service) return fail("OpenServiceW");
  SERVICE_STATUS_PROCESS s{};
  for (DWORD waited = 0;; waited += POLL_MS) {
    if (!query(service, s)) return fail("QueryServiceStatusEx");
    if (s.dwCurrentState == SERVICE_RUNNING || waited >= limit_ms) break;
    Sleep(POLL_MS);
  }
  print_status(s);
  return s.dwCurrentState == SERVICE_RUNNING ? 0 : 1;
}

int control(DWORD code) {
  auto service = open_service(SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_INTERROGATE |
                              SERVICE_PAUSE_CONTINUE | SERVICE_USER_DEFINED_CONTROL);
  if (!service) return fail("OpenServiceW");
  SERVICE_STATUS s{};
  const DWORD result = ControlService(service.get(), code, &s) ? NO_ERROR : GetLastError();
  std::printf("result=%lu\n", result);
  return 0;
}

// The exit code of `process` once it has ended within `limit_ms`.
bool wait_exit(const ProcessHandle& process, DWORD limit_ms, DWORD& code) {
  return WaitForSingleObject(process.get(), limit_ms) == WAIT_OBJECT_0 && GetExitCodeProcess(process.get(), &code);
}

// Whether process `pid` runs, without a line.
bool runs(DWORD pid) {
  ProcessHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  DWORD code = 0;
  return process && GetExitCodeProcess(process.get(), &code) && code == STILL_ACTIVE;
}

int stop(DWORD limit_ms, const std::vector<DWORD>& watched) {
  auto service = open_service(SERVICE_QUERY_STATUS | SERVICE_STOP);
  if (!service) return fail("OpenServiceW");
  SERVICE_STATUS_PROCESS s{};
  if (!query(service, s)) return fail("QueryServiceStatusEx");
  // Opened first, so that the exit code stays readable after the end.
  ProcessHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.dwProcessId));
  if (!process) return fail("OpenProcess");
  SERVICE_STATUS answer{};
  const DWORD result = ControlService(service.get(), SERVICE_CONTROL_STOP, &answer) ? NO_ERROR : GetLastError();
  std::vector<bool> alive;
  for (const DWORD pid : watched) alive.push_back(runs(pid));
  std::printf("control=%lu ", result);
  print_control_status(answer);
  DWORD code = 0;
  if (!wait_exit(process, limit_ms, code)) {
    std::printf(" exit=none\n");
    return 1;
  }
  std::printf(" exit=%lu\n", code);
  for (std::size_t i = 0; i < watched.size(); ++i)
    std::printf("pid=%lu alive=%s\n", watched[i], alive[i] ? "yes" : "no");
  return 0;
}

int terminate(DWORD pid) {
  ProcessHandle process(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
  if (!process) return fail("OpenProcess");
  const DWORD result = TerminateProcess(process.get(), 1) ? NO_ERROR : GetLastError();
  std::printf("result=%lu\n", result);
  return result == NO_ERROR ? 0 : 1;
}

// Wine keeps an ended service process's object (and so its exit code)
// while its service control manager holds it, so the process can be opened
// by its id even when it has already ended.
int start_and_wait_exit(DWORD limit_ms) {
  auto service = open_service(SERVICE_QUERY_STATUS | SERVICE_START);
  if (!service) return fail("OpenServiceW");
  if (!StartServiceW(service.get(), 0, nullptr)) return fail("StartServiceW");
  SERVICE_STATUS_PROCESS s{};
  if (!query(service, s)) return fail("QueryServiceStatusEx");
  ProcessHandle process(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, s.dwProcessId));
  if (!process) return fail("OpenProcess");
  DWORD code = 0;
  if (!wait_exit(process, limit_ms, code)) {
    std::printf("exit=none\n");
    return 1;
  }
  std::printf("exit=%lu\n", code);
  if (!query(service, s)) return fail("QueryServiceStatusEx");
  print_status(s);
  return 0;
}

// Whether every auto-start service of the prefix runs. Until then Wine's
// services.exe is still starting them, each through a control pipe that any
// process calling StartServiceCtrlDispatcherW may connect to first.
bool auto_start_services_run(const ServiceHandle& manager, std::string& waiting) {
  DWORD needed = 0, count = 0, resume = 0;
  EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL,
                        nullptr, 0, &needed, &count, &resume, nullptr);
  std::string buffer(needed, '\0');
  resume = 0;
  if (!EnumServicesStatusExW(manager.get(), SC_ENUM_PROCESS_INFO, SERVICE_WIN32 | SERVICE_DRIVER, SERVICE_STATE_ALL,
                             reinterpret_cast<BYTE*>(buffer.data()), needed, &needed, &count, &resume, nullptr))
    return false;
  const auto* services = reinterpret_cast<const ENUM_SERVICE_STATUS_PROCESSW*>(buffer.data());
  waiting.clear();
  for (DWORD i = 0; i < count; ++i) {
    if (services[i].ServiceStatusProcess.dwCurrentState == SERVICE_RUNNING) continue;
    ServiceHandle service(OpenServiceW(manager.get(), services[i].lpServiceName, SERVICE_QUERY_CONFIG));
    DWORD size = 0;
    QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::string config(size, '\0');
    if (!service || size == 0 ||
        !QueryServiceConfigW(service.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data()), size, &size))
      continue;
    if (reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(config.data())->dwStartType != SERVICE_AUTO_START) continue;
    for (const wchar_t* c = services[i].lpServiceName; *c; ++c) waiting.push_back(static_cast<char>(*c));
    waiting.push_back(' ');
  }
  return waiting.empty();
}

int wait_settled(DWORD limit_ms) {
  ServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_ENUMERATE_SERVICE));
  if (!manager) return fail("OpenSCManagerW");
  std::string waiting;
  for (DWORD waited = 0;; waited += POLL_MS) {
    if (auto_start_services_run(manager, waiting)) {
      std::printf("settled\n");
      return 0;
    }
    if (waited >= limit_ms) break;
    Sleep(POLL_MS);
  }
  std::printf("waiting=%s\n", waiting.c_str());
  return 1;
}

// A process that ended with exit code 259 would read as running; the
// sample core never does that.
int alive(DWORD pid) {
  const bool running = runs(pid);
  std::printf("alive=%s\n", running ? "yes" : "no");
  return running ? 0 : 1;
}

int hold_port(unsigned short port, DWORD ms) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return fail("WSAStartup");
  Socket listener(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
  if (!listener) return fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return fail("bind");
  if (listen(listener.get(), 16) != 0) return fail("listen");
  std::printf("listening\n");
  std::fflush(stdout);
  Sleep(ms);
  return 0;
}

// The process gets no standard handle and no console, as a program started
// by a service or the task scheduler may.
int run_without_stderr(DWORD limit_ms, const char* program) {
  wchar_t wide[MAX_PATH] = {};
  if (MultiByteToWideChar(CP_ACP, 0, program, -1, wide, MAX_PATH) == 0) return fail("MultiByteToWideChar");
  std::wstring command_line = L"\"" + std::wstring(wide) + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;  // all three left empty
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(nullptr, command_line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr,
                      &startup, &info))
    return fail("CreateProcessW");
  ProcessHandle process(info.hProcess);
  CloseHandle(info.hThread);
  DWORD code = 0;
  if (!wait_exit(process, limit_ms, code)) {
    TerminateProcess(process.get(), 99);
    std::printf("exit=none\n");
    return 1;
  }
  std::printf("exit=%lu\n", code);
  return 0;
}

DWORD number(const char* text) { return static_cast<DWORD>(std::strtoul(text, nullptr, 10)); }

}  // namespace

int main(int argc, char** argv) {
  _setmode(_fileno(stdout), _O_BINARY);  // lines end in LF alone, as the checks read them
  const std::string command = argc > 1 ? argv[1] : "";
  int result = 2;
  if (command == "status" && argc == 2) result = status();
  else if (command == "wait-running" && argc == 3) result = wait_running(number(argv[2]));
  else if (command == "control" && argc == 3) result = control(number(argv[2]));
  else if (command == "stop" && argc >= 3) {
    std::vector<DWORD> watched;
    for (int i = 3; i < argc; ++i) watched.push_back(number(argv[i]));
    result = stop(number(argv[2]), watched);
  } else if (command == "terminate" && argc == 3) result = terminate(number(argv[2]));
  else if (command == "start-and-wait-exit" && argc == 3) result = start_and_wait_exit(number(argv[2]));
  else if (command == "wait-settled" && argc == 3) result = wait_settled(number(argv[2]));
  else if (command == "alive" && argc == 3) result = alive(number(argv[2]));
  else if (command == "hold-port" && argc == 4) result = hold_port(static_cast<unsigned short>(number(argv[2])), number(argv[3]));
  else if (command == "run-without-stderr" && argc == 4) result = run_without_stderr(number(argv[2]), argv[3]);
  else std::printf("usage: service-probe status | wait-running MS | control CODE | stop MS [PID...] | "
                   "start-and-wait-exit MS | wait-settled MS | alive PID | terminate PID | hold-port PORT MS | "
                   "run-without-stderr MS EXE\n");
  std::fflush(stdout);
  return result;
}
