#include "zolto/log/commands/livefeed/livefeed.hpp"

#include "facility/coro/coro.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>
#include <vector>

#include "facility/logging/logging.hpp"
#include "server/http_server.hpp"
#include "server/socketio/packet.hpp"
#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"

namespace zolto::log::commands::livefeed {

using viewcore::Error;
using viewcore::List;
using viewcore::Map;
using viewcore::TypeError;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::kind_name;
using viewcore::parse_json;
using viewcore::run_blocking;
using viewcore::text_form;
using viewcore::to_json;
using viewcore::truthy;

namespace asio = boost::asio;
namespace sio = ::server::socketio;

namespace {

facility::logging::Logger& logger() {
    static facility::logging::Logger& l = facility::logging::getLogger(LOGGER_NAME);
    return l;
}

using facility::coro::is_cancellation;

// Messages are made outside the coroutines: g++ 12 rejects braced lists
// of entries inside a coroutine body.
Value make_message(std::initializer_list<Map::Entry> entries) { return Value(Map(entries)); }

Value tail_start_message(const Value& tail_start, const Value& file_name) {
    return make_message({{"cmd", "tail_start"}, {"data", tail_start}, {"filename", file_name}});
}
Value error_message(std::string text) { return make_message({{"cmd", "error"}, {"data", std::move(text)}}); }
Value failure_message(const Value& cmd, std::string text) {
    return make_message({{"cmd", "error"}, {"received_cmd", cmd}, {"data", std::move(text)}});
}
// The reply to a command that failed, after the failure's two debug lines:
// what it was and, for the log alone, `logged` (the failure's full text).
// Whatever a viewer sends that fails ends here, never above debug level.
Value failed_command(const Value& cmd, const std::string& logged, const std::string& shown) {
    const std::string text = "Encounter exception while handling cmd " + text_form(cmd) + ".";
    logger().debug("%s", text);
    logger().debug("%s", logged);
    return failure_message(cmd, text + " " + shown);
}
Value section_answer(const std::string& section_id, const Value& status) {
    return make_message({{"cmd", "section_log"}, {"section_id", section_id}, {"status", status}});
}
// `message` with `big` set under `key`, moved in: an entry of a braced
// list is copied, the whole tree, on the loop.
Value with_moved(Value message, std::string_view key, Value big) {
    message.as_map().set(key, std::move(big));
    return message;
}
Value files_message(List files) { return with_moved(make_message({{"cmd", "files"}}), "data", Value(std::move(files))); }
Value testsuite_message(List sections) {
    Value data = with_moved(make_message({{"event", "get_testsuite"}}), "sections", Value(std::move(sections)));
    return with_moved(make_message({{"cmd", "get_testsuite"}}), "data", std::move(data));
}
Value section_message(const Value& parsed) { return make_message({{"cmd", "section"}, {"data", parsed}}); }
Value result_message(const std::string& id) { return make_message({{"result_id", id}}); }
Value empty_map() { return Value(Map{}); }
Value connected_message() { return make_message({{"cmd", "connect_successfully"}, {"data", "Connected"}}); }

// A window or paging number of a viewer's section record: absent or null
// is none; anything but an integer is refused. Negative numbers are the
// readers' to interpret: a `log_size` of zero or less reads to the end of
// the file, a negative `offset` or `limit` of a page of lines counts from
// the end, and a negative `log_start` fails the read.
std::optional<std::int64_t> window_number(const Map& section, std::string_view key) {
    const Value* v = section.find(key);
    if (!v || v->is_null()) return std::nullopt;
    if (!v->is_int()) throw ValueError(std::string(key) + " must be an integer, not " + to_json(*v));
    return v->as_int();
}

bool paged(const Map& section) { return section.contains("limit") || section.contains("offset"); }

void check_window_numbers(const Map& section) {
    for (const char* key : {"log_start", "log_size", "offset", "limit"}) window_number(section, key);
}

// `path` relative to the run-info directory ("." for the directory
// itself), both taken absolute and normalised, so any form of the
// directory the path was joined to counts; none when it lies outside.
std::optional<std::string> name_in_runinfo(const std::filesystem::path& dir, const std::string& path) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::absolute(dir, ec).lexically_normal();
    if (ec) return std::nullopt;
    const std::filesystem::path full = std::filesystem::absolute(path, ec).lexically_normal();
    if (ec) return std::nullopt;
    std::string rel = full.lexically_relative(base).string();
    while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
    if (rel.empty() || rel == ".." || rel.starts_with("../")) return std::nullopt;
    return rel;
}

// What a failure tells the viewer: its message without library source
// locations, and the run files it names relative to the run-info
// directory. A file error names its path as a whole; in any other text
// (the reporter socket's path, say) a path below the directory loses the
// directory's part, in whichever form the directory was joined to it.
std::string viewer_text(const std::exception& e, const std::optional<std::filesystem::path>& runinfo_dir) {
    if (!runinfo_dir) return viewcore::error_description(e);
    if (const auto* fe = dynamic_cast<const viewcore::FileError*>(&e)) {
        if (const auto rel = name_in_runinfo(*runinfo_dir, fe->path())) return fe->message_naming(*rel);
        return fe->what();
    }
    std::string text = viewcore::error_description(e);
    std::vector<std::string> forms;
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(*runinfo_dir, ec);
    for (const std::filesystem::path& dir : {*runinfo_dir, runinfo_dir->lexically_normal(), absolute, absolute.lexically_normal()}) {
        std::string d = dir.string();
        while (d.size() > 1 && d.back() == '/') d.pop_back();
        if (d.empty() || d == "/" || d == ".") continue;
        if (std::find(forms.begin(), forms.end(), d) == forms.end()) forms.push_back(std::move(d));
    }
    // The longer first: the absolute form holds the relative one.
    std::sort(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
    // Only where a path begins, not inside a longer name.
    auto name_char = [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return std::isalnum(c) || c == '.' || c == '_' || c == '-' || c >= 0x80;
    };
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        std::size_t rest = std::string::npos;
        if (i == 0 || (!name_char(text[i - 1]) && text[i - 1] != '/')) {
            for (const std::string& form : forms) {
                const std::size_t end = i + form.size();
                if (text.compare(i, form.size(), form) != 0 || end >= text.size() || text[end] != '/') continue;
                rest = text.find_first_not_of('/', end);
                break;
            }
        }
        if (rest == std::string::npos || !name_char(text[rest])) {
            out += text[i++];
            continue;
        }
        i = rest;
    }
    return out;
}

const Map& section_map(const Value& section) {
    const Map* m = section.if_map();
    if (!m) throw TypeError("The section of a section_log command must be a map, not " + std::string(kind_name(section.kind())));
    return *m;
}

}  // namespace

