// The event of a refused start, which every local user may read (the
// Application log, the journal): it tells no more about the file than
// they could find out themselves.
#pragma once

#include <string_view>

#include "events/events.h"
#include "os/program_refusal.h"

namespace hub {

// What a refusal says when it may not say why: the same for a missing
// file, a file the service cannot read and one not every local user may
// read.
inline constexpr char REFUSED_WITHOUT_REASON[] = "the file is missing, unreadable or not readable by every user";

// START_REFUSED for `path`, broken rule `kind`. The rule is named only
// where it tells nothing of a file that not everyone may read: for a file
// every local user may read (`readable_by_everyone`), for the form of the
// path, and for too many starts at once; any other refusal gets
// REFUSED_WITHOUT_REASON.
events::Event start_refused_event(std::string_view path, os::RefusalKind kind, bool readable_by_everyone);

}  // namespace hub
