// Test helpers of the archive side, from the shared test support: a
// scratch directory per test and zip files crafted with libzip (members of
// any name, directory entries, symbolic-link members, damaged members).
#pragma once

#include "tests/support/coro.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"

namespace zolto::log::commands::archive::testing {

namespace fs = std::filesystem;

using ScratchDir = tests::support::TempDir;
using tests::support::damage;
using tests::support::read_file;
using tests::support::run;
using tests::support::tree;
using tests::support::write_file;
using tests::support::ZipBuilder;

}  // namespace zolto::log::commands::archive::testing