struct LiveViewSIO::FilesLoop {
    explicit FilesLoop(asio::any_io_executor ex) : timer(std::move(ex)) {}
    asio::steady_timer timer;
    bool ended = false;
    void end() {
        ended = true;
        timer.cancel();
    }
};

struct LiveViewSIO::Counts {
    std::size_t total = 0;
    std::map<std::string, std::size_t, std::less<>> per_viewer;
    // The live view's follow records; null once the live view is gone.
    TailingRecords* records = nullptr;
};

namespace {

// Counts one follow for its life. Holds the counts, not the live view, so
// a follow task destroyed late (at shutdown) touches nothing freed.
struct FollowSlot {
    std::shared_ptr<LiveViewSIO::Counts> counts;
    std::string sid;
    ~FollowSlot() {
        --counts->total;
        auto it = counts->per_viewer.find(sid);
        if (it != counts->per_viewer.end() && --it->second == 0) counts->per_viewer.erase(it);
    }
};

struct WakeReset {
    FollowRecordPtr record;
    ~WakeReset() { record->wake = nullptr; }
};

// Takes the record under the keys out (only when it is `only`, if given) and
// drops the levels that it leaves empty; the record taken, or null.
FollowRecordPtr erase_record(TailingRecords& records, const std::string& event_name, const std::string& name,
                             const std::string& sid, const FollowRecord* only = nullptr) {
    const auto ev = records.find(event_name);
    if (ev == records.end()) return nullptr;
    const auto nm = ev->second.find(name);
    if (nm == ev->second.end()) return nullptr;
    const auto it = nm->second.find(sid);
    if (it == nm->second.end() || (only && it->second.get() != only)) return nullptr;
    FollowRecordPtr out = std::move(it->second);
    nm->second.erase(it);
    if (nm->second.empty()) ev->second.erase(nm);
    if (ev->second.empty()) records.erase(ev);
    return out;
}

// A follow's own record leaves the records when the follow ends, whatever
// ends it, unless a later follow under the same keys holds its place.
struct RecordRelease {
    std::shared_ptr<LiveViewSIO::Counts> counts;
    std::string event_name, name, sid;
    FollowRecordPtr record;
    ~RecordRelease() {
        if (counts->records) erase_record(*counts->records, event_name, name, sid, record.get());
    }
};

}  // namespace

