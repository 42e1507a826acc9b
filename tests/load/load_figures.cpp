/*
 * Keeps one process-wide tally of a load run and renders it as text; the counters are atomics,
 * while the case lines share a mutex, so several threads may report at once.
 */
#include "load_figures.h"

#include <sstream>

namespace hub::load {

void Figures::note_held(std::uint64_t open) {
  std::uint64_t seen = connections_held.load();
  // A failed exchange reloads seen, so the loop ends once the stored peak is at least open. With
  // 50 stored, 40 changes nothing.
  while (open > seen && !connections_held.compare_exchange_weak(seen, open)) {
  }
}

void Figures::note_case(const std::string& line) {
  std::lock_guard lock(mutex_);
  cases_.push_back(line);
}

std::string Figures::summary() const {
  std::ostringstream out;
  out << "== load and fault figures\n"
      << "connections held at once: " << connections_held << "\n"
      << "requests answered: " << requests_answered << ", unanswered: " << requests_unanswered << "\n"
      << "faults tried: " << faults_tried << "\n"
      << "service crashes: " << crashes << "\n";
  std::lock_guard lock(mutex_);
  for (const auto& line : cases_) out << line << "\n";
  return out.str();
}

Figures& figures() {
  static Figures all;
  return all;
}

}  // namespace hub::load
