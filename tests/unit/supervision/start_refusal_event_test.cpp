// What the event of a refused start may say: the rule only where it tells
// nothing of a file that not every local user may read.
#include "supervision/start_refusal_event.h"

#include <gtest/gtest.h>

namespace hub {
namespace {

TEST(StartRefusalEvent, NamesTheRuleOnlyForWhatEveryoneMayKnow) {
  using os::RefusalKind;
  struct Case {
    RefusalKind kind;
    bool readable_by_everyone;
    const char* said;
  };
  const Case cases[] = {
      // A missing or unreadable file, and any file that not everyone may
      // read, whatever it broke: one text, so that the event does not
      // tell whether the file exists or why it was refused.
      {RefusalKind::unreadable, false, REFUSED_WITHOUT_REASON},
      {RefusalKind::unreadable, true, REFUSED_WITHOUT_REASON},
      {RefusalKind::digest_mismatch, false, REFUSED_WITHOUT_REASON},
      {RefusalKind::placement, false, REFUSED_WITHOUT_REASON},
      {RefusalKind::file_system, false, REFUSED_WITHOUT_REASON},
      {RefusalKind::not_regular_file, false, REFUSED_WITHOUT_REASON},
      {RefusalKind::changed, false, REFUSED_WITHOUT_REASON},
      // A public file: the rule it broke.
      {RefusalKind::digest_mismatch, true, "its digest is not the trusted one"},
      {RefusalKind::placement, true, "it is not placed where only administrators can change it"},
      {RefusalKind::file_system, true, "it is on a file system cores may not run from"},
      {RefusalKind::not_regular_file, true, "it is not a regular file"},
      {RefusalKind::changed, true, "it changed while it was being checked"},
      // About the request, not the file.
      {RefusalKind::path_form, false, "its path is of a form the service never opens"},
      {RefusalKind::too_many_starts, false, "too many starts are being verified at once"},
  };
  for (const Case& c : cases) {
    const events::Event event = start_refused_event("/opt/vendor/core", c.kind, c.readable_by_everyone);
    EXPECT_EQ(event.id, events::EventId::start_refused);
    EXPECT_EQ(event.strings, (std::vector<std::string>{"/opt/vendor/core", c.said}))
        << static_cast<int>(c.kind) << " " << c.readable_by_everyone;
  }
}

}  // namespace
}  // namespace hub
