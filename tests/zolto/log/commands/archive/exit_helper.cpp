// A process whose end the archive tests look at, in one of two ways:
//   exit_helper ZIP
//     extracts the zip into a temporary working directory, prints the
//     directory and exits without destroying the archive: the exit
//     handling must remove the directory;
//   exit_helper ZIP UNZIP_DIR cache|extraction
//     extracts the zip into its kept working directory under UNZIP_DIR,
//     then parses it with its cache kept, and stops itself (SIGSTOP) right
//     after its first write into the cache's temporary file, or into an
//     extracted member's part file: the caller, seeing it stopped, kills
//     it (SIGKILL), as a server killed while it writes there. Exits 0 when
//     it made no such write.
// A write past a file-size limit fails as an error, not as a kill, so the
// stop comes from within, at a known point, with no race to win. The files
// are written on the archive's workers: the flag is atomic.
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <string_view>

#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/archive/zipextract.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/viewcore/async.hpp"

namespace {
// Reachable until exit, never destroyed.
zolto::log::commands::archive::Archive* kept_alive = nullptr;

// Set while the write to stop in may come; cleared by the one write that stops.
std::atomic<bool> stop_in_write = false;
// The name the file written then starts with.
std::string stop_prefix;

bool writes_stop_file(int fd) {
    char link[PATH_MAX];
    const ssize_t got = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), link, sizeof link);
    if (got <= 0) return false;
    const std::string path(link, static_cast<std::size_t>(got));
    return path.substr(path.rfind('/') + 1).starts_with(stop_prefix);
}
}  // namespace

// Found before the C library's write by every caller in the process (the
// archive's library included): the stop falls inside the file's write
// itself, a part of the file written, however loaded the machine is.
extern "C" ssize_t write(int fd, const void* data, size_t size) {
    const auto done = static_cast<ssize_t>(::syscall(SYS_write, fd, data, size));
    const int error = errno;
    if (done > 0 && stop_in_write.load() && writes_stop_file(fd) && stop_in_write.exchange(false))
        ::raise(SIGSTOP);
    errno = error;
    return done;
}

int main(int argc, char** argv) {
    using namespace zolto::log::commands;
    using namespace zolto::log::commands::viewcore;
    if (argc == 4) {
        const std::string_view in = argv[3];
        if (in != "cache" && in != "extraction") return 2;
        stop_prefix = in == "cache" ? "." + settings::CACHED_RESULT_FILE + ".tmp-" : std::string(archive::PART_FILE_PREFIX);
        archive::Archive kept(argv[1], argv[2]);
        if (in == "extraction") stop_in_write = true;
        run_until_complete(kept.extract_archive());
        stop_in_write = true;
        run_until_complete(kept.parse_archive(true));
        return 0;  // no such write: the caller sees no stop
    }
    if (argc != 2) return 2;
    auto* leaked = kept_alive = new archive::Archive(argv[1]);
    run_until_complete(leaked->extract_archive());
    std::cout << leaked->dir().string() << std::endl;
    return 0;
}
