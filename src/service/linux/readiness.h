// Readiness notice to a supervising service manager (NOTIFY_SOCKET).
#pragma once

namespace linux_host {

// Sends "READY=1" once when NOTIFY_SOCKET names a socket; does nothing
// otherwise. Failures are ignored: readiness is advisory.
void report_ready();

}  // namespace linux_host