LiveViewSIO::LiveViewSIO(asio::any_io_executor executor, std::optional<std::filesystem::path> dir, bool keep,
                         LiveOptions options)
    : executor_(std::move(executor)), options_(std::move(options)), counts_(std::make_shared<Counts>()) {
    counts_->records = &tailing_records;
    if (!dir || dir->empty()) return;  // a plain application
    runinfo_dir = std::move(dir);
    keep_alive = keep;
    runinfo_handler = std::make_unique<archive::RunInfoFileHandler>(*runinfo_dir, options_.follow);
    section_handler = std::make_unique<parser::live::SectionHandler>();
    sio = std::make_unique<sio::Server>(executor_, options_.socketio);

    // The frameworks' own chatter stays ten levels above what the program shows.
    const int level = facility::logging::getLogger().level() + 10;
    for (const char* name : {::server::LOGGER_NAME, sio::LOGGER_NAME, sio::TRANSPORT_LOGGER_NAME})
        facility::logging::getLogger(name).setLevel(level);

    sio->on(NAMESPACE, "liveview", [this](sio::Event ev) { return on_event(std::move(ev)); });
    sio->on(NAMESPACE, "disconnect_request", [this](sio::Event ev) { return disconnect_request(std::move(ev.sid)); });
    sio->on_connect(NAMESPACE, [this](std::string sid, boost::json::value) { return connect(std::move(sid)); });
    sio->on_disconnect(NAMESPACE, [this](const std::string& sid, std::string_view) { disconnect(sid); });
    sio->on_overflow(NAMESPACE, [this](sio::Event ev) { over_cap(std::move(ev)); });
}

LiveViewSIO::~LiveViewSIO() {
    stop_all();
    // The Socket.IO server goes first: closing its sessions runs disconnect(),
    // which needs the members declared after it.
    sio.reset();
    counts_->records = nullptr;  // follow tasks destroyed later leave the records alone
}

void LiveViewSIO::attach(::server::HttpServer& http) {
    if (!sio) return;
    sio->attach(http);
    http_ = &http;
    http.on_startup([this] { return connect_and_subscribe(); });
    // Clean-up hooks run in reverse: the feed ends first, then the follows.
    http.on_cleanup([this] { return end_follows(); });
    http.on_cleanup([this] { return unsubscribe_and_disconnect(); });
}

void LiveViewSIO::start_task(std::string name, asio::awaitable<void> task) {
    // Under the server, the task is cancelled and awaited at its clean-up.
    if (http_) {
        http_->spawn(std::move(name), std::move(task));
        return;
    }
    asio::co_spawn(executor_, std::move(task), asio::detached);
}

asio::awaitable<void> LiveViewSIO::end_follows() {
    stop_all();
    if (sio) sio->close_all();
    asio::steady_timer tick(co_await asio::this_coro::executor);
    // The follows end, then their children are collected (signalled all at once).
    for (int i = 0; i < 200 && (counts_->total > 0 || archive::tail_children_ending() > 0); ++i) {
        tick.expires_after(std::chrono::milliseconds(10));
        co_await tick.async_wait(asio::use_awaitable);
    }
}

std::size_t LiveViewSIO::follow_count() const { return counts_->total; }

// ---------------------------------------------------------------- records

FollowRecordPtr LiveViewSIO::_start_tailing(const std::string& sid, const std::string& name,
                                            const std::string& event_name) {
    FollowRecordPtr& slot = tailing_records[event_name][name][sid];
    if (slot) {
        // One follow per keys: the earlier one ends now instead of running on unstoppable.
        slot->stop_tailing = true;
        slot->replaced = true;
        if (slot->wake) slot->wake();
    }
    slot = std::make_shared<FollowRecord>();
    return slot;
}

FollowRecordPtr LiveViewSIO::_check_stop(const std::string& sid, const std::string& name,
                                         const std::string& event_name) {
    const auto ev = tailing_records.find(event_name);
    if (ev == tailing_records.end()) return nullptr;
    const auto nm = ev->second.find(name);
    if (nm == ev->second.end()) return nullptr;
    const auto rec = nm->second.find(sid);
    if (rec == nm->second.end() || !rec->second->stop_tailing) return nullptr;
    return erase_record(tailing_records, event_name, name, sid);
}

