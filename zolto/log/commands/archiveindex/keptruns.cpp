#include "zolto/log/commands/archiveindex/keptruns.hpp"

#include <utility>

#include "zolto/log/commands/viewcore/parsememory.hpp"

namespace zolto::log::commands::archiveindex {

using viewcore::ParseMemory;

KeptRuns::KeptRuns(std::size_t limit, Release release) : limit_(limit), release_(std::move(release)) {
    auto reclaim = [this](std::int64_t wanted) { return this->reclaim(wanted); };
    reclaimer_ = ParseMemory::shared().add_reclaimer(std::move(reclaim));
}

KeptRuns::~KeptRuns() {
    ParseMemory::shared().remove_reclaimer(reclaimer_);
    // The archives go with their owner; their documents' room goes back
    // here, their texts' with the texts.
    ParseMemory::shared().give_back(total_);
}

void KeptRuns::keep(std::size_t position,
                    const std::shared_ptr<const parser::parsercore::BaseResultsParser>& parser,
                    const std::shared_ptr<const std::string>& text, bool in_use) {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    if (!parser) {
        forget(position);
        return;
    }
    Run run;
    run.position = position;
    // Out of the list while the bound is asked for room: a reclaim meanwhile
    // lets go of the others only.
    if (auto it = runs_.find(position); it != runs_.end()) {
        run = std::move(*it->second);
        recent_.erase(it->second);
        runs_.erase(it);
        total_ -= run.bytes;
        texts_ -= run.text_bytes;
    }
    // Owner-compared: a parser made later at the same address is another
    // one. A walk of a big document takes a while: once per parse and
    // decoding, not once per page.
    const bool measured = !run.measured.owner_before(parser) && !parser.owner_before(run.measured) &&
                          run.decoded == parser->fully_decoded();
    if (!measured) {
        run.measured = parser;
        run.decoded = parser->fully_decoded();
        run.document_bytes = static_cast<std::int64_t>(parser->approximate_bytes());
    }
    ParseMemory& memory = ParseMemory::shared();
    const std::int64_t held = run.bytes;
    const std::int64_t document = run.document_bytes;
    const std::int64_t text_bytes = text ? static_cast<std::int64_t>(text->capacity()) : 0;
    const std::int64_t share = memory.limit() / 2;
    bool fits = document + text_bytes <= share;
    if (fits) {
        while (!recent_.empty() && total_ + texts_ + document + text_bytes > share) release_oldest();
        if (document > held) fits = memory.try_take(document - held);
    }
    if (!fits) {
        memory.give_back(held);
        if (!in_use) release_(position);
        return;
    }
    if (document < held) memory.give_back(held - document);
    run.bytes = document;
    run.text_bytes = text_bytes;
    run.text = text;
    runs_[position] = recent_.insert(recent_.end(), std::move(run));
    total_ += document;
    texts_ += text_bytes;
    while (runs_.size() > limit_) release_oldest();
}

void KeptRuns::forget(std::size_t position) {
    auto it = runs_.find(position);
    if (it == runs_.end()) return;
    const std::int64_t bytes = it->second->bytes;
    texts_ -= it->second->text_bytes;
    recent_.erase(it->second);
    runs_.erase(it);
    total_ -= bytes;
    ParseMemory::shared().give_back(bytes);
}

std::int64_t KeptRuns::release_oldest() {
    Run run = std::move(recent_.front());
    recent_.pop_front();
    runs_.erase(run.position);
    total_ -= run.bytes;
    texts_ -= run.text_bytes;
    // Let go of before its room is handed on.
    release_(run.position);
    ParseMemory::shared().give_back(run.bytes);
    return run.bytes + (run.text.expired() ? run.text_bytes : 0);
}

std::int64_t KeptRuns::reclaim(std::int64_t wanted) {
    if (owner_.load(std::memory_order_relaxed) != std::this_thread::get_id()) return 0;
    std::int64_t freed = 0;
    while (!recent_.empty() && freed < wanted) freed += release_oldest();
    return freed;
}

}  // namespace zolto::log::commands::archiveindex
