// How much of each load a run applies: the short form for CI, the long form
// for a soak. Every loop in these tests is bounded by one of these figures,
// in count and in time.
#pragma once

#include <chrono>
#include <cstddef>

namespace hub::load {

struct Scale {
  bool long_form = false;

  // Idle keep-alive connections held while pings go on, and how long.
  std::size_t idle_connections = 2000;
  // Sets of them opened and closed one after another during the load.
  std::size_t idle_rounds = 2;
  std::chrono::seconds ping_load_time{6};

  // Heads sent a byte a second.
  std::size_t slow_heads = 20;
  // Connections that announce a body and go away part-way through it.
  std::size_t dropped_bodies = 200;
  // HTTP/2 streams opened and reset at once: for this long, at most this many.
  std::size_t reset_streams = 5000000;
  std::chrono::seconds reset_time{3};
  // Rounds of the oversized-head, oversized-body and invalid-frame tables.
  std::size_t fault_rounds = 3;
  // Random frames sent after a good preface, in connections of this many.
  std::size_t random_frame_connections = 100;

  // Cores started that exit at once.
  std::size_t exiting_cores = 50;
  // Bytes of standard error the flooding core writes.
  std::size_t flood_bytes = 64u << 20;
  // The line without a line feed, and how many times it is written.
  std::size_t unterminated_bytes = 768u << 20;
  std::size_t unterminated_rounds = 1;
  // Cores whose children hold standard error open.
  std::size_t child_holding_cores = 8;
  // start and stop from this many clients at once, for this long.
  std::size_t racing_clients = 16;
  std::chrono::seconds race_time{4};

  // Services ended while a core runs, and started again.
  std::size_t restart_rounds = 2;
};

// The form chosen on the command line (--short, the default, or --long).
const Scale& scale();
void choose_long_form();
void shrink_flood();

}  // namespace hub::load
