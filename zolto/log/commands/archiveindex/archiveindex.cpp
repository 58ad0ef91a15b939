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
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/sharedwork.hpp"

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

ArchiveManager::ArchiveManager(Options options)
    : options_(std::move(options)),
      kept_(options_.parsed_limit,
            [this](std::size_t position) { archive_index[position].second->let_go_of_run(); }) {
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
        } catch (const viewcore::Error& e) {
            // A name that gives no working directory of its own (such as
            // "...zip"), or one whose working directory cannot be made, is
            // left out: no one entry may keep the server from starting.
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
    // Every run the archive holds is in the kept list, from its parse's
    // commit to its release, whatever the request that parsed it does: the
    // bound's reclaimer reaches all of them.
    const std::size_t position = archive_index.size() - 1;
    archive_index[position].second->set_keeper([this, position](Archive& changed) {
        if (changed.results())
            kept_.keep(position, changed.shared_results(), changed.held_document_text());
        else
            kept_.unlist(position);
    });
    return id;
}

asio::awaitable<Archive*> ArchiveManager::get_archive(std::string archive_uuid) {
    Archive* found = find(archive_uuid);
    if (!found) throw KeyError(archive_uuid);
    co_return found;
}

asio::awaitable<std::shared_ptr<BaseResultsParser>> ArchiveManager::get_results(std::string archive_uuid) {
    const auto found = archive_index.position(archive_uuid);
    if (!found) throw KeyError(archive_uuid);
    const std::size_t position = *found;
    Archive* archive = archive_index[position].second.get();
    rethrow_standing_failure(position);
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    if (std::shared_ptr<BaseResultsParser> held = take_back(position)) {
        keep_parsed(position, &loop);
        co_return held;
    }
    // Opens of one run that overlap share its parse: clients asking a big
    // run's sections at once parse it once, and it goes on while one of
    // them still waits.
    auto open = [this, position, archive, loop]() -> asio::awaitable<std::shared_ptr<BaseResultsParser>> {
        std::shared_ptr<BaseResultsParser> parser;
        try {
            parser = co_await archive->parse_archive(options_.result_store, {}, archive::CacheRead::whole);
        } catch (...) {
            opened_failed(position, std::current_exception());
            kept_.arm(loop);
            throw;
        }
        note_whole(position, parser);
        note_opened(position, parser.get());
        keep_parsed(position, &loop);
        co_return parser;
    };
    auto opening = Opening::join(opening_[position], loop, std::move(open));
    co_return co_await opening->wait();
}

asio::awaitable<std::shared_ptr<BaseResultsParser>> ArchiveManager::held_results(std::string archive_uuid) {
    const auto found = archive_index.position(archive_uuid);
    if (!found) throw KeyError(archive_uuid);
    const std::size_t position = *found;
    std::shared_ptr<BaseResultsParser> held = archive_index[position].second->whole_results();
    if (!held) held = take_back(position);
    if (held) {
        const asio::any_io_executor loop = co_await asio::this_coro::executor;
        keep_parsed(position, &loop);
    }
    co_return held;
}

asio::awaitable<archive::Document> ArchiveManager::document(std::string archive_uuid) {
    const auto found = archive_index.position(archive_uuid);
    if (!found) throw KeyError(archive_uuid);
    const std::size_t position = *found;
    Archive* archive = archive_index[position].second.get();
    rethrow_standing_failure(position);
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    // Written from the run a request still holds, when there is one.
    take_back(position);
    // Listed as soon as it is parsed.
    const std::function<void(BaseResultsParser*)> parsed = [this, position, loop](BaseResultsParser* parser) {
        const Archive& archive = *archive_index[position].second;
        if (parser && archive.results() == parser) note_whole(position, archive.shared_results());
        note_opened(position, parser);
        keep_parsed(position, &loop);
    };
    archive::Document made;
    try {
        made = co_await archive->document(options_.result_store, &parsed);
    } catch (...) {
        opened_failed(position, std::current_exception());
        kept_.arm(loop);
        throw;
    }
    // A document sent from its file holds no run: the run is used only
    // when it was parsed or its text made.
    if (!made.file) keep_parsed(position, &loop);
    co_return made;
}

