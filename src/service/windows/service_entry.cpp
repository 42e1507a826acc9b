// Placeholder until the Windows service host lands.
#include "host.h"

int run_host() { return 0; }
