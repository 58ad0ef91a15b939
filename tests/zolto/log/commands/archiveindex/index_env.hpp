// Test environment of the archive index: private search roots under a
// temporary directory, zip files made from the sample runs, modification
// times set by hand, and the index's log lines captured.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "facility/logging/logging.hpp"
#include "tests/support/capture.hpp"
#include "tests/support/tempdir.hpp"
#include "tests/support/zip.hpp"
#include "zolto/configuration/configuration.hpp"
#include "zolto/log/commands/archiveindex/archiveindex.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/utils/login/login.hpp"

namespace zolto::test {

namespace fs = std::filesystem;
namespace commands = zolto::log::commands;

using tests::support::read_file;
using tests::support::write_zip;

// The members of a sample run directory under tests/data/runs.
inline std::map<std::string, std::string> sample_run(const std::string& name) {
    // Every file directly in the named sample folder becomes a member, keyed by file name.
    std::map<std::string, std::string> members;
    for (const auto& e : fs::directory_iterator(fs::path(ZOLTO_TEST_DATA_DIR) / "runs" / name))
        members[e.path().filename().string()] = read_file(e.path());
    return members;
}

inline void set_mtime(const fs::path& p, long seconds) {
    // Sets both access and modification times to `seconds` after the epoch. Tests pick small
    // values like 1000 and 2000, so only their order matters. For a link, the link's own times are
    // set.
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    // An ASSERT here ends only this helper, and the calling test goes on.
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

using tests::support::CaptureHandler;

class IndexEnv : public ::testing::Test {
protected:
    void SetUp() override {
        tmp = std::make_unique<tests::support::TempDir>("archiveindex-test");
        root = tmp->path();
        // The settings are global, so they are saved here and restored in TearDown. Pointing them
        // into the scratch directory keeps every search root the index scans under it.
        saved_venv = commands::settings::VENV_PATH;
        saved_user = commands::settings::USER_ARCHIVES_DIRECTORY;
        commands::settings::VENV_PATH = root / "venv";
        commands::settings::USER_ARCHIVES_DIRECTORY = root / "home";
        // Clears any "kevtor" key another test set, so no configured root is added unless a test
        // calls configure().
        configuration::configuration.clear();
        auto& log = facility::logging::getLogger(commands::archiveindex::LOGGER_NAME);
        // At INFO, debug lines are not captured unless a test lowers the level itself.
        log.setLevel(facility::logging::INFO);
        capture = std::make_shared<CaptureHandler>();
        log.addHandler(capture);
    }
    void TearDown() override {
        // The handler is removed before the directory goes, so later tests' lines do not reach
        // this capture.
        facility::logging::getLogger(commands::archiveindex::LOGGER_NAME).removeHandler(capture);
        commands::settings::VENV_PATH = saved_venv;
        commands::settings::USER_ARCHIVES_DIRECTORY = saved_user;
        configuration::configuration.clear();
        tmp.reset();
    }

    fs::path shared_root(const std::string& word = "archive") const {
        return root / "venv" / "users" / utils::login::login_name() / word;
    }
    fs::path user_root(const std::string& word = "archive") const { return root / "home" / word; }
    void configure(const fs::path& dir, const std::string& key = "runinfo.archive") {
        // Adds a configured search root under the "kevtor" section. The default key is the one
        // three_archives relies on.
        configuration::configuration.set("kevtor", key, dir.string());
    }

    // A zip of the sample run "nightly" (or of `members`) with the given time.
    fs::path zip_at(const fs::path& p, long mtime, std::map<std::string, std::string> members = {}) {
        // An empty map stands for the nightly sample, so this helper never writes an empty zip.
        if (members.empty()) members = sample_run("nightly");
        write_zip(p, members);
        set_mtime(p, mtime);
        return p;
    }

    std::unique_ptr<tests::support::TempDir> tmp;
    fs::path root;
    fs::path saved_venv, saved_user;
    std::shared_ptr<CaptureHandler> capture;
};

}  // namespace zolto::test