ArchiveManager::Page ArchiveManager::page_of(std::int64_t offset, std::int64_t limit) const {
    if (offset < 0 || saturating_add(offset, limit) < 0)
        throw ValueError("offset and offset + limit must not be negative (offset " + std::to_string(offset) +
                         ", limit " + std::to_string(limit) + ")");
    // Snapshot, newest indexed first: archives added while the page is
    // parsed are counted but not listed.
    const auto n = static_cast<std::int64_t>(archive_index.size());
    const std::int64_t end = std::min(saturating_add(offset, limit), n);
    Page page;
    for (std::int64_t pos = offset; pos < end; ++pos) {
        const auto position = static_cast<std::size_t>(n - 1 - pos);
        auto& [id, archive] = archive_index[position];
        page.push_back({id, archive.get(), position});
    }
    return page;
}

asio::awaitable<std::vector<std::shared_ptr<BaseResultsParser>>> ArchiveManager::parse_page(const Page& page) {
    std::vector<std::shared_ptr<BaseResultsParser>> parsers(page.size());
    if (page.empty()) co_return parsers;
    auto ex = co_await asio::this_coro::executor;
    using Op = decltype(asio::co_spawn(ex, page.front().archive->parse_archive(), asio::deferred));
    std::vector<Op> ops;
    ops.reserve(page.size());
    for (const Slot& slot : page)
        ops.push_back(asio::co_spawn(ex, slot.archive->parse_archive(options_.result_store), asio::deferred));
    // Failures come back as outcomes: an archive without a parser
    // afterwards is listed as errored, and why is said at debug level (one
    // bad zip would otherwise repeat its line at every page).
    auto outcomes = co_await asio::experimental::make_parallel_group(std::move(ops))
                        .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    const std::vector<std::exception_ptr>& failures = std::get<1>(outcomes);
    std::vector<std::shared_ptr<BaseResultsParser>>& parsed = std::get<2>(outcomes);
    for (std::size_t k = 0; k < page.size(); ++k) {
        say_why_errored(page[k], failures[k]);
        // A failed parse leaves the parser it found, as the list shows it.
        parsers[k] = failures[k] ? page[k].archive->shared_results() : std::move(parsed[k]);
    }
    co_return parsers;
}

void ArchiveManager::say_why_errored(const Slot& slot, std::exception_ptr failure) const {
    auto& log = facility::logging::getLogger(LOGGER_NAME);
    if (!failure || slot.archive->results() || !log.isEnabledFor(facility::logging::DEBUG)) return;
    std::string why;
    try {
        std::rethrow_exception(failure);
    } catch (const viewcore::ParseError& e) {
        why = e.detail().empty() ? e.what() : e.detail();
    } catch (...) {
        why = viewcore::error_description(std::current_exception());
    }
    log.debug("Run %s (%s) listed as errored: %s", slot.id, slot.archive->file(), why);
}

Map ArchiveManager::entry(const std::string& id, const Archive& archive, BaseResultsParser* parser, bool& completed,
                         bool* oversized) const {
    completed = false;
    if (!parser) return errored_entry(id, archive);
    Value overview;
    try {
        // Measured before it is copied: an overview holding a huge text
        // would take as much again, and every page would carry it.
        if (!parser->parsed()) parser->parse();
        const std::size_t bound = options_.max_entry_bytes;
        const std::size_t floor =
            viewcore::json_size_floor(parser->meta(), bound) + viewcore::json_size_floor(parser->summary(), bound);
        if (floor > bound) {
            facility::logging::getLogger(LOGGER_NAME)
                .warning("Run %s (%s) listed as errored: its overview takes more than %d bytes, the bound of a list "
                         "entry",
                         id, archive.file(), static_cast<long long>(bound));
            if (oversized) *oversized = true;
            return errored_entry(id, archive);
        }
        overview = parser->get_overview();
    } catch (const std::exception& e) {
        // One run whose document has no overview must not take the
        // whole page down with it.
        facility::logging::getLogger(LOGGER_NAME)
            .warning("No overview of %s (%s): %s", id, archive.file(), std::string(e.what()));
        return errored_entry(id, archive);
    }
    Map& map = overview.as_map();
    map.set("result_id", id);
    map.set("status", "completed");
    completed = true;
    return std::move(map);
}

asio::awaitable<Value> ArchiveManager::get_archives(Value /*filters*/, std::int64_t offset, std::int64_t limit) {
    const Page page = page_of(offset, limit);
    const std::vector<std::shared_ptr<BaseResultsParser>> parsers = co_await parse_page(page);
    List results;
    results.reserve(page.size());
    bool completed = false;
    for (std::size_t k = 0; k < page.size(); ++k)
        results.push_back(entry(page[k].id, *page[k].archive, parsers[k].get(), completed));
    co_return Map{{"count", static_cast<std::int64_t>(archive_index.size())}, {"results", std::move(results)}};
}

