// Process entry: hands over to the host of this system.
#include "host.h"

int main() { return run_host(); }
