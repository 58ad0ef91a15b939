// Internal to the process facility: lets the fork code take and remake the
// process state's lock. Not for other libraries.
#pragma once

#include "facility/process/fork.hpp"

namespace facility::process::internal {

void lock_state();
void unlock_state();
// In a forked child: gives back the lock `lock_state` took before the fork.
void reinit_state();

}  // namespace facility::process::internal