asio::awaitable<std::string> ArchiveManager::page_json(std::int64_t offset, std::int64_t limit) {
    const Page page = page_of(offset, limit);
    // Entries still standing, by page slot; the rest are parsed.
    std::vector<bool> kept(page.size(), false);
    Page stale;
    // Changes made before this request are queued by now: the call that
    // made them returned after queueing them.
    changes_.drain();
    // Each request checks the held folders afresh: a zip changed since the
    // last one is seen.
    folders_.next_round();
    for (std::size_t k = 0; k < page.size(); ++k) {
        const std::size_t position = page[k].position;
        auto it = memos_.find(position);
        if (it != memos_.end() && it->second.token == page[k].archive->last_outcome() &&
            (changes_.quiet(position) || standing(position, *page[k].archive, it->second.token))) {
            kept[k] = true;
            recent_.splice(recent_.end(), recent_, it->second.recent);
        } else {
            stale.push_back(page[k]);
        }
    }
    // Entries made as their parses ended, by position.
    std::unordered_map<std::size_t, std::string> made;
    if (!stale.empty()) {
        auto ex = co_await asio::this_coro::executor;
        using Op = decltype(asio::co_spawn(ex, parse_and_list(stale.front(), made), asio::deferred));
        std::vector<Op> ops;
        ops.reserve(stale.size());
        for (const Slot& slot : stale) ops.push_back(asio::co_spawn(ex, parse_and_list(slot, made), asio::deferred));
        co_await asio::experimental::make_parallel_group(std::move(ops))
            .async_wait(asio::experimental::wait_for_all(), asio::use_awaitable);
    }

    // The same text as to_json of get_archives' answer: entries joined by ", ".
    const std::size_t count = archive_index.size();
    std::string text = "{\"count\": " + std::to_string(count) + ", \"results\": [";
    const std::size_t head = text.size();
    std::size_t sized = text.size() + 2;
    for (const Slot& slot : page) {
        if (auto it = made.find(slot.position); it != made.end())
            sized += it->second.size() + 2;
        else if (auto kept_it = memos_.find(slot.position); kept_it != memos_.end())
            sized += kept_it->second.text.size() + 2;
    }
    text.reserve(sized);
    for (std::size_t k = 0; k < page.size(); ++k) {
        if (k > 0) text += ", ";
        const Slot& slot = page[k];
        if (auto it = made.find(slot.position); it != made.end()) {
            text += it->second;
            continue;
        }
        if (auto it = memos_.find(slot.position); kept[k] && it != memos_.end()) {
            text += it->second.text;
            continue;
        }
        // A kept entry dropped while the others were parsed (or replaced
        // by a newer one of another page).
        co_await parse_and_list(slot, made);
        text += made.at(slot.position);
    }
    text += "]}";
    // Archives added while an entry below was parsed are counted too.
    if (archive_index.size() != count)
        text.replace(0, head, "{\"count\": " + std::to_string(archive_index.size()) + ", \"results\": [");
    co_return text;
}

asio::awaitable<void> ArchiveManager::parse_and_list(Slot slot, std::unordered_map<std::size_t, std::string>& made) {
    // Shared by the pages under way that list the archive, and goes on for
    // a grace once they have all gone: a client that gave up on a slow
    // page and asks again joins the parse it left, whose entry is kept as
    // it ends whoever waits for it then.
    const asio::any_io_executor loop = co_await asio::this_coro::executor;
    auto list = [this, slot, loop]() -> asio::awaitable<std::string> {
        // The archive is listed from what the parse left: errored without a
        // parser, and why said at debug level.
        std::exception_ptr failure;
        std::shared_ptr<BaseResultsParser> parser;
        try {
            parser = co_await slot.archive->parse_archive(options_.result_store);
        } catch (...) {
            failure = std::current_exception();
            // A failed parse leaves the parser it found, as the list shows it.
            parser = slot.archive->shared_results();
        }
        say_why_errored(slot, failure);
        // Checked through folders as they are after the parse.
        folders_.next_round();
        std::string entry = list_entry(slot, parser.get());
        // A run kept over its share for a grace has it from now.
        kept_.arm(loop);
        co_return entry;
    };
    auto listing = Listing::join(listing_[slot.position], loop, std::move(list));
    std::string entry = co_await listing->wait();
    made[slot.position] = std::move(entry);
}

