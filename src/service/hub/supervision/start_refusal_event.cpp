/*
 * Turns a refused start into an event in two steps: start_refused_event decides whether the broken
 * rule may be named, and rule_text supplies its words. Both fall back to the same fixed sentence.
 */
#include "supervision/start_refusal_event.h"

#include <string>

namespace hub {

namespace {

// The rule's words, for a file whose rule may be named.
const char* rule_text(os::RefusalKind kind) {
  using os::RefusalKind;
  switch (kind) {
    case RefusalKind::path_form: return "its path is of a form the service never opens";
    case RefusalKind::not_regular_file: return "it is not a regular file";
    case RefusalKind::file_system: return "it is on a file system cores may not run from";
    case RefusalKind::placement: return "it is not placed where only administrators can change it";
    case RefusalKind::changed: return "it changed while it was being checked";
    case RefusalKind::digest_mismatch: return "its digest is not the trusted one";
    case RefusalKind::too_many_starts: return "too many starts are being verified at once";
    // Leaves the switch for the fixed sentence, so this kind reads the same whether or not the
    // rule may be named.
    case RefusalKind::unreadable: break;
  }
  return REFUSED_WITHOUT_REASON;
}

}  // namespace

events::Event start_refused_event(std::string_view path, os::RefusalKind kind, bool readable_by_everyone) {
  using os::RefusalKind;
  // These say nothing about the file itself.
  const bool about_the_request = kind == RefusalKind::path_form || kind == RefusalKind::too_many_starts;
  // For a file not everyone may read, digest_mismatch yields the fixed sentence, while path_form
  // still yields its own words.
  const char* why = readable_by_everyone || about_the_request ? rule_text(kind) : REFUSED_WITHOUT_REASON;
  return events::Event(events::EventId::start_refused, {std::string(path), why});
}

}  // namespace hub
