// Robot messages of a section, read from output.xml.
#include <algorithm>
#include <list>
#include <memory>
#include <mutex>
#include <pugixml.hpp>
#include <unordered_map>

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
#include "zolto/log/commands/viewcore/parsememory.hpp"
#include "zolto/log/commands/parser/xmltools/xmltools.hpp"
#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/parser/parsercore/detail.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"
#include "zolto/log/commands/parser/parsercore/robotoutput.hpp"

namespace zolto::log::commands::parser::parsercore {

using viewcore::KeyError;
using viewcore::List;
using viewcore::Value;
using viewcore::ValueError;
using viewcore::log_page;
using viewcore::run_blocking;
using viewcore::saturating_add;
using viewcore::slice_bounds;

namespace {

// Builds an output, storing each distinct string once.
class Interner {
public:
    explicit Interner(RobotOutput& out) : out_(out) {}
    std::uint32_t operator()(std::string_view s) {
        auto [it, added] = index_.try_emplace(std::string(s), static_cast<std::uint32_t>(out_.strings.size()));
        if (added) {
            if (out_.strings.size() >= RobotMessage::kNone) throw ValueError("output.xml: too many distinct strings");
            out_.strings.emplace_back(s);
        }
        return it->second;
    }
    std::uint32_t attribute(pugi::xml_node node, const char* name) {
        pugi::xml_attribute a = node.attribute(name);
        return a ? (*this)(a.value()) : RobotMessage::kNone;
    }
    // The element's character data before its first child element; kNone
    // when it has none.
    std::uint32_t text(pugi::xml_node node) {
        std::string text;
        bool any = false;
        for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
            if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) break;
            text += c.value();
            any = true;
        }
        return any ? (*this)(text) : RobotMessage::kNone;
    }

private:
    RobotOutput& out_;
    std::unordered_map<std::string, std::uint32_t> index_;
};

RobotOutput messages_of(const pugi::xml_document& doc) {
    // Tests of nested suites too (a run of a directory of test files): their
    // records select their messages like those of top-level suites.
    static const pugi::xpath_query query(".//suite/test/kw/msg");
    static const pugi::xpath_query nested(".//suite/suite");
    RobotOutput out;
    pugi::xml_node root = doc.document_element();
    if (!root) return out;
    Interner intern(out);
    for (const auto& found : query.evaluate_node_set(root)) {
        pugi::xml_node msg = found.node();
        pugi::xml_node suite = msg.parent().parent().parent();
        RobotMessage m;
        m.test_id = intern.attribute(msg.parent().parent(), "id");
        m.kw_name = intern.attribute(msg.parent(), "name");
        m.timestamp = intern.attribute(msg, "timestamp");
        m.level = intern.attribute(msg, "level");
        m.text = intern.text(msg);
        m.suite_id = intern.attribute(suite, "id");
        m.top_level = suite.parent() == root;
        out.messages.push_back(m);
    }
    for (const auto& found : nested.evaluate_node_set(root))
        if (const char* id = found.node().attribute("id").as_string(nullptr)) out.nested_suites.insert(id);
    return out;
}

const std::string& required(const std::string* v, const char* name) {
    if (!v) throw KeyError(name);
    return *v;
}

}  // namespace

RobotOutput parse_robot_output(std::string_view xml) {
    auto doc = xmltools::load_string(xml, settings::MAX_XML_SIZE);
    return messages_of(doc->pugi_document());
}

RobotOutput load_robot_output(const std::string& path) {
    auto doc = xmltools::load_file(path, settings::MAX_XML_SIZE);
    return messages_of(doc->pugi_document());
}

std::int64_t RobotOutput::bytes() const {
    // The vectors, the strings' heap blocks (short ones live inside) and
    // the set's nodes: what the cache keeps.
    std::int64_t total = static_cast<std::int64_t>(messages.capacity() * sizeof(RobotMessage) +
                                                   strings.capacity() * sizeof(std::string));
    for (const std::string& s : strings)
        if (s.capacity() > 15) total += static_cast<std::int64_t>(s.capacity()) + 1;
    for (const std::string& id : nested_suites) total += static_cast<std::int64_t>(64 + id.size());
    return total;
}

// ---------------------------------------------------------------- archive cache