std::string ArchiveManager::list_entry(const Slot& slot, BaseResultsParser* parser) {
    bool oversized = false;
    std::string one = note_entry(slot, parser, &oversized);
    if (oversized) {
        kept_.unlist(slot.position);
        slot.archive->let_go_of_run();
    } else {
        keep_parsed(slot.position);
    }
    return one;
}

std::string ArchiveManager::note_entry(const Slot& slot, BaseResultsParser* parser, bool* oversized) {
    bool completed = false, over = false;
    std::string one = viewcore::to_json(entry(slot.id, *slot.archive, parser, completed, &over));
    // An entry is kept while the files of the outcome it was made from
    // stand, errored ones too, as parsing again would give the same: a
    // failed parse, an overview over the bound (its big document is let
    // go) or one that failed; a zip put right since is parsed again. A
    // completed entry stands only for a parse that succeeded (a failed
    // one leaves an earlier parse's parser in place), and an entry
    // errored for a parser let go of meanwhile for none.
    const bool from_outcome = completed || over || parser || slot.archive->outcome_failed();
    const std::uint64_t token = completed ? slot.archive->parse_outcome() : slot.archive->last_outcome();
    if (from_outcome && token && standing(slot.position, *slot.archive, token)) keep_memo(slot.position, token, one);
    if (oversized) *oversized = over;
    return one;
}

void ArchiveManager::note_opened(std::size_t position, BaseResultsParser* parser) {
    const Slot slot{archive_index[position].first, archive_index[position].second.get(), position};
    const std::uint64_t token = slot.archive->last_outcome();
    if (!token) return;
    if (auto it = memos_.find(position); it != memos_.end() && it->second.token == token) return;
    note_entry(slot, parser);
}

void ArchiveManager::opened_failed(std::size_t position, std::exception_ptr failure) {
    const Slot slot{archive_index[position].first, archive_index[position].second.get(), position};
    // Said when the outcome stands; rethrow_standing_failure says it on
    // the next opens, which parse nothing.
    if (slot.archive->outcome_failed()) say_why_errored(slot, failure);
    note_opened(position, slot.archive->results());
}

void ArchiveManager::rethrow_standing_failure(std::size_t position) const {
    const Slot slot{archive_index[position].first, archive_index[position].second.get(), position};
    std::exception_ptr failed = slot.archive->standing_failure();
    if (!failed) return;
    // Whoever opens an errored run is told why then, not only the list
    // page that first parsed it, perhaps long before.
    say_why_errored(slot, failed);
    std::rethrow_exception(failed);
}

bool ArchiveManager::standing(std::size_t position, const Archive& archive, std::uint64_t token) {
    // Watched first, checked after: a change in between is seen by the one or the other.
    changes_.watch(position, archive.parse_sources());
    if (archive.outcome_token(&folders_) == token) return true;
    changes_.forget(position);
    return false;
}

void ArchiveManager::keep_parsed(std::size_t position, const asio::any_io_executor* loop) {
    const Archive& archive = *archive_index[position].second;
    kept_.keep(position, archive.shared_results(), archive.held_document_text(), loop);
}

void ArchiveManager::note_whole(std::size_t position, const std::shared_ptr<BaseResultsParser>& parser) {
    const std::uint64_t token = archive_index[position].second->parse_outcome();
    if (parser && parser->fully_decoded() && token)
        last_runs_[position] = {parser, token};
    else
        last_runs_.erase(position);
}

std::shared_ptr<BaseResultsParser> ArchiveManager::take_back(std::size_t position) {
    auto it = last_runs_.find(position);
    if (it == last_runs_.end()) return nullptr;
    std::shared_ptr<BaseResultsParser> parser = it->second.parser.lock();
    Archive& archive = *archive_index[position].second;
    if (!parser) {
        last_runs_.erase(it);
        return nullptr;
    }
    if (!archive.take_back(parser, it->second.token)) return nullptr;
    return parser;
}

void ArchiveManager::keep_memo(std::size_t position, std::uint64_t token, std::string text) {
    auto [it, added] = memos_.try_emplace(position);
    it->second.token = token;
    it->second.text = std::move(text);
    if (added) {
        it->second.recent = recent_.insert(recent_.end(), position);
    } else {
        recent_.splice(recent_.end(), recent_, it->second.recent);
    }
    while (memos_.size() > options_.memo_limit) {
        changes_.forget(recent_.front());
        memos_.erase(recent_.front());
        recent_.pop_front();
    }
}

}  // namespace zolto::log::commands::archiveindex
