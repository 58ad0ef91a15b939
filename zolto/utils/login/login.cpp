/*
 * Looks up the real user id's name with the reentrant getpwuid_r, growing the scratch buffer on
 * ERANGE and reporting failures as std::system_error.
 */
#include "zolto/utils/login/login.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

namespace zolto::utils::login {

std::string login_name() {
    const uid_t uid = ::getuid();
    std::vector<char> buf(1024);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        // Sizes go 1024, 4096, and so on up to 1048576; ERANGE at that size throws.
        if (rc == ERANGE && buf.size() < (1u << 20)) {
            buf.resize(buf.size() * 4);
            continue;
        }
        if (rc != 0) throw std::system_error(rc, std::generic_category(), "login name of uid " + std::to_string(uid));
        if (!found) throw std::system_error(ENOENT, std::generic_category(), "no user entry for uid " + std::to_string(uid));
        // The returned copy outlives buf, which pw_name points into.
        return pw.pw_name;
    }
}

}  // namespace zolto::utils::login
