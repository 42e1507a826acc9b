// Small helpers for tests that run the sample core.
#pragma once

#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "supervision/log_buffer.h"
#include "supervision/verification.h"
#include "test_paths.h"

namespace hub::test {

// Polls until `done` holds or ten seconds have passed; returns whether it held.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

inline std::string sample_core_digest() { return file_sha256(SAMPLE_CORE_PATH).value(); }

inline void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The number the sample core printed as "<key>=N" the nth time ("pid" for
// its own process id, "child" for its child's), once it shows in the logs;
// 0 when it does not show.
inline unsigned long wait_for_logged_id(const LogBuffer& logs, const std::string& key, std::size_t nth = 0) {
  unsigned long id = 0;
  eventually([&] {
    std::string body = logs.render_logs();
    std::regex pattern(key + "=([0-9]+)");
    std::size_t seen = 0;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), pattern); it != std::sregex_iterator(); ++it)
      if (seen++ == nth) {
        id = std::stoul((*it)[1]);
        return true;
      }
    return false;
  });
  return id;
}

inline unsigned long wait_for_pid(const LogBuffer& logs, std::size_t nth = 0) {
  return wait_for_logged_id(logs, "pid", nth);
}

inline std::string data_path(const std::string& name) {
#ifdef _WIN32
  return std::string(TEST_DATA_DIR) + "\\" + name;
#else
  return std::string(TEST_DATA_DIR) + "/" + name;
#endif
}

}  // namespace hub::test
