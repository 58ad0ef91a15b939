// A process whose end the archive tests look at, in one of two ways:
//   exit_helper ZIP
//     extracts the zip into a temporary working directory, prints the
//     directory and exits without destroying the archive: the exit
//     handling must remove the directory;
//   exit_helper ZIP UNZIP_DIR BYTES
//     extracts the zip into its kept working directory under UNZIP_DIR,
//     then parses it with its cache kept, every file it writes from then
//     on limited to BYTES: a cache larger than that ends the process
//     (SIGXFSZ) while it is written, as a server killed then.
#include <sys/resource.h>

#include <csignal>
#include <cstdlib>
#include <iostream>

#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/viewcore/async.hpp"

namespace {
// Reachable until exit, never destroyed.
zolto::log::commands::archive::Archive* kept_alive = nullptr;
}  // namespace

int main(int argc, char** argv) {
    using namespace zolto::log::commands;
    using namespace zolto::log::commands::viewcore;
    if (argc == 4) {
        archive::Archive kept(argv[1], argv[2]);
        run_until_complete(kept.extract_archive());
        rlimit none{0, 0};
        ::setrlimit(RLIMIT_CORE, &none);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = std::strtoull(argv[3], nullptr, 10);
        ::setrlimit(RLIMIT_FSIZE, &limit);
        std::signal(SIGXFSZ, SIG_DFL);
        run_until_complete(kept.parse_archive(true));
        return 0;  // the cache fit: the caller sees no kill
    }
    if (argc != 2) return 2;
    auto* leaked = kept_alive = new archive::Archive(argv[1]);
    run_until_complete(leaked->extract_archive());
    std::cout << leaked->dir().string() << std::endl;
    return 0;
}