void LiveViewSIO::stop_section_follows(const Value& parsed) {
    const Map* m = parsed.if_map();
    const Value* id = m ? m->find("id") : nullptr;
    if (!id) return;
    const std::string section_id = parser::live::section_id_text(*id);
    // Kept for the viewers whose request for the running section comes later.
    stopped_sections_.insert_or_assign(section_id, parsed);
    const auto ev = tailing_records.find("section_log");
    if (ev == tailing_records.end()) return;
    const auto nm = ev->second.find(section_id);
    if (nm == ev->second.end()) return;
    // Woken after all are marked: a wake runs no follow code before this returns.
    std::vector<FollowRecordPtr> marked;
    for (auto& [sid, record] : nm->second) {
        record->stop_tailing = true;
        record->data = parsed;
        marked.push_back(record);
    }
    for (auto& record : marked)
        if (record->wake) record->wake();
}

void LiveViewSIO::stop_all() {
    std::vector<FollowRecordPtr> all;
    for (auto& [event, names] : tailing_records)
        for (auto& [name, sids] : names)
            for (auto& [sid, record] : sids) {
                record->stop_tailing = true;
                all.push_back(record);
            }
    for (auto& record : all)
        if (record->wake) record->wake();
}

void LiveViewSIO::disconnect(const std::string& sid) {
    if (const auto loop = files_loops_->find(sid); loop != files_loops_->end()) {
        loop->second->end();
        files_loops_->erase(loop);
    }
    // The layer cancels the viewer's tasks; its records go too, and their
    // follows end at once.
    std::vector<std::pair<std::string, std::string>> keys;
    for (const auto& [event, names] : tailing_records)
        for (const auto& [name, sids] : names)
            if (sids.contains(sid)) keys.emplace_back(event, name);
    std::vector<FollowRecordPtr> gone;
    for (const auto& [event, name] : keys) {
        FollowRecordPtr record = erase_record(tailing_records, event, name, sid);
        record->stop_tailing = true;
        gone.push_back(std::move(record));
    }
    for (auto& record : gone)
        if (record->wake) record->wake();
}

// ---------------------------------------------------------------- follows

asio::awaitable<FollowRecordPtr> LiveViewSIO::follow(const std::string& sid, const std::string& event_name,
                                                     const std::string& follow_name, const Value& file_name,
                                                     std::int64_t start_bytes,
                                                     std::function<Value(std::string)> message) {
    if (!runinfo_handler) throw Error("The live view has no run-info directory.");
    const auto mine = counts_->per_viewer.find(sid);
    if (mine != counts_->per_viewer.end() && mine->second >= options_.max_follows_per_viewer)
        throw Error("Too many follows of this viewer (at most " + std::to_string(options_.max_follows_per_viewer) + ").");
    if (counts_->total >= options_.max_follows)
        throw Error("Too many live follows (at most " + std::to_string(options_.max_follows) + ").");
    ++counts_->total;
    ++counts_->per_viewer[sid];
    FollowSlot slot{counts_, sid};

    FollowRecordPtr record = _start_tailing(sid, follow_name, event_name);
    RecordRelease release{counts_, event_name, follow_name, sid, record};
    Value tail_start;
    try {
        if (!file_name.is_string()) throw ValueError("File name " + to_json(file_name) + " is not a text.");
        tail_start = co_await runinfo_handler->get_tail_start(std::string(file_name.as_string()), start_bytes);
    } catch (const std::exception& e) {
        if (!is_cancellation(e)) logger().debug("Tail start of %s failed: %s", to_json(file_name), std::string(e.what()));
        throw;
    }
    try {
        co_await reply(sid, tail_start_message(tail_start, file_name));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logger().debug("Sending the tail start of %s failed: %s", file_name.as_string(), std::string(e.what()));
    }

    auto tail = runinfo_handler->tailing_file(std::string(file_name.as_string()), tail_start.at("start_bytes").as_int());
    archive::TailFollow* const raw = tail.get();
    record->wake = [raw] { raw->close(); };
    WakeReset reset{record};
    for (;;) {
        // Checked before waiting too: a stop that came during the tail start ends the follow at once.
        if (record->stop_tailing) break;
        std::optional<std::string> chunk = co_await tail->next();
        if (record->stop_tailing) break;
        if (!chunk) co_return nullptr;  // the follow ended by itself; the record stays
        co_await reply(sid, message(std::move(*chunk)));
    }
    tail->close();
    co_return record;
}

