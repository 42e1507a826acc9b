// The load and fault run. --short (the default) is the CI form; --long
// soaks each case for longer and with more clients.
#include <sys/resource.h>

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

#include "load_figures.h"
#include "load_fixture.h"
#include "load_scale.h"

namespace hub::load {

namespace {
Scale chosen;
}

const Scale& scale() { return chosen; }

void choose_long_form() {
  chosen.long_form = true;
  chosen.idle_rounds = 10;
  chosen.ping_load_time = std::chrono::seconds(120);
  chosen.slow_heads = 200;
  chosen.dropped_bodies = 5000;
  chosen.reset_streams = 100000000;
  chosen.reset_time = std::chrono::seconds(60);
  chosen.fault_rounds = 50;
  chosen.random_frame_connections = 5000;
  chosen.exiting_cores = 1000;
  chosen.flood_bytes = 1024u << 20;
  chosen.unterminated_rounds = 4;
  chosen.child_holding_cores = 64;
  chosen.race_time = std::chrono::seconds(60);
  chosen.restart_rounds = 20;
}

void shrink_flood() { chosen.flood_bytes /= 8; }

}  // namespace hub::load

int main(int argc, char** argv) {
  // Our own flags go before gtest sees the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--long") == 0) {
      hub::load::choose_long_form();
    } else if (std::strcmp(argv[i], "--short") != 0) {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;
  // Instrumented, the service reads its cores' output some twenty times
  // slower: a smaller flood still fills the pipe all the time.
  if (hub::load::sanitized_build()) hub::load::shrink_flood();

  // The idle connections need more descriptors than the usual soft limit of
  // 1024: take the hard limit. The service inherits it unless a case sets
  // another.
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }

  curl_global_init(CURL_GLOBAL_DEFAULT);
  testing::InitGoogleTest(&argc, argv);
  std::cout << "load form: " << (hub::load::scale().long_form ? "long" : "short") << std::endl;
  const int result = RUN_ALL_TESTS();
  std::cout << hub::load::figures().summary();
  return result;
}
