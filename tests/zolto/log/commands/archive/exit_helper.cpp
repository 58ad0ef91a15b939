// Extracts the zip given as argument into a temporary working directory,
// prints the directory and exits without destroying the archive: the exit
// handling must remove the directory.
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
    if (argc != 2) return 2;
    auto* leaked = kept_alive = new archive::Archive(argv[1]);
    run_until_complete(leaked->extract_archive());
    std::cout << leaked->dir().string() << std::endl;
    return 0;
}
