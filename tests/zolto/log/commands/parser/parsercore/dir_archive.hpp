// Test stand-in for the run archive: a plain directory that is "extracted"
// already. Counts extract_archive calls and can be told to fail them.
#pragma once

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/tempdir.hpp"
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

using tests::support::TempDir;

}  // namespace zolto::log::commands::parser::parsercore::testing