asio::awaitable<void> LiveViewSIO::liveview_tasklog(std::string sid, Value message) {
    const Value name = message.as_map().get("data", Value(DEFAULT_TASKLOG));
    auto chunk_message = [name](std::string chunk) {
        return make_message({{"cmd", "tasklog"}, {"data", std::move(chunk)}, {"task_name", name}});
    };
    co_await follow(sid, "tasklog", text_form(name), name, 0, std::move(chunk_message));
}

asio::awaitable<void> LiveViewSIO::liveview_readfile(std::string sid, Value message) {
    const Value name = message.as_map().get("data", Value(DEFAULT_TASKLOG));
    auto chunk_message = [name](std::string chunk) {
        return make_message({{"cmd", "readfile"}, {"data", std::move(chunk)}, {"filename", name}});
    };
    co_await follow(sid, "readfile", text_form(name), name, 0, std::move(chunk_message));
}

asio::awaitable<void> LiveViewSIO::liveview_section_log(std::string sid, Value message) {
    Value section = message.as_map().get("data");
    const Map& request = section_map(section);
    const std::string section_id = parser::live::section_id_text(request.at("id"));
    const Value name = request.get("log_file");
    check_window_numbers(request);

    const Value* stop_time = request.find("stop_time");
    const bool running = request.get("result") == Value("running") || !stop_time || stop_time->is_null();
    const auto stopped_before = stopped_sections_.find(section_id);
    if (running && !paged(request) && stopped_before != stopped_sections_.end()) {
        // The reporter stopped the section before this request came: a follow
        // would stream text written after its end and never see its stop.
        section = stopped_before->second;
    } else if (running && !paged(request)) {
        auto chunk_message = [section_id](std::string chunk) {
            return make_message(
                {{"cmd", "section_log"}, {"data", std::move(chunk)}, {"section_id", section_id}, {"status", "running"}});
        };
        const std::int64_t start = window_number(request, "log_start").value_or(0);
        FollowRecordPtr stopped = co_await follow(sid, "section_log", section_id, name, start, std::move(chunk_message));
        if (stopped && stopped->replaced) co_return;  // a later follow of the same section answers instead
        if (stopped && stopped->data && truthy(*stopped->data)) section = *stopped->data;
    }

    const Map& final_section = section_map(section);
    const bool still_running = final_section.at("result") == Value("running");
    if (still_running && !paged(final_section)) co_return;
    if (name.is_null()) throw Error("Logs file of section " + section_id + " is not provided.");
    if (!name.is_string()) throw ValueError("File name " + to_json(name) + " is not a text.");
    const std::filesystem::path path = archive::confined_path(*runinfo_dir, name.as_string());
    const std::int64_t log_start = window_number(final_section, "log_start").value_or(0);
    const std::int64_t log_size = window_number(final_section, "log_size").value_or(-1);

    Value answer = section_answer(section_id, final_section.at("result"));
    if (paged(final_section)) {
        const std::int64_t limit = window_number(final_section, "limit").value_or(20);
        const std::int64_t offset = window_number(final_section, "offset").value_or(0);
        const Value page = co_await runinfo_handler->read_lines(path.string(), offset, limit, log_start, log_size);
        answer.as_map().set("data", page.at("file_content"));
        answer.as_map().set("offset", offset);
        answer.as_map().set("limit", limit);
    } else {
        const Value page = co_await runinfo_handler->read_bytes(path.string(), log_start, log_size);
        answer.as_map().set("data", page.at("file_content"));
    }
    co_await reply(sid, std::move(answer));
}

asio::awaitable<void> LiveViewSIO::liveview_stop_tailing(std::string sid, Value message) {
    stop_tailing(sid, message);
    co_return;
}

void LiveViewSIO::stop_tailing(const std::string& sid, const Value& message) {
    // Never answered; data that names no follow of this viewer does nothing.
    const Value data = message.as_map().get("data");
    const Map* m = data.if_map();
    if (!m) return;
    const Value* event_name = m->find("event_name");
    const Value* name = m->find("name");
    if (!event_name || !name || !event_name->is_string()) return;
    const auto ev = tailing_records.find(event_name->as_string());
    if (ev == tailing_records.end()) return;
    const auto nm = ev->second.find(text_form(*name));
    if (nm == ev->second.end()) return;
    const auto rec = nm->second.find(sid);
    if (rec == nm->second.end()) return;
    rec->second->stop_tailing = true;
    if (rec->second->wake) rec->second->wake();
}

