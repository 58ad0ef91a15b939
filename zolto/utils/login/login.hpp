// The login name of the process owner (the real user id's entry in the
// user database), for paths that are kept per user. Thread-safe.
#pragma once

#include <string>

namespace zolto::utils::login {

// Throws std::system_error when the user database has no entry for the
// real user id.
std::string login_name();

}  // namespace zolto::utils::login
