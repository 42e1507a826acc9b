// The entry point each host (the Windows service, the Linux foreground
// process) provides; its result is the process exit code.
#pragma once

int run_host();
