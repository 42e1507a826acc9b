// The Service host's pieces called directly: the control handler's answers
// (Wine does not pass every handler result back to ControlService), what
// Stop does with the listener and the STOPPED report, and the host error
// value with its UTF-16 conversion.
#include "windows/service_main.h"

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cwchar>
#include <string>
#include <string_view>

#include "windows/control_listener.h"
#include "windows/service_host_error.h"
#include "windows/service_name.h"
#include "windows/service_stop.h"

namespace windows_host {
namespace {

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
  // Event type, data and context are not read: whatever is passed, the
  // answer depends on the code alone.
  int unrelated = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(control_handler(c.control, 0, nullptr, nullptr), c.expected) << "control " << c.control;
    EXPECT_EQ(control_handler(c.control, 0xFFFF, &unrelated, &unrelated), c.expected) << "control " << c.control;
  }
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

// Stop answers its caller instead of ending the process, having closed the
// listener first (its port can be bound again at once) and made the one
// STOPPED report: a later report, such as a bind failure's, changes nothing.
TEST(ControlHandler, StopClosesTheListenerReportsOnceAndAnswers) {
  WSADATA data;
  ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
  USHORT port = 0;
  const SOCKET listener = loopback_listener(port);
  ASSERT_NE(listener, INVALID_SOCKET) << WSAGetLastError();
  publish_control_listener(listener);

  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), DWORD{NO_ERROR});
  const SOCKET rebound = loopback_listener(port);
  EXPECT_NE(rebound, INVALID_SOCKET) << "port " << port << " still taken: " << WSAGetLastError();
  if (rebound != INVALID_SOCKET) closesocket(rebound);
  EXPECT_EQ(stopped_exit_code(), 0u);

  report_stopped(WSAEADDRINUSE, 1);
  EXPECT_EQ(stopped_exit_code(), 0u);
  EXPECT_EQ(control_handler(SERVICE_CONTROL_STOP, 0, nullptr, nullptr), DWORD{NO_ERROR});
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
