/* The peer of the start-and-stop figure: starts PROGRAM with its one
 * ARGUMENT through posix_spawn COUNT times and ends each, then prints the
 * median microseconds per start and end.
 *   wait: waitpid until the program ends by itself
 *   kill: SIGKILL at once, then waitpid (what the service's stop does) */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>

extern char** environ;

static double now_us(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

static int by_value(const void* a, const void* b) {
  double x = *(const double*)a, y = *(const double*)b;
  return (x > y) - (x < y);
}

int main(int argc, char** argv) {
  if (argc != 5 || (strcmp(argv[1], "wait") != 0 && strcmp(argv[1], "kill") != 0)) {
    fprintf(stderr, "usage: spawn-wait wait|kill COUNT PROGRAM ARGUMENT\n");
    return 2;
  }
  const int kill_it = strcmp(argv[1], "kill") == 0;
  const int count = atoi(argv[2]);
  if (count < 1) return 2;
  double* times = calloc((size_t)count, sizeof *times);
  char* child_argv[] = {argv[3], argv[4], NULL};
  for (int i = 0; i < count; ++i) {
    const double started = now_us();
    pid_t pid;
    int rc = posix_spawn(&pid, argv[3], NULL, NULL, child_argv, environ);
    if (rc != 0) {
      fprintf(stderr, "posix_spawn: %s\n", strerror(rc));
      return 1;
    }
    if (kill_it) kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    times[i] = now_us() - started;
  }
  qsort(times, (size_t)count, sizeof *times, by_value);
  const double median = count % 2 ? times[count / 2] : (times[count / 2 - 1] + times[count / 2]) / 2;
  printf("%.1f\n", median);
  free(times);
  return 0;
}
