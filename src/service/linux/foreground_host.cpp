// Placeholder until the Linux host lands.
#include "host.h"

int run_host() { return 0; }
