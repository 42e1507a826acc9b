// The service the API tests talk to: the Linux build started by the tests
// themselves, or (VELTRIN_EXTERNAL_SERVICE=1) one already running, such as
// the Windows service under Wine.
#pragma once

#include <string>

namespace hub::test {

class ServiceUnderTest {
 public:
  // Starts the service unless it is external, and waits until it accepts.
  static void start();
  static void stop();

  static bool external();
  static bool windows();  // the service runs on Windows (under Wine)

  // Where the tests may create files the service reads: the path here, and
  // the same file as the service names it.
  static std::string local_file(const std::string& name);
  static std::string service_path_of(const std::string& local_path);

  static std::string sample_core();  // as the service names it
  // The digest the service trusts: that of its sample core.
  static std::string expected_digest();
};

}  // namespace hub::test
