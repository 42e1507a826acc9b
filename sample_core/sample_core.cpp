// The sample core: a stand-in for the real core in tests and demos. Its one
// argument is a script of steps separated by ';', run in order:
//   err:TEXT  out:TEXT        write TEXT to standard error / output
//   errhex:HEX  outhex:HEX    write the bytes given in hex
//   lines:N                   write "line 1" .. "line N", each with LF, to stderr
//   bytes:N                   write N 'x' bytes without LF to stderr
//   stream:N                  the same, 64 KiB at a time: the core stays small
//   arg                       write "argc=<n> arg=<hex of the argument>" and LF to stderr
//   handle:N                  (Windows) write "handle N open" or "... closed" to stderr
//   fds                       (POSIX) write "fds 0,1,2,..." (the open descriptors) to stderr
//   child:MS                  start a copy of itself running sleep:MS, sharing stderr,
//                             and write "child=<its process id>" and LF to stderr
//   pid                       write "pid=<process id>" and LF to stderr
//   exe                       write "exe=<path of its own executable>" and LF to stderr
//   argv0                     write "argv0=<its first argument as given>" and LF to stderr
//   env:NAME                  write "NAME=<value>" or "NAME unset", and LF, to stderr
//   stdio                     (POSIX) write "stdin=<what 0 is> stdout=<what 1 is>" and LF to stderr
//   sleep:MS                  sleep MS milliseconds
//   note:TEXT                 nothing (TEXT only shapes the argument, for tests of quoting)
//   exit:CODE                 exit with CODE
// Without exit the program ends with code 0 after the last step. Empty steps
// are skipped. A step of another name runs nothing at all: the program
// writes "unknown step: <step>" and LF to stderr and exits with
// UNKNOWN_STEP_EXIT, so that a misspelt script fails instead of doing less.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <dirent.h>
#include <spawn.h>
#include <unistd.h>
extern char** environ;
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define SAMPLE_CORE_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(SAMPLE_CORE_ADDRESS_SANITIZER)
// A core is killed at any moment, also while LeakSanitizer's check at exit
// has the process stopped; the check's tracer then reports the killed
// thread whose registers it cannot read. Cores that end by themselves and
// are killed during that check are what the service's tests are made of,
// so the instrumented sample core skips the check at exit.
extern "C" const char* __asan_default_options() { return "leak_check_at_exit=0"; }
#endif

