// Robot messages of a section, read from output.xml.
#include <cerrno>
#include <memory>
#include <mutex>
#include <pugixml.hpp>

#include "zolto/log/commands/viewcore/async.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/logread.hpp"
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
using viewcore::throw_file_error;

namespace {

[[noreturn]] void throw_parse_error(const std::string& where, const pugi::xml_parse_result& res) {
    throw ValueError(where + ": " + res.description() + " at offset " + std::to_string(res.offset));
}

std::optional<std::string> attribute(pugi::xml_node node, const char* name) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) return std::nullopt;
    return std::string(a.value());
}

// The element's character data before its first child element; null when
// it has none.
Value element_text(pugi::xml_node node) {
    std::string text;
    bool any = false;
    for (pugi::xml_node c = node.first_child(); c; c = c.next_sibling()) {
        if (c.type() != pugi::node_pcdata && c.type() != pugi::node_cdata) break;
        text += c.value();
        any = true;
    }
    return any ? Value(std::move(text)) : Value();
}

// pugixml expands no external or DTD entities and reads nothing outside
// its input.
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_ws_pcdata;

RobotOutput messages_of(const pugi::xml_document& doc) {
    // Tests of nested suites too (a run of a directory of test files): their
    // records select their messages like those of top-level suites.
    static const pugi::xpath_query query(".//suite/test/kw/msg");
    static const pugi::xpath_query nested(".//suite/suite");
    RobotOutput out;
    pugi::xml_node root = doc.document_element();
    if (!root) return out;
    for (const auto& found : query.evaluate_node_set(root)) {
        pugi::xml_node msg = found.node();
        pugi::xml_node suite = msg.parent().parent().parent();
        out.messages.push_back(RobotMessage{attribute(msg.parent().parent(), "id"), attribute(msg.parent(), "name"),
                                            attribute(msg, "timestamp"), attribute(msg, "level"), element_text(msg),
                                            attribute(suite, "id"), suite.parent() == root});
    }
    for (const auto& found : nested.evaluate_node_set(root))
        if (auto id = attribute(found.node(), "id")) out.nested_suites.insert(std::move(*id));
    return out;
}

const std::string& required(const std::optional<std::string>& v, const char* name) {
    if (!v) throw KeyError(name);
    return *v;
}

}  // namespace

RobotOutput parse_robot_output(std::string_view xml) {
    pugi::xml_document doc;
    pugi::xml_parse_result res = doc.load_buffer(xml.data(), xml.size(), kParseOptions);
    if (!res) throw_parse_error("output.xml", res);
    return messages_of(doc);
}

RobotOutput load_robot_output(const std::string& path) {
    pugi::xml_document doc;
    errno = 0;
    pugi::xml_parse_result res = doc.load_file(path.c_str(), kParseOptions);
    if (!res) {
        if (res.status == pugi::status_file_not_found) throw_file_error(errno ? errno : ENOENT, path);
        if (res.status == pugi::status_io_error) throw_file_error(errno ? errno : EIO, path);
        throw_parse_error(path, res);
    }
    return messages_of(doc);
}

// ---------------------------------------------------------------- archive cache

struct RunArchive::RobotCache {
    // Held by the worker that parses: a concurrent first read waits for that
    // parse instead of holding a second copy of the file's tree.
    std::mutex mutex;
    std::shared_ptr<const RobotOutput> output;
    // The archive's content_version() the output was read under.
    std::uint64_t version = 0;
};

awaitable<std::shared_ptr<const RobotOutput>> RunArchive::robot_output() {
    if (!robot_cache_) robot_cache_ = std::make_shared<RobotCache>();
    {
        // Not waited for on the loop: while a worker reads, the read below waits there.
        std::unique_lock lock(robot_cache_->mutex, std::try_to_lock);
        if (lock && robot_cache_->output && robot_cache_->version == content_version()) co_return robot_cache_->output;
    }
    // The file as the archive holds it now (a replaced zip extracted again).
    co_await extract_archive();
    auto load = [cache = robot_cache_, version = content_version(), path = (dir() / "output.xml").string()] {
        std::lock_guard lock(cache->mutex);
        if (!cache->output || cache->version != version) {
            cache->output = std::make_shared<const RobotOutput>(load_robot_output(path));
            cache->version = version;
        }
        return cache->output;
    };
    co_return co_await run_blocking(std::move(load));
}

// ---------------------------------------------------------------- section

awaitable<Value> LogSection::get_robot_log_content(std::int64_t offset, std::int64_t limit) {
    std::shared_ptr<const RobotOutput> output = co_await archive().robot_output();

    List messages;
    auto add = [&messages](const RobotMessage& msg) {
        messages.push_back(List{required(msg.timestamp, "timestamp"), required(msg.level, "level"), msg.text});
    };
    const Value& type = data.at("section_type");
    if (type == Value("testscript")) {
        // A top-level suite's record takes every top-level test's messages;
        // a nested suite's record those of its own tests.
        const Value* sid = data.find("section_id");
        std::optional<std::string_view> nested;
        if (sid && sid->is_string() && output->nested_suites.contains(sid->as_string())) nested = sid->as_string();
        for (const auto& msg : output->messages)
            if (nested ? !msg.top_level && msg.suite_id == *nested : msg.top_level) add(msg);
    } else if (type == Value("testcase")) {
        const Value& section_id = data.at("section_id");
        for (const auto& msg : output->messages)
            if (Value(required(msg.test_id, "id")) == section_id) add(msg);
    } else if (type == Value("testsection")) {
        // Matched to its test through what the building parser resolved
        // (the enclosing testcase record's section_id), else its parent_id.
        const Value& test_id = robot_test_id ? *robot_test_id : data.at("parent_id");
        const Value& name = data.at("section_name");
        for (const auto& msg : output->messages) {
            if (!(Value(required(msg.test_id, "id")) == test_id)) continue;
            if (Value(required(msg.kw_name, "name")) == name) add(msg);
        }
    }

    const auto n = static_cast<std::int64_t>(messages.size());
    std::optional<std::int64_t> stop;
    if (limit != -1) {
        std::int64_t end = saturating_add(offset, limit);
        stop = end >= n ? n : end;
    }
    auto [b, e] = slice_bounds(messages.size(), offset, stop);
    List page(std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(b)),
              std::make_move_iterator(messages.begin() + static_cast<std::ptrdiff_t>(e)));
    co_return log_page(n, std::move(page));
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
