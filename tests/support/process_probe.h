// Looks at a process from outside, by its id, to see whether it has ended
// and how.
#pragma once

#include <optional>

namespace hub::test {

class ProcessProbe {
 public:
  explicit ProcessProbe(unsigned long pid);
  ~ProcessProbe();
  ProcessProbe(const ProcessProbe&) = delete;
  ProcessProbe& operator=(const ProcessProbe&) = delete;

  bool running() const;
  // Ends the process (SIGKILL, or TerminateProcess with 1), so that a check
  // that failed leaves nothing behind.
  void end() const;
  // The exit code once the process has ended, where the system keeps one
  // for an outside observer (Windows); empty elsewhere or while running.
  std::optional<unsigned long> exit_code() const;

 private:
  unsigned long pid_;
  void* handle_ = nullptr;
};

}  // namespace hub::test
