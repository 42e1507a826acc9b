/*
 * Tells whether a process is alive from its id: on Windows through one handle that running and
 * exit_code share, so both keep meaning the same process, elsewhere by reading /proc afresh on
 * each call.
 */
#include "process_probe.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/wait.h>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <string>
#endif

namespace hub::test {

#ifdef _WIN32
ProcessProbe::ProcessProbe(unsigned long pid)
    : pid_(pid), handle_(OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)) {}
ProcessProbe::~ProcessProbe() {
  if (handle_) CloseHandle(handle_);
}
bool ProcessProbe::running() const { return handle_ && WaitForSingleObject(handle_, 0) == WAIT_TIMEOUT; }
void ProcessProbe::end() const {
  HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, pid_);
  if (process == nullptr) return;
  TerminateProcess(process, 1);
  CloseHandle(process);
}
std::optional<unsigned long> ProcessProbe::exit_code() const {
  DWORD code = 0;
  // A live process would yield STILL_ACTIVE, 259, as if that were its code, so running is asked
  // first.
  if (!handle_ || running() || !GetExitCodeProcess(handle_, &code)) return std::nullopt;
  return code;
}
#else
ProcessProbe::ProcessProbe(unsigned long pid) : pid_(pid) {}
ProcessProbe::~ProcessProbe() = default;
bool ProcessProbe::running() const {
  // A zombie still answers kill(pid, 0); it has ended all the same.
  std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
  std::string text;
  if (!std::getline(stat, text)) return false;
  // The name in parentheses may itself hold spaces or ')', so the search starts from the end: in
  // "7 (a) b) Z 1" the state stands two past the last ')'.
  auto close = text.rfind(')');
  return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
}
void ProcessProbe::end() const {
  if (running()) kill(static_cast<pid_t>(pid_), SIGKILL);
}
std::optional<unsigned long> ProcessProbe::exit_code() const { return std::nullopt; }
#endif

}  // namespace hub::test