asio::awaitable<void> LiveViewSIO::liveview_files(std::string sid, Value) {
    if (!reportclient) throw Error("The run's reporter feed is not available.");
    auto loop = std::make_shared<FilesLoop>(executor_);
    std::shared_ptr<FilesLoop>& slot = (*files_loops_)[sid];
    if (slot) slot->end();  // one loop per viewer: the newer command takes over
    slot = loop;
    struct Release {
        std::shared_ptr<FilesLoops> loops;
        std::string sid;
        std::shared_ptr<FilesLoop> loop;
        ~Release() {
            const auto it = loops->find(sid);
            if (it != loops->end() && it->second == loop) loops->erase(it);
        }
    } release{files_loops_, sid, loop};
    for (;;) {
        if (loop->ended || !reportclient->connected()) co_return;
        List files = co_await runinfo_handler->listdir();
        co_await reply(sid, files_message(std::move(files)));
        loop->timer.expires_after(options_.files_interval);
        try {
            co_await loop->timer.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error& e) {
            // Cut short by the run end or a newer command: the check above ends the loop.
            if (e.code() != asio::error::operation_aborted || !loop->ended) throw;
        }
    }
}

asio::awaitable<List> LiveViewSIO::get_testsuite_impl() {
    if (!reportclient || !section_handler) throw Error("The run's reporter feed is not available.");
    // The request waits on the loop, not on a worker: a job that never
    // answers (stopped) holds no worker, its timeout ends it, and so does
    // the viewer's leaving or the server's stop. Taken by value first: the
    // live view may be gone when the answer comes.
    parser::live::SectionHandler handler = *section_handler;
    Value view = co_await zolto::reporter::fetch_testsuite(reportclient->socketpath, reportclient->options);
    auto parse = [handler = std::move(handler), view = std::move(view)] { return handler.parse_testsuite(view); };
    co_return co_await run_blocking(std::move(parse));
}

asio::awaitable<void> LiveViewSIO::liveview_get_testsuite(std::string sid, Value) {
    List sections = co_await get_testsuite_impl();
    co_await reply(sid, testsuite_message(std::move(sections)));
}

// ---------------------------------------------------------------- reporter feed

std::optional<std::filesystem::path> find_run_archive(const std::filesystem::path& runinfo_dir) {
    namespace fs = std::filesystem;
    try {
        fs::path dir = fs::absolute(runinfo_dir).lexically_normal();
        if (dir.filename().empty()) dir = dir.parent_path();
        const fs::path base = dir.parent_path().parent_path() / "archive";
        // The name is compared as it stands: a run directory's name is no pattern.
        const std::string wanted = dir.filename().string() + ".zip";
        std::error_code ec;
        if (!fs::is_directory(base, ec)) return std::nullopt;
        fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
        for (; !ec && it != end; it.increment(ec)) {
            if (it->path().filename() == wanted && it->is_regular_file(ec)) return it->path();
        }
    } catch (const std::exception& e) {
        logger().debug("The archive search failed: %s", std::string(e.what()));
    }
    return std::nullopt;
}

asio::awaitable<void> LiveViewSIO::connect_and_subscribe() {
    if (!runinfo_handler) co_return;
    reportclient = std::make_unique<zolto::reporter::ReportClient>(executor_, runinfo_handler->socketpath, options_.reporter);
    reportclient->connect();
    start_task("reporter feed", run_feed());
    start_task("test-suite fetch", startup_fetch());
}

asio::awaitable<void> LiveViewSIO::startup_fetch() {
    // Its result is not used; a failure changes nothing.
    try {
        co_await get_testsuite_impl();
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logger().debug("The test-suite fetch at start-up failed: %s", std::string(e.what()));
    }
}

asio::awaitable<void> LiveViewSIO::run_feed() {
    auto callback = [this](Value record) { return print_section(std::move(record)); };
    try {
        co_await reportclient->subscribe(std::move(callback));
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logger().error("The reporter feed failed: %s", std::string(e.what()));
    }
    if (run_ended_ || !reportclient->subscribed) co_return;  // the run's end, or the server's
    // Viewers would otherwise wait for an end that never comes.
    logger().error("The reporter feed ended before the end of the test suite.");
    run_ended_ = true;
    try {
        co_await broadcast("terminate", empty_map());
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        logger().error("Broadcasting terminate failed: %s", std::string(e.what()));
    }
    reportclient->close();
    end_files_loops();
}

