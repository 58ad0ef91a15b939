// Internal to the process facility: lets the fork code take and remake the
// process state's lock. Not for other libraries.
#pragma once

#include "facility/process/fork.hpp"

namespace facility::process::internal {

void lock_state();
void unlock_state();
// In a forked child: the lock anew, as if never taken.
void reinit_state();

}  // namespace facility::process::internal
