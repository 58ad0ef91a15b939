// Test stand-in for the run archive: a plain directory that is "extracted"
// already. Counts extract_archive calls and can be told to fail them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "tests/support/tempdir.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/parser/parsercore/archive.hpp"

namespace zolto::log::commands::parser::parsercore::testing {

using viewcore::FileNotFoundError;

class DirArchive : public RunArchive {
public:
    explicit DirArchive(std::filesystem::path dir, std::string file = "run.zip")
        : dir_(std::move(dir)), file_(std::move(file)) {}

    const std::filesystem::path& dir() const override { return dir_; }
    const std::string& file() const override { return file_; }
    BaseResultsParser* results() const override { return results_; }
    void set_results(BaseResultsParser* parser) { results_ = parser; }

    boost::asio::awaitable<void> extract_archive() override {
        ++extract_calls;
        if (fail_extract) throw FileNotFoundError(file_);
        co_return;
    }

    int extract_calls = 0;
    bool fail_extract = false;

private:
    std::filesystem::path dir_;
    std::string file_;
    BaseResultsParser* results_ = nullptr;
};

// A DirArchive that notes the threads its directory and file are asked
// for on: a parse asks for them as it reads its file, makes its job record
// and indexes its sections. With `hold_until_abandoned`, the first ask off
// `loop` reports on `started` and waits until the worker pool abandons its
// work (or a minute has passed), so a test can stop the pool mid-parse.
class WatchedArchive : public DirArchive {
public:
    using DirArchive::DirArchive;

    const std::filesystem::path& dir() const override {
        note();
        return DirArchive::dir();
    }
    const std::string& file() const override {
        note();
        return DirArchive::file();
    }

    std::set<std::thread::id> threads() const {
        std::lock_guard lock(mutex_);
        return threads_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        threads_.clear();
    }

    std::thread::id loop;
    bool hold_until_abandoned = false;
    mutable std::promise<void> started;

private:
    void note() const {
        {
            std::lock_guard lock(mutex_);
            threads_.insert(std::this_thread::get_id());
        }
        if (!hold_until_abandoned || std::this_thread::get_id() == loop || held_.exchange(true)) return;
        started.set_value();
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!viewcore::work_abandoned() && std::chrono::steady_clock::now() < give_up)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    mutable std::mutex mutex_;
    mutable std::set<std::thread::id> threads_;
    mutable std::atomic<bool> held_ = false;
};

using tests::support::TempDir;

}  // namespace zolto::log::commands::parser::parsercore::testing