asio::awaitable<void> LiveViewSIO::print_section(Value section) {
    Value parsed = section_handler->parse_section(section);
    const Map* m = parsed.if_map();
    if (!m) throw TypeError("A parsed section must be a map.");
    const Value event = m->at("event");
    const bool last = section.as_map().at("event") == Value(zolto::reporter::END_EVENT);
    co_await broadcast("liveview", section_message(parsed));
    if (const auto e = event.if_string(); e && e->starts_with("stop")) {
        m->at("id");  // a stop without an id is a bad record
        stop_section_follows(parsed);
    } else if (const Value* id = m->find("id"); id && e && e->starts_with("start")) {
        stopped_sections_.erase(parser::live::section_id_text(*id));  // the section runs again
    }
    if (last) co_await run_end();
}

asio::awaitable<void> LiveViewSIO::run_end() {
    Value record = empty_map();
    if (keep_alive) {
        std::optional<std::filesystem::path> found;
        asio::steady_timer wait(executor_);
        for (int i = 0; i < options_.archive_tries; ++i) {
            found = find_run_archive(*runinfo_dir);
            if (found) break;
            wait.expires_after(options_.archive_wait);
            co_await wait.async_wait(asio::use_awaitable);
        }
        logger().info("%s", found ? found->string() : std::string("None"));
        if (found) {
            logger().info("New archive generated at: %s", found->string());
            std::string failure;
            try {
                if (!add_archive) throw Error("The live view has no archive index.");
                res_uuid = add_archive(*found);
            } catch (const std::exception& e) {
                failure = e.what();
            }
            if (!failure.empty()) {
                // The viewers still get their end, and the client is closed.
                logger().error("Indexing the run's archive %s failed: %s", found->string(), failure);
            } else {
                logger().info("Result id is %s", *res_uuid);
                record = result_message(*res_uuid);
            }
        }
    }
    run_ended_ = true;
    std::string failure;
    try {
        co_await broadcast("terminate", record);
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;
        failure = e.what();
    }
    if (!failure.empty()) logger().error("Broadcasting terminate failed: %s", failure);
    reportclient->close();
    end_files_loops();
}

void LiveViewSIO::end_files_loops() {
    for (auto& [sid, loop] : *files_loops_) loop->end();
    files_loops_->clear();
}

asio::awaitable<void> LiveViewSIO::unsubscribe_and_disconnect() {
    if (!reportclient) co_return;
    reportclient->subscribed = false;
    reportclient->close();
    end_files_loops();
}

// ---------------------------------------------------------------- protocol

asio::awaitable<void> LiveViewSIO::broadcast(const std::string& event, const Value& data) {
    if (sio) sio->broadcast_text(NAMESPACE, event, to_json(data));
    co_return;
}

// One reply's place in its viewer's order: the next reply waits on
// `passed` until this one has been queued, or given up.
struct LiveViewSIO::ReplyTurn {
    explicit ReplyTurn(asio::any_io_executor ex) : passed(std::move(ex)) {}
    facility::coro::WakeSignal passed;
    bool done = false;
};

asio::awaitable<void> LiveViewSIO::reply(const std::string& sid, Value message) {
    if (!sio) co_return;
    // The place is taken now, before any wait: a big reply written on the
    // worker keeps it, and a later small one (a follow's chunk, a new
    // follow's tail start) does not overtake it.
    auto mine = std::make_shared<ReplyTurn>(executor_);
    std::shared_ptr<ReplyTurn> before = std::exchange((*reply_turns_)[sid], mine);
    struct Pass {
        std::shared_ptr<ReplyTurns> turns;
        std::string sid;
        std::shared_ptr<ReplyTurn> turn;
        // Lets the next reply go; run however this one ends.
        void now() {
            if (turn->done) return;
            turn->done = true;
            turn->passed.wake_all();
            const auto it = turns->find(sid);
            if (it != turns->end() && it->second == turn) turns->erase(it);
        }
        ~Pass() { now(); }
    } pass{reply_turns_, sid, mine};
    std::string text;
    if (viewcore::json_size_floor(message, viewcore::LOOP_READ_BYTES) <= static_cast<std::size_t>(viewcore::LOOP_READ_BYTES))
        text = to_json(message);
    else
        text = co_await viewcore::to_json_on_worker(std::move(message));
    while (before && !before->done) {
        boost::system::error_code ec;
        co_await before->passed.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        // The timer is cancelled both to let this reply go and to cancel its task.
        const auto cs = co_await asio::this_coro::cancellation_state;
        facility::coro::throw_if_cancelled(cs);
    }
    // Passed before the send: send queues the packet before it first waits,
    // and the next reply is woken by a posted handler, so it runs after that.
    pass.now();
    co_await sio->send(sid, "liveview", std::move(text));
}