namespace {

// What the caches derived from parses keep, every archive's together:
// at most settings::DERIVED_CACHE_MEMORY bytes, least recently used going
// first, and every kept byte taken from the shared parse memory bound,
// which asks them back when a parse needs room. One lock, held briefly;
// entries are freed outside it.
class DerivedCaches {
public:
    static DerivedCaches& shared() {
        static DerivedCaches* caches = [] {
            auto* c = new DerivedCaches;  // lives as long as the process: caches may end at exit
            auto reclaim = [c](std::int64_t wanted) { return c->release(wanted); };
            viewcore::ParseMemory::shared().add_reclaimer(std::move(reclaim));
            return c;
        }();
        return *caches;
    }

    // The output kept for `owner` under `version`, now the most recently used.
    std::shared_ptr<const RobotOutput> find(const void* owner, std::uint64_t version) {
        std::lock_guard lock(mutex_);
        auto it = index_.find(owner);
        if (it == index_.end() || it->second->version != version) return nullptr;
        lru_.splice(lru_.begin(), lru_, it->second);
        return it->second->output;
    }

    // Keeps `output` for `owner` when it fits the bound, after the least
    // recently used entries make room; replaces what `owner` kept before.
    void keep(const void* owner, std::uint64_t version, std::shared_ptr<const RobotOutput> output) {
        const std::int64_t bytes = output->bytes();
        forget(owner);
        std::vector<Entry> gone;
        {
            std::lock_guard lock(mutex_);
            const std::int64_t bound = settings::DERIVED_CACHE_MEMORY;
            if (bytes > bound) return;
            while (!lru_.empty() && total_ + bytes > bound) gone.push_back(pop_oldest());
        }
        give_back(gone);
        if (!viewcore::ParseMemory::shared().try_take(bytes)) return;
        std::lock_guard lock(mutex_);
        lru_.push_front(Entry{owner, version, std::move(output), bytes});
        index_[owner] = lru_.begin();
        total_ += bytes;
    }

    void forget(const void* owner) {
        std::vector<Entry> gone;
        {
            std::lock_guard lock(mutex_);
            auto it = index_.find(owner);
            if (it == index_.end()) return;
            total_ -= it->second->bytes;
            gone.push_back(std::move(*it->second));
            lru_.erase(it->second);
            index_.erase(it);
        }
        give_back(gone);
    }

    // Lets go of the least recently used entries until `wanted` bytes
    // went back; returns what did.
    std::int64_t release(std::int64_t wanted) {
        std::vector<Entry> gone;
        std::int64_t freed = 0;
        {
            std::lock_guard lock(mutex_);
            while (!lru_.empty() && freed < wanted) {
                gone.push_back(pop_oldest());
                freed += gone.back().bytes;
            }
        }
        give_back(gone);
        return freed;
    }

private:
    struct Entry {
        const void* owner;
        std::uint64_t version;
        std::shared_ptr<const RobotOutput> output;
        std::int64_t bytes;
    };

    Entry pop_oldest() {
        Entry e = std::move(lru_.back());
        lru_.pop_back();
        index_.erase(e.owner);
        total_ -= e.bytes;
        return e;
    }

    static void give_back(std::vector<Entry>& gone) {
        std::int64_t bytes = 0;
        for (const Entry& e : gone) bytes += e.bytes;
        gone.clear();  // outputs freed before their room is handed on
        viewcore::ParseMemory::shared().give_back(bytes);
    }

    std::mutex mutex_;
    std::list<Entry> lru_;  // most recently used first
    std::unordered_map<const void*, std::list<Entry>::iterator> index_;
    std::int64_t total_ = 0;
};

}  // namespace

struct RunArchive::RobotCache {
    ~RobotCache() { DerivedCaches::shared().forget(this); }
    // Held by the worker that parses: a concurrent first read waits for that
    // parse instead of holding a second copy of the file's tree.
    std::mutex mutex;
};

awaitable<std::shared_ptr<const RobotOutput>> RunArchive::robot_output() {
    if (!robot_cache_) robot_cache_ = std::make_shared<RobotCache>();
    if (auto kept = DerivedCaches::shared().find(robot_cache_.get(), content_version())) co_return kept;
    // The file as the archive holds it now (a replaced zip extracted again).
    co_await extract_archive();
    const std::string path = (dir() / "output.xml").string();
    // Read under the shared bound, as every parse.
    std::shared_ptr<const RobotOutput> output;
    auto load = [cache = robot_cache_, version = content_version(), &path, &output] {
        std::lock_guard lock(cache->mutex);
        // Another read may have kept it meanwhile.
        if (auto kept = DerivedCaches::shared().find(cache.get(), version)) {
            output = std::move(kept);
            return;
        }
        auto read = std::make_shared<const RobotOutput>(load_robot_output(path));
        {
            // Kept beyond the read, its bytes taken by the cache; what the
            // cache lets go of meanwhile was never this read's.
            viewcore::ParseCharge::Excluded aside;
            DerivedCaches::shared().keep(cache.get(), version, read);
        }
        output = std::move(read);
    };
    co_await viewcore::run_bounded(viewcore::parse_memory_estimate(path), path, std::move(load));
    co_return output;
}