namespace {

std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  // The arguments as CommandLineToArgvW splits them, in UTF-8.
  (void)argc, (void)argv;
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
    std::string s(n > 0 ? n - 1 : 0, '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, s.data(), n, nullptr, nullptr);
    out.push_back(s);
  }
  LocalFree(wide);
  return out;
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

void write_to(FILE* stream, std::string_view bytes) {
  std::fwrite(bytes.data(), 1, bytes.size(), stream);
  std::fflush(stream);
}

std::string from_hex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

std::string to_hex(std::string_view bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Starts the child and returns its process id, 0 when it could not start.
unsigned long start_child(const std::string& self, const std::string& script) {
#ifdef _WIN32
  std::string line = "\"" + self + "\" " + script;
  std::wstring wide(line.begin(), line.end());
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, wide.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) return 0;
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
#else
  std::string path = "/proc/self/exe";
  std::vector<char*> argv{path.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  (void)self;
  if (posix_spawn(&pid, path.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return 0;
  return static_cast<unsigned long>(pid);
#endif
}

constexpr int UNKNOWN_STEP_EXIT = 64;

long number(std::string_view value) { return std::atol(std::string(value).c_str()); }

// What a step sees: its value after the ':' and the program's arguments.
struct StepInput {
  std::string_view value;
  const std::vector<std::string>& args;
};

// A step's exit code when the program ends with it, nothing to go on.
using StepResult = std::optional<int>;

StepResult write_lines(const StepInput& in) {
  std::string text;
  for (long i = 1; i <= number(in.value); ++i) text += "line " + std::to_string(i) + "\n";
  write_to(stderr, text);
  return std::nullopt;
}

StepResult stream_bytes(const StepInput& in) {
  const std::string piece(64 * 1024, 'x');
  for (unsigned long long left = std::strtoull(std::string(in.value).c_str(), nullptr, 10); left > 0;) {
    const std::size_t count = static_cast<std::size_t>(std::min<unsigned long long>(left, piece.size()));
    write_to(stderr, std::string_view(piece).substr(0, count));
    left -= count;
  }
  return std::nullopt;
}

StepResult tell_handle(const StepInput& in) {
#ifdef _WIN32
  DWORD flags;
  HANDLE h = reinterpret_cast<HANDLE>(std::strtoull(std::string(in.value).c_str(), nullptr, 0));
  bool open = GetHandleInformation(h, &flags) != 0;
  write_to(stderr, "handle " + std::string(in.value) + (open ? " open\n" : " closed\n"));
#else
  (void)in;
#endif
  return std::nullopt;
}

StepResult tell_fds(const StepInput&) {
#ifndef _WIN32
  std::string list;
  if (DIR* dir = opendir("/proc/self/fd")) {
    int own = dirfd(dir);
    std::vector<int> fds;
    while (dirent* entry = readdir(dir)) {
      if (entry->d_name[0] == '.') continue;
      int fd = std::atoi(entry->d_name);
      if (fd != own) fds.push_back(fd);
    }
    closedir(dir);
    std::sort(fds.begin(), fds.end());
    for (int fd : fds) list += (list.empty() ? "" : ",") + std::to_string(fd);
  }
  write_to(stderr, "fds " + list + "\n");
#endif
  return std::nullopt;
}

StepResult tell_pid(const StepInput&) {
#ifdef _WIN32
  write_to(stderr, "pid=" + std::to_string(GetCurrentProcessId()) + "\n");
#else
  write_to(stderr, "pid=" + std::to_string(getpid()) + "\n");
#endif
  return std::nullopt;
}

StepResult tell_exe(const StepInput&) {
#ifdef _WIN32
  std::wstring own(32768, L'\0');
  own.resize(GetModuleFileNameW(nullptr, own.data(), static_cast<DWORD>(own.size())));
  std::string text(WideCharToMultiByte(CP_UTF8, 0, own.data(), static_cast<int>(own.size()), nullptr, 0,
                                       nullptr, nullptr), '\0');
  WideCharToMultiByte(CP_UTF8, 0, own.data(), static_cast<int>(own.size()), text.data(),
                      static_cast<int>(text.size()), nullptr, nullptr);
  write_to(stderr, "exe=" + text + "\n");
#else
  char own[4096];
  const ssize_t length = readlink("/proc/self/exe", own, sizeof own);
  write_to(stderr, "exe=" + std::string(own, length > 0 ? length : 0) + "\n");
#endif
  return std::nullopt;
}

StepResult tell_stdio(const StepInput&) {
#ifndef _WIN32
  std::string text;
  for (const char* fd : {"0", "1"}) {
    char target[4096];
    const ssize_t length = readlink((std::string("/proc/self/fd/") + fd).c_str(), target, sizeof target);
    text += std::string(text.empty() ? "stdin=" : " stdout=") +
            (length > 0 ? std::string(target, length) : std::string("closed"));
  }
  write_to(stderr, text + "\n");
#endif
  return std::nullopt;
}

struct Step {
  std::string_view name;
  StepResult (*run)(const StepInput& in);
};

// Every step there is, by name.
constexpr Step STEPS[] = {
    {"err", [](const StepInput& in) -> StepResult { write_to(stderr, in.value); return std::nullopt; }},
    {"out", [](const StepInput& in) -> StepResult { write_to(stdout, in.value); return std::nullopt; }},
    {"errhex", [](const StepInput& in) -> StepResult { write_to(stderr, from_hex(in.value)); return std::nullopt; }},
    {"outhex", [](const StepInput& in) -> StepResult { write_to(stdout, from_hex(in.value)); return std::nullopt; }},
    {"lines", write_lines},
    {"bytes", [](const StepInput& in) -> StepResult {
       write_to(stderr, std::string(number(in.value), 'x'));
       return std::nullopt;
     }},
    {"stream", stream_bytes},
    {"arg", [](const StepInput& in) -> StepResult {
       write_to(stderr, "argc=" + std::to_string(in.args.size()) + " arg=" + to_hex(in.args[1]) + "\n");
       return std::nullopt;
     }},
    {"handle", tell_handle},
    {"fds", tell_fds},
    {"child", [](const StepInput& in) -> StepResult {
       const unsigned long child = start_child(in.args[0], "sleep:" + std::string(in.value));
       write_to(stderr, "child=" + std::to_string(child) + "\n");
       return std::nullopt;
     }},
    {"pid", tell_pid},
    {"exe", tell_exe},
    {"argv0", [](const StepInput& in) -> StepResult { write_to(stderr, "argv0=" + in.args[0] + "\n"); return std::nullopt; }},
    {"env", [](const StepInput& in) -> StepResult {
       const char* found = std::getenv(std::string(in.value).c_str());
       write_to(stderr, std::string(in.value) + (found ? "=" + std::string(found) : " unset") + "\n");
       return std::nullopt;
     }},
    {"stdio", tell_stdio},
    {"sleep", [](const StepInput& in) -> StepResult {
       std::this_thread::sleep_for(std::chrono::milliseconds(number(in.value)));
       return std::nullopt;
     }},
    {"note", [](const StepInput&) -> StepResult { return std::nullopt; }},
    {"exit", [](const StepInput& in) -> StepResult { return static_cast<int>(number(in.value)); }},
};

const Step* find_step(std::string_view name) {
  for (const Step& step : STEPS)
    if (step.name == name) return &step;
  return nullptr;
}

// One step of the script: the table's entry and its value.
struct ScriptStep {
  const Step* step;
  std::string_view value;
};

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return 0;
  const std::string& script = args[1];
  // The whole script is read before its first step runs.
  std::vector<ScriptStep> steps;
  for (std::size_t at = 0; at <= script.size();) {
    std::size_t end = script.find(';', at);
    if (end == std::string::npos) end = script.size();
    const std::string_view text(script.data() + at, end - at);
    at = end + 1;
    if (text.empty()) continue;
    const std::string_view name = text.substr(0, text.find(':'));
    const Step* step = find_step(name);
    if (step == nullptr) {
      write_to(stderr, "unknown step: " + std::string(text) + "\n");
      return UNKNOWN_STEP_EXIT;
    }
    steps.push_back({step, text.size() > name.size() ? text.substr(name.size() + 1) : std::string_view()});
  }
  for (const ScriptStep& step : steps)
    if (const StepResult code = step.step->run({step.value, args})) return *code;
  return 0;
}