asio::awaitable<void> LiveViewSIO::on_event(sio::Event event) {
    // Through the project's JSON reader: one value type, one depth limit.
    // The layer's writer, so a number beyond a double (an infinity) still
    // reads back, and the command gets its reply.
    Value message;
    std::string unreadable, shown;
    try {
        message = parse_json(sio::to_json_text(event.data()));
    } catch (const std::exception& e) {
        unreadable = e.what();
        shown = viewer_text(e, runinfo_dir);
    }
    if (unreadable.empty()) {
        co_await liveview(std::move(event.sid), std::move(message));
    } else {
        co_await reply(event.sid, failed_command(Value(), unreadable, shown));
    }
}

asio::awaitable<void> LiveViewSIO::liveview(std::string sid, Value message) {
    const Value cmd = message.is_map() ? message.as_map().get("cmd") : Value();
    std::string failure, description;
    try {
        // Answered as any failed command: a viewer's bad message is its own affair, not the server's.
        if (!message.is_map()) throw TypeError("A liveview message must be a map, not " + std::string(kind_name(message.kind())));
        if (!truthy(cmd)) {
            logger().debug("No cmd provided.");
            co_await reply(sid, error_message("No cmd provided."));
            co_return;
        }
        // Compared in this order, by exact equality of texts.
        using Command = asio::awaitable<void> (LiveViewSIO::*)(std::string, Value);
        static constexpr std::pair<std::string_view, Command> commands[] = {
            {"tasklog", &LiveViewSIO::liveview_tasklog},       {"section_log", &LiveViewSIO::liveview_section_log},
            {"files", &LiveViewSIO::liveview_files},           {"readfile", &LiveViewSIO::liveview_readfile},
            {"get_testsuite", &LiveViewSIO::liveview_get_testsuite}, {"stop_tailing", &LiveViewSIO::liveview_stop_tailing},
        };
        if (const auto c = cmd.if_string()) {
            for (const auto& [name, operation] : commands) {
                if (*c != name) continue;
                co_await (this->*operation)(sid, std::move(message));
                co_return;
            }
        }
        const std::string text = "cmd " + text_form(cmd) + " is not supported.";
        logger().debug("%s", text);
        co_await reply(sid, error_message(text));
        co_return;
    } catch (const std::exception& e) {
        if (is_cancellation(e)) throw;  // a cancelled handler sends nothing more
        failure = e.what();
        description = viewer_text(e, runinfo_dir);
    }
    co_await reply(sid, failed_command(cmd, failure, description));
}

void LiveViewSIO::over_cap(sio::Event event) {
    // Needs no task: what ends a viewer's work is never dropped.
    if (event.name == "disconnect_request") {
        if (sio) sio->disconnect(event.sid);
        return;
    }
    if (event.name != "liveview") return;
    Value message;
    try {
        message = parse_json(sio::to_json_text(event.data()));
    } catch (const std::exception&) {
        // Unreadable: a command like any other past the cap.
    }
    const Value cmd = message.is_map() ? message.as_map().get("cmd") : Value();
    if (cmd == Value("stop_tailing")) {
        stop_tailing(event.sid, message);
        return;
    }
    const std::string reason = "Too many commands of this viewer are running (at most " +
                               std::to_string(options_.socketio.max_tasks_per_client) + ").";
    // Queued without waiting; the layer's bound on queued bytes still holds.
    if (sio) sio->emit_text_to(event.sid, "liveview", to_json(failed_command(cmd, reason, reason)));
}

asio::awaitable<void> LiveViewSIO::connect(std::string sid) {
    co_await reply(sid, connected_message());
}

asio::awaitable<void> LiveViewSIO::disconnect_request(std::string sid) {
    if (sio) sio->disconnect(sid);
    co_return;
}

}  // namespace zolto::log::commands::livefeed