// ---------------------------------------------------------------- section

awaitable<Value> LogSection::get_robot_log_content(std::int64_t offset, std::int64_t limit) {
    std::shared_ptr<const RobotOutput> output = co_await archive().robot_output();

    // What the selection compares, read from the record here; the pass over
    // every message runs on a worker, since a run may hold millions.
    const Value type = data.at("section_type");
    struct Selection {
        enum { none, script, nested_script, test, keyword } kind = none;
        std::string suite;
        Value test_id;
        Value name;
    } sel;
    if (type == Value("testscript")) {
        // A top-level suite's record takes every top-level test's messages;
        // a nested suite's record those of its own tests.
        const Value* sid = data.find("section_id");
        sel.kind = Selection::script;
        if (sid && sid->is_string() && output->nested_suites.contains(sid->as_string())) {
            sel.kind = Selection::nested_script;
            sel.suite = sid->as_string();
        }
    } else if (type == Value("testcase")) {
        sel.kind = Selection::test;
        sel.test_id = data.at("section_id");
    } else if (type == Value("testsection")) {
        // Matched to its test through what the building parser resolved
        // (the enclosing testcase record's section_id), else its parent_id.
        sel.kind = Selection::keyword;
        sel.test_id = robot_test_id ? *robot_test_id : data.at("parent_id");
        sel.name = data.at("section_name");
    }

    auto select = [output = std::move(output), sel = std::move(sel), offset, limit] {
        const RobotOutput& out = *output;
        std::vector<const RobotMessage*> chosen;
        auto add = [&chosen, &out](const RobotMessage& msg) {
            required(out.at(msg.timestamp), "timestamp");
            required(out.at(msg.level), "level");
            chosen.push_back(&msg);
        };
        // A record's value matches a string only when it is that very text.
        auto same = [](const std::string& s, const Value& v) { return v.is_string() && v.as_string() == s; };
        for (const auto& msg : output->messages) {
            switch (sel.kind) {
                case Selection::script:
                    if (msg.top_level) add(msg);
                    break;
                case Selection::nested_script:
                    if (!msg.top_level && out.at(msg.suite_id) && *out.at(msg.suite_id) == sel.suite) add(msg);
                    break;
                case Selection::test:
                    if (same(required(out.at(msg.test_id), "id"), sel.test_id)) add(msg);
                    break;
                case Selection::keyword:
                    if (!same(required(out.at(msg.test_id), "id"), sel.test_id)) break;
                    if (same(required(out.at(msg.kw_name), "name"), sel.name)) add(msg);
                    break;
                case Selection::none: break;
            }
        }
        const auto n = static_cast<std::int64_t>(chosen.size());
        std::optional<std::int64_t> stop;
        if (limit != -1) {
            std::int64_t end = saturating_add(offset, limit);
            stop = end >= n ? n : end;
        }
        auto [b, e] = slice_bounds(chosen.size(), offset, stop);
        List page;
        for (size_t i = b; i < e; ++i)
            page.push_back(List{*out.at(chosen[i]->timestamp), *out.at(chosen[i]->level), out.text(*chosen[i])});
        return log_page(n, std::move(page));
    };
    co_return co_await run_blocking(std::move(select));
}

awaitable<std::vector<std::string>> LogSection::robot_lines() {
    Value page = co_await get_robot_log_content(0, -1);
    std::vector<std::string> lines;
    for (const Value& msg : page.at("file_content").as_list()) {
        // A message without text counts as one empty line.
        const Value& text = msg.as_list().back();
        std::string_view t = text.is_string() ? std::string_view(text.as_string()) : std::string_view();
        for (;;) {
            size_t nl = t.find('\n');
            lines.emplace_back(t.substr(0, nl));
            if (nl == std::string_view::npos) break;
            t.remove_prefix(nl + 1);
        }
    }
    co_return lines;
}

}  // namespace zolto::log::commands::parser::parsercore
