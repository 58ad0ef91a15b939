// Robot messages of a section, read from output.xml.
#include <cerrno>
#include <memory>
#include <pugixml.hpp>

#include "zolto/log/commands/common/async.hpp"
#include "zolto/log/commands/common/errors.hpp"
#include "zolto/log/commands/common/logread.hpp"
#include "zolto/log/commands/parser/parsercore/detail.hpp"
#include "zolto/log/commands/parser/parsercore/parsercore.hpp"

namespace zolto::log::commands::parser::parsercore {

namespace {

// Plain XML: pugixml expands no external or DTD entities and reads nothing
// outside the file.
std::shared_ptr<pugi::xml_document> load_xml(const std::string& path) {
    auto doc = std::make_shared<pugi::xml_document>();
    errno = 0;
    pugi::xml_parse_result res = doc->load_file(path.c_str(), pugi::parse_default | pugi::parse_ws_pcdata);
    if (res) return doc;
    if (res.status == pugi::status_file_not_found) throw_file_error(errno ? errno : ENOENT, path);
    if (res.status == pugi::status_io_error) throw_file_error(errno ? errno : EIO, path);
    throw ValueError(path + ": " + res.description() + " at offset " + std::to_string(res.offset));
}

std::string attribute(pugi::xml_node node, const char* name) {
    pugi::xml_attribute a = node.attribute(name);
    if (!a) throw KeyError(name);
    return a.value();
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

}  // namespace

awaitable<Value> LogSection::get_robot_log_content(std::int64_t offset, std::int64_t limit) {
    std::string path = (archive.dir() / "output.xml").string();
    auto load = [path] { return load_xml(path); };
    std::shared_ptr<pugi::xml_document> doc = co_await run_blocking(std::move(load));

    // Messages of keywords directly under a test of a top-level suite; the
    // test and keyword records of nested suites (a run of a directory of
    // test files) reach theirs through the second query.
    static const pugi::xpath_query top_level("suite/test/kw/msg");
    static const pugi::xpath_query any_depth(".//suite/test/kw/msg");
    static const pugi::xpath_query own_tests("test/kw/msg");
    const pugi::xml_node root = doc->document_element();

    List messages;
    auto add = [&messages](pugi::xml_node msg) {
        Value text = element_text(msg);
        std::string timestamp = attribute(msg, "timestamp");
        std::string level = attribute(msg, "level");
        messages.push_back(List{std::move(timestamp), std::move(level), std::move(text)});
    };
    const Value& type = data.at("section_type");
    if (type == Value("testscript")) {
        // A top-level suite's record takes every top-level test's messages;
        // a nested suite's record those of its own tests.
        pugi::xml_node nested;
        if (const Value* sid = data.find("section_id"); sid && sid->is_string()) {
            const std::string& id = sid->as_string();
            nested = root.find_node([&](pugi::xml_node n) {
                return n.parent() != root && std::string_view(n.name()) == "suite" && id == n.attribute("id").value();
            });
        }
        pugi::xpath_node_set found = nested ? own_tests.evaluate_node_set(nested) : top_level.evaluate_node_set(root);
        for (const auto& n : found) add(n.node());
    } else if (type == Value("testcase")) {
        pugi::xpath_node_set found = any_depth.evaluate_node_set(root);
        for (const auto& n : found) {
            pugi::xml_node msg = n.node();
            if (Value(attribute(msg.parent().parent(), "id")) == data.at("section_id")) add(msg);
        }
    } else if (type == Value("testsection")) {
        // A testsection's parent_id is the id of its testcase record; the
        // test element is the one named by that record's section_id.
        const Value& parent_id = data.at("parent_id");
        Value test_id = parent_id;
        BaseResultsParser* parser = archive.results();
        if (parser && parser->parsed() && parent_id.is_string())
            if (auto parent = parser->sections_dict().find(parent_id.as_string()))
                test_id = parent->data.get("section_id");
        pugi::xpath_node_set found = any_depth.evaluate_node_set(root);
        for (const auto& n : found) {
            pugi::xml_node msg = n.node();
            if (!(Value(attribute(msg.parent().parent(), "id")) == test_id)) continue;
            if (Value(attribute(msg.parent(), "name")) == data.at("section_name")) add(msg);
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
