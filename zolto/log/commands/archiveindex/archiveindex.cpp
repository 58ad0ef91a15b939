#include "zolto/log/commands/archiveindex/archiveindex.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <system_error>
#include <thread>

#include "facility/logging/logging.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"

namespace zolto::log::commands::archiveindex {

using viewcore::KeyError;
using viewcore::List;
using viewcore::Map;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::saturating_add;

namespace asio = boost::asio;

std::string archive_identifier(std::int64_t n) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "LOG%07lld", static_cast<long long>(n));
    return buf;
}

Map errored_entry(const std::string& archive_uuid, const Archive& archive) {
    return Map{{"result_id", archive_uuid}, {"archive_location", archive.file()}, {"status", "errored"}};
}

ArchiveManager::ArchiveManager() : ArchiveManager(Options{}) {}

ArchiveManager::ArchiveManager(Options options) : options_(std::move(options)) {
    // Working directories of earlier processes that died go before new ones are made.
    archive::remove_stale_working_dirs();
    index_archives();
}

ArchiveManager::~ArchiveManager() {
    const std::size_t threads =
        std::min<std::size_t>(archive_index.size(), std::max(2u, std::thread::hardware_concurrency()));
    if (threads < 2) return;
    std::atomic<std::size_t> next{0};
    auto drop = [this, &next] {
        for (std::size_t k; (k = next.fetch_add(1)) < archive_index.size();) archive_index[k].second.reset();
    };
    std::vector<std::thread> running;
    try {
        for (std::size_t t = 0; t < threads; ++t) running.emplace_back(drop);
    } catch (const std::system_error&) {
        // No thread to spare: the rest go on this one.
    }
    drop();
    for (auto& thread : running) thread.join();
}

void ArchiveManager::stop_work() {
    for (auto& entry : archive_index) entry.second->stop_extraction();
}

void ArchiveManager::index_archives() {
    const std::vector<fs::path> found = find_all_archives(false, false);
    std::size_t done = 0;
    for (const fs::path& path : found) {
        try {
            add_archive(path);
        } catch (const ValueError& e) {
            // A name that gives no working directory of its own (such as
            // "...zip") is left out; one crafted file name must not keep
            // the server from starting.
            facility::logging::getLogger(LOGGER_NAME).warning("Archive %s left out: %s", path.string(), std::string(e.what()));
        }
        if (options_.progress) options_.progress(++done, found.size());
    }
}

Archive* ArchiveManager::find(std::string_view archive_uuid) const {
    const auto* slot = archive_index.find(archive_uuid);
    return slot ? slot->get() : nullptr;
}

asio::awaitable<bool> ArchiveManager::archive_exists(std::string archive_uuid) const {
    co_return find(archive_uuid) != nullptr;
}

std::string ArchiveManager::add_archive(const fs::path& archive) {
    if (auto it = rev_archive_lookup.find(archive); it != rev_archive_lookup.end()) return it->second;
    std::string id = archive_identifier(cur_index);
    // Made before anything is recorded, so a failure leaves the index as it was.
    auto made = std::make_unique<Archive>(archive, options_.unzip_dir);
    archive_index.set(id, std::move(made));
    try {
        rev_archive_lookup.emplace(archive, id);
    } catch (...) {
        archive_index.erase(id);
        throw;
    }
    ++cur_index;
    return id;
}

asio::awaitable<Archive*> ArchiveManager::get_archive(std::string archive_uuid) {
    Archive* found = find(archive_uuid);
    if (!found) throw KeyError(archive_uuid);
    co_return found;
}

asio::awaitable<std::shared_ptr<BaseResultsParser>> ArchiveManager::get_results(std::string archive_uuid) {
    Archive* archive = find(archive_uuid);
    if (!archive) throw KeyError(archive_uuid);
    co_await archive->parse_archive(options_.result_store);
    co_return archive->shared_results();
}

asio::awaitable<Value> ArchiveManager::get_archives(Value /*filters*/, std::int64_t offset, std::int64_t limit) {
    if (offset < 0 || saturating_add(offset, limit) < 0)
        throw ValueError("offset and offset + limit must not be negative (offset " + std::to_string(offset) +
                         ", limit " + std::to_string(limit) + ")");
    // Snapshot, newest indexed first: archives added while the page is
    // parsed are counted but not listed.
    const auto n = static_cast<std::int64_t>(archive_index.size());
    const std::int64_t end = std::min(saturating_add(offset, limit), n);
    std::vector<std::pair<std::string, Archive*>> page;
    for (std::int64_t pos = offset; pos < end; ++pos) {
        auto& [id, archive] = archive_index[static_cast<std::size_t>(n - 1 - pos)];
        page.emplace_back(id, archive.get());
    }

    if (!page.empty()) {
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, page.front().second->parse_archive(), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(page.size());
        for (auto& entry : page) ops.push_back(asio::co_spawn(ex, entry.second->parse_archive(options_.result_store), asio::deferred));
        // Failures come back as outcomes and are dropped: an archive
        // without a parser afterwards is listed as errored.
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }

    List results;
    results.reserve(page.size());
    for (auto& [id, archive] : page) {
        auto errored = [&] { return errored_entry(id, *archive); };
        BaseResultsParser* parser = archive->results();
        if (!parser) {
            results.push_back(errored());
            continue;
        }
        Value overview;
        try {
            overview = parser->get_overview();
        } catch (const std::exception& e) {
            // One run whose document has no overview must not take the
            // whole page down with it.
            facility::logging::getLogger(LOGGER_NAME)
                .warning("No overview of %s (%s): %s", id, archive->file(), std::string(e.what()));
            results.push_back(errored());
            continue;
        }
        overview.as_map().set("result_id", id);
        overview.as_map().set("status", "completed");
        results.push_back(std::move(overview));
    }
    co_return Map{{"count", static_cast<std::int64_t>(archive_index.size())}, {"results", std::move(results)}};
}

}  // namespace zolto::log::commands::archiveindex
