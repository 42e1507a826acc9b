// An ordinary Windows process that only waits. Wine's services.exe stops
// every service a few seconds after the last ordinary process of the prefix
// has ended; this one keeps the service alive until it is killed.
#include <windows.h>

int main() {
  Sleep(INFINITE);
  return 0;
}
