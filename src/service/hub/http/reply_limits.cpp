/*
 * Holds the one process-wide reply budget, built thread-safely on first call.
 */
#include "http/reply_limits.h"

namespace hub {

ReplyBudget& service_reply_budget() {
  static ReplyBudget budget(MAX_UNSENT_REPLY_BYTES);
  return budget;
}

}  // namespace hub
