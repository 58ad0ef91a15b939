#include "zolto/log/commands/viewcore/parsememory.hpp"

#include "facility/coro/coro.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <mutex>
#include <cstdio>
#include <iterator>
#include <utility>
#include <vector>

#include "zolto/log/commands/settings/settings.hpp"
#include "zolto/log/commands/viewcore/abandon.hpp"
#include "zolto/log/commands/viewcore/async.hpp"

// jemalloc's control interface where jemalloc is the program's allocator
// (the server links it); null elsewhere, where the loader's own counts and
// glibc's trim stand in.
extern "C" int mallctl(const char* name, void* oldp, size_t* oldlenp, void* newp, size_t newlen)
    __attribute__((weak));

namespace zolto::log::commands::viewcore {

namespace asio = boost::asio;

namespace {

// Growth is taken in steps, so a parse takes the bound's lock a few
// hundred times at most.
constexpr std::int64_t kGrowthStep = std::int64_t{8} << 20;
// A charge whose peak passed this hands free pages back when it ends.
constexpr std::int64_t kBigParse = std::int64_t{64} << 20;

thread_local ParseCharge* current_charge = nullptr;
// Set while the charge's own bookkeeping runs (taking from the bound,
// reclaiming cached entries, the refusal's message): what that allocates
// is neither checked nor refused, so it cannot recurse into the bound.
thread_local bool in_bookkeeping = false;

struct Bookkeeping {
    Bookkeeping() : saved(in_bookkeeping) { in_bookkeeping = true; }
    ~Bookkeeping() { in_bookkeeping = saved; }
    bool saved;
};

// The calling thread's running totals of allocated and freed bytes; null
// without jemalloc.
struct ThreadTotals {
    const std::uint64_t* allocated = nullptr;
    const std::uint64_t* deallocated = nullptr;
};

const ThreadTotals& thread_totals() {
    thread_local const ThreadTotals totals = [] {
        ThreadTotals t;
        if (!mallctl) return t;
        std::uint64_t* a = nullptr;
        std::uint64_t* d = nullptr;
        size_t size = sizeof(a);
        if (mallctl("thread.allocatedp", &a, &size, nullptr, 0) != 0) return t;
        size = sizeof(d);
        if (mallctl("thread.deallocatedp", &d, &size, nullptr, 0) != 0) return t;
        t.allocated = a;
        t.deallocated = d;
        return t;
    }();
    return totals;
}

// Ends run_bounded's work when its charge cannot grow while others hold
// the room: no failure of the parse, so nothing any handler of errors
// takes for one (not a std::exception). `need` is what it was seen to need
// (the refused allocation included); `used` the most it used before the
// refusal, `asked` what it was refused.
struct ParseRoomTaken {
    std::int64_t need;
    std::int64_t used;
    std::int64_t asked;
};

// "300.0 MiB" (powers of 1024, as --max-parse-memory reads them), or
// "224 bytes" below a KiB.
std::string readable_bytes(std::int64_t bytes) {
    if (bytes < 1024) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < std::size(units)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// The readable size with its exact bytes: "300.0 MiB (314572800 bytes)".
std::string sized(std::int64_t bytes) {
    if (bytes < 1024) return readable_bytes(bytes);
    return readable_bytes(bytes) + " (" + std::to_string(bytes) + " bytes)";
}

// Where the operator can give parses more room.
const char* const kRaiseTheBound = "; the server's --max-parse-memory raises the bound";

// A parse that needs more than the whole bound: what it was seen to use
// at most before it was refused (beside the room `holding` its caller held
// meanwhile) and what more it asked for then, so the operator can tell how
// far to raise the bound.
ParseMemoryError over_the_bound(const std::string& what, std::int64_t used, std::int64_t asked, std::int64_t holding,
                                std::int64_t limit) {
    std::string text = what + " takes more memory than the parse memory bound of " + sized(limit) +
                       ": it was seen to use " + sized(used);
    if (holding > 0) text += " beside the " + sized(holding) + " its run holds";
    if (asked > 0) text += " and then asked for " + readable_bytes(asked) + " more";
    return ParseMemoryError(text + kRaiseTheBound);
}

}  // namespace

struct ParseMemory::Held {
    explicit Held(ParseMemory& o) : owner(o) {}
    ~Held() { owner.give_back(bytes.load(), this); }
    ParseMemory& owner;
    std::atomic<std::int64_t> bytes{0};
    // Granted out of turn (set under the bound's lock): in out_of_turn_
    // until given back.
    bool out_of_turn = false;
};

struct ParseMemory::Waiter {
    Waiter(asio::any_io_executor ex, std::int64_t n, Held* h) : timer(ex), bytes(n), held(h) {}
    facility::coro::WakeSignal timer;
    std::int64_t bytes;
    // What the grant fills; alive while the waiter is queued.
    Held* held;
    // Under the bound's lock.
    bool granted = false;
    // At the head, told that the room in use changed: it asks the caches.
    bool poked = false;
    // Asked for with Turn::ahead: queued before those in order.
    bool ahead = false;
    // Room it holds while it waits.
    std::int64_t holding = 0;
};

ParseMemory& ParseMemory::shared() {
    static ParseMemory memory;
    return memory;
}

std::int64_t ParseMemory::limit() const { return std::max<std::int64_t>(settings::MAX_PARSE_MEMORY, 1); }

std::int64_t ParseMemory::used() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::uint64_t ParseMemory::add_reclaimer(Reclaimer reclaimer) {
    std::lock_guard lock(reclaimer_mutex_);
    const std::uint64_t id = next_reclaimer_++;
    reclaimers_.emplace_back(id, std::move(reclaimer));
    return id;
}

void ParseMemory::remove_reclaimer(std::uint64_t id) {
    std::lock_guard lock(reclaimer_mutex_);
    std::erase_if(reclaimers_, [id](const auto& r) { return r.first == id; });
}

std::int64_t ParseMemory::reclaim(std::int64_t wanted) {
    // Asked on the thread of a parse that needs room, the caches free their
    // entries there; those bytes go back to the bound through give_back,
    // and crediting them to that parse's charge as well would let it pass
    // the bound by the caches' size.
    ParseCharge::Excluded aside;
    std::lock_guard lock(reclaimer_mutex_);
    std::int64_t freed = 0;
    for (const auto& [id, reclaimer] : reclaimers_) {
        if (freed >= wanted) break;
        freed += reclaimer(wanted - freed);
    }
    return freed;
}

bool ParseMemory::try_take(std::int64_t bytes) {
    for (int attempt = 0;; ++attempt) {
        std::int64_t short_by = 0;
        Wakes wakes;
        {
            std::lock_guard lock(mutex_);
            if (used_ + bytes <= limit()) {
                used_ += bytes;
                // Room taken past a waiter (a cache keeping an entry, say):
                // the head may now have to ask the caches for it. Nothing
                // fits that did not before, and a charge's growth is not yet
                // in its reservation's bytes, so none is granted out of turn.
                grant_locked(wakes, false);
            } else {
                short_by = used_ + bytes - limit();
            }
        }
        if (short_by == 0) {
            wake(wakes);
            return true;
        }
        if (attempt > 0 || reclaim(short_by) <= 0) return false;
    }
}

void ParseMemory::give_back(std::int64_t bytes) { give_back(bytes, nullptr); }

void ParseMemory::give_back(std::int64_t bytes, const Held* held) {
    const bool listed = held && held->out_of_turn;
    if (bytes == 0 && !listed) return;
    Wakes wakes;
    {
        std::lock_guard lock(mutex_);
        if (listed) std::erase(out_of_turn_, held);
        used_ -= bytes;
        grant_locked(wakes);
    }
    wake(wakes);
}

void ParseMemory::grant_locked(Wakes& wakes, bool out_of_turn) {
    const std::int64_t limit = this->limit();
    auto grant = [&](auto at, bool past) {
        Waiter& w = **at;
        used_ += w.bytes;
        queued_holding_ -= w.holding;
        w.held->bytes = w.bytes;
        if (past) {
            w.held->out_of_turn = true;
            out_of_turn_.push_back(w.held);
        }
        w.granted = true;
        wakes.push_back(*at);
        return waiters_.erase(at);
    };
    auto in_turn_fits = [&](const Waiter& w) {
        // Past the bound only when all the room in use is held by waiters
        // that hold it while they wait: nothing else would ever free it.
        return used_ + w.bytes <= limit || (w.holding > 0 && used_ <= queued_holding_);
    };
    while (!waiters_.empty() && in_turn_fits(*waiters_.front())) grant(waiters_.begin(), false);
    if (out_of_turn && !waiters_.empty()) {
        // The room in use but for what was granted out of turn: what the
        // waiters wait for whatever is granted out of turn. A grant out of
        // turn adds as much to both, so it changes for none of them.
        std::int64_t in_turn = used_;
        for (const Held* h : out_of_turn_) in_turn -= h->bytes.load();
        // The head does not fit now (else granted above): it is passed.
        for (auto at = waiters_.begin(); at != waiters_.end() && used_ <= limit;) {
            if (used_ + (*at)->bytes <= limit) {
                at = grant(at, true);
                continue;
            }
            // It would fit but for grants out of turn: none more until it
            // has been granted, so it waits only for those running.
            if (in_turn + (*at)->bytes <= limit) break;
            ++at;
        }
    }
    if (!waiters_.empty() && !waiters_.front()->poked) {
        waiters_.front()->poked = true;
        wakes.push_back(waiters_.front());
    }
}

void ParseMemory::wake(Wakes& waiters) {
    // The waker (a worker giving back a freed run's room) keeps no hold on
    // the waiter, whose loop may end as soon as it is woken.
    detail::wake_on_their_loops(waiters);
}

asio::awaitable<std::shared_ptr<ParseMemory::Held>> ParseMemory::take(std::int64_t bytes, const std::string& what,
                                                                     Turn turn, std::int64_t holding) {
    holding = std::max<std::int64_t>(holding, 0);
    if (bytes + holding > limit()) {
        std::string text = what + " needs at least " + sized(bytes + holding);
        if (holding > 0) text += ", " + sized(holding) + " of it held by its run already";
        throw ParseMemoryError(text + ", over the parse memory bound of " + sized(limit()) + kRaiseTheBound);
    }
    // A cancelled request (its client gone) waits for nothing, whether or
    // not its coroutine throws at its next wait by itself.
    const asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
    facility::coro::throw_if_cancelled(state);
    // Filled by the grant; gives the room back should this coroutine end
    // between its grant and its resumption.
    auto held = std::make_shared<Held>(*this);
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes, held.get());
    // What holds room goes first: its end gives room back.
    waiter->ahead = turn == Turn::ahead || holding > 0;
    waiter->holding = holding;
    {
        Wakes wakes;
        bool granted = false;
        {
            std::lock_guard lock(mutex_);
            waiter->timer.rearm();
            auto place = waiters_.end();
            if (waiter->ahead)
                place = std::find_if(waiters_.begin(), waiters_.end(), [](const auto& w) { return !w->ahead; });
            waiters_.insert(place, waiter);
            queued_holding_ += holding;
            // First in line: it asks the caches at once.
            waiter->poked = waiters_.front() == waiter;
            grant_locked(wakes);
            granted = waiter->granted;
        }
        wake(wakes);
        if (granted) co_return held;
    }
    // A waiter whose coroutine ends before its turn leaves the queue; the
    // ones behind it may fit now, or be granted out of turn. Granted
    // meanwhile, `held` gives the room back.
    struct Leave {
        ParseMemory& self;
        std::shared_ptr<Waiter> waiter;
        bool done = false;
        ~Leave() {
            if (done) return;
            Wakes wakes;
            {
                std::lock_guard lock(self.mutex_);
                if (waiter->granted) return;
                std::erase(self.waiters_, waiter);
                self.queued_holding_ -= waiter->holding;
                self.grant_locked(wakes);
            }
            wake(wakes);
        }
    } leave{*this, waiter};
    for (;;) {
        // Out of the queue (Leave), the room given back if it was granted meanwhile.
        facility::coro::throw_if_cancelled(state);
        std::int64_t short_by = 0;
        {
            std::lock_guard lock(mutex_);
            if (waiter->granted) break;
            // The one place a waiter asks the caches, on its loop: room held
            // only by what they keep (some let go of their entries on the
            // loop alone) would otherwise never come back to it.
            if (waiter->poked && waiters_.front() == waiter) short_by = used_ + bytes - limit();
            waiter->poked = false;
        }
        // What the caches give back is granted through give_back.
        if (short_by > 0 && reclaim(short_by) > 0) continue;
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    leave.done = true;
    co_return held;
}

std::int64_t parse_memory_estimate(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return 0;
    return parse_memory_estimate(size);
}

std::int64_t parse_memory_estimate(std::uintmax_t text_bytes) {
    return static_cast<std::int64_t>(std::min<std::uintmax_t>(text_bytes, std::uintmax_t{1} << 50)) * 2;
}

// ---------------------------------------------------------------- reservation

asio::awaitable<ParseReservation> ParseReservation::make(std::int64_t bytes, std::string what, Turn turn,
                                                         std::int64_t holding) {
    ParseMemory& memory = ParseMemory::shared();
    bytes = std::max<std::int64_t>(bytes, 0);
    auto held = co_await memory.take(bytes, what, turn, holding);
    co_return ParseReservation(std::move(held));
}

ParseReservation::~ParseReservation() = default;

std::int64_t ParseReservation::bytes() const { return held_ ? held_->bytes.load() : 0; }

// ---------------------------------------------------------------- charge

ParseCharge::ParseCharge(std::string what) {
    if (current_charge) return;
    start(std::make_shared<ParseMemory::Held>(ParseMemory::shared()), std::move(what));
}

ParseCharge::ParseCharge(const ParseReservation& reservation, std::string what) {
    if (current_charge) return;
    start(reservation.held_ ? reservation.held_ : std::make_shared<ParseMemory::Held>(ParseMemory::shared()),
          std::move(what));
}

void ParseCharge::start(std::shared_ptr<ParseMemory::Held> held, std::string what) {
    active_ = true;
    held_ = std::move(held);
    what_ = std::move(what);
    const ThreadTotals& totals = thread_totals();
    if (totals.allocated) {
        base_allocated_ = *totals.allocated;
        base_deallocated_ = *totals.deallocated;
    }
    saved_ = current_charge;
    current_charge = this;
}

ParseCharge::~ParseCharge() {
    if (!active_) return;
    current_charge = saved_;
    const bool big = peak_ >= kBigParse;
    held_.reset();
    // Not once the program is stopping: what the parse built is left to
    // the exit, and the exit waits for the workers.
    if (big && !leaving_frees_to_exit()) release_free_memory();
}

std::int64_t ParseCharge::measure() const {
    const ThreadTotals& totals = thread_totals();
    if (!totals.allocated) return counted_;
    const auto in = static_cast<std::int64_t>(*totals.allocated - base_allocated_);
    const auto out = static_cast<std::int64_t>(*totals.deallocated - base_deallocated_);
    return std::max<std::int64_t>(in - out, 0);
}

bool ParseCharge::grow_to(std::int64_t use, std::int64_t asked) {
    const std::int64_t before = peak_;
    peak_ = std::max(peak_, use);
    const std::int64_t held = held_->bytes.load();
    if (use <= held) return true;
    const std::int64_t step = std::max(use - held, kGrowthStep);
    if (ParseMemory::shared().try_take(step)) {
        held_->bytes += step;
        return true;
    }
    // The last step may be all that is left.
    if (step > use - held && ParseMemory::shared().try_take(use - held)) {
        held_->bytes += use - held;
        return true;
    }
    failed_ = true;
    refused_used_ = std::max(before, use - asked);
    refused_asked_ = asked;
    return false;
}

bool ParseCharge::allow(std::int64_t bytes) {
    ParseCharge* c = current_charge;
    if (!c || in_bookkeeping) return true;
    const std::int64_t use = c->measure() + bytes;
    if (use <= c->held_->bytes.load(std::memory_order_relaxed)) {
        if (use > c->peak_) c->peak_ = use;
        return true;
    }
    // Not refused for good: once the work unwinds and frees, it may
    // allocate again (clean-up must not fail), while failed() stays.
    Bookkeeping guard;
    return c->grow_to(use, bytes);
}

void ParseCharge::counted(std::int64_t bytes) {
    if (ParseCharge* c = current_charge) {
        c->counted_ += bytes;
        c->peak_ = std::max(c->peak_, c->measure());
    }
}

void ParseCharge::check() {
    if (failed() || !allow(0)) fail();
}

void ParseCharge::rethrow_refusal() {
    if (failed()) fail();
    throw;
}

bool ParseCharge::failed() { return current_charge && current_charge->failed_; }

std::int64_t ParseCharge::peak() { return current_charge ? current_charge->peak_ : 0; }

std::int64_t ParseCharge::in_use() { return current_charge ? current_charge->measure() : 0; }

void ParseCharge::take_over(std::int64_t bytes) {
    Bookkeeping guard;
    ParseMemory& memory = ParseMemory::shared();
    std::int64_t moved = 0;
    if (ParseCharge* c = current_charge) {
        // The held bytes change owner, so the room in use stays as it is.
        std::int64_t held = c->held_->bytes.load();
        do {
            moved = std::min(held, bytes);
        } while (!c->held_->bytes.compare_exchange_weak(held, held - moved));
        // What it built is no longer the charge's: it may build as much again.
        if (thread_totals().allocated) c->base_allocated_ += static_cast<std::uint64_t>(bytes);
    }
    if (moved < bytes) {
        std::lock_guard lock(memory.mutex_);
        memory.used_ += bytes - moved;
    }
}

std::shared_ptr<ParseMemory::Held> ParseCharge::hand_over(std::int64_t bytes) {
    auto out = std::make_shared<ParseMemory::Held>(ParseMemory::shared());
    bytes = std::max<std::int64_t>(bytes, 0);
    take_over(bytes);
    out->bytes = bytes;
    return out;
}

namespace {

// A text and the room it holds; the text goes first, then its room.
struct BoundedText {
    std::shared_ptr<ParseMemory::Held> held;
    std::string text;
    ~BoundedText() {
        // Freed by whichever thread lets go last, maybe under a parse's
        // charge: the room comes back through `held`, not as that parse's.
        ParseCharge::Excluded aside;
        std::string().swap(text);
    }
};

}  // namespace

std::shared_ptr<const std::string> bounded_text(std::string text) {
    // Whoever lets go of it last, a big text is freed on the worker pool.
    auto off_the_loop = [](BoundedText* bounded) {
        const auto bytes = static_cast<std::int64_t>(bounded->text.capacity());
        let_go(std::shared_ptr<const void>(bounded), bytes);
    };
    std::shared_ptr<BoundedText> holder(new BoundedText, off_the_loop);
    holder->text = std::move(text);
    holder->held = ParseCharge::hand_over(static_cast<std::int64_t>(holder->text.capacity()));
    return std::shared_ptr<const std::string>(holder, &holder->text);
}

// ---------------------------------------------------------------- owned room

std::int64_t OwnedRoom::bytes() const { return held_ ? held_->bytes.load() : 0; }

const std::shared_ptr<ParseMemory::Held>& OwnedRoom::handle() {
    if (!held_) held_ = std::make_shared<ParseMemory::Held>(ParseMemory::shared());
    return held_;
}

void OwnedRoom::settle(std::int64_t bytes) {
    bytes = std::max<std::int64_t>(bytes, 0);
    const std::int64_t old = this->bytes();
    if (bytes < old) {
        shrink(held_, old - bytes);
    } else if (bytes > old) {
        ParseCharge::take_over(bytes - old);
        handle()->bytes += bytes - old;
    }
}

void OwnedRoom::shrink(const std::shared_ptr<ParseMemory::Held>& room, std::int64_t bytes) {
    if (!room || bytes <= 0) return;
    std::int64_t held = room->bytes.load();
    std::int64_t out = 0;
    do {
        out = std::min(held, bytes);
    } while (!room->bytes.compare_exchange_weak(held, held - out));
    room->owner.give_back(out);
}

void OwnedRoom::give_back() {
    // Another holder of the handle (work shrinking it) keeps it alive: the
    // bytes go back now all the same.
    if (held_) shrink(held_, held_->bytes.load());
    held_.reset();
}

namespace {
// Past this, a free is worth a trip to the worker pool.
constexpr std::int64_t kBigFree = std::int64_t{4} << 20;
}  // namespace

namespace {
// A big result on its way to the worker pool to be freed: once the program
// is stopping it is left to the exit instead, also when the pool's
// shutdown drops its job unrun (destroyed on the thread that shuts the
// pool down, which would otherwise free it piece by piece there).
struct Freed {
    explicit Freed(std::shared_ptr<const void> o) : owned(std::move(o)) {}
    Freed(Freed&&) noexcept = default;
    Freed& operator=(Freed&&) = delete;
    ~Freed() {
        if (owned && leaving_frees_to_exit()) leave_to_exit(std::move(owned));
    }
    std::shared_ptr<const void> owned;
};
}  // namespace

void let_go(std::shared_ptr<const void> owned, std::int64_t bytes, std::function<void()> then) {
    if (bytes >= kBigFree && leaving_frees_to_exit()) {
        leave_to_exit(std::move(owned));
        if (then) then();
        return;
    }
    if (bytes < kBigFree || work_abandoned()) {
        owned.reset();
        if (then) then();
        return;
    }
    auto job = [freed = Freed(std::move(owned)), then = std::move(then)]() mutable {
        // Not credited to whatever charge runs next on this thread.
        ParseCharge::Excluded aside;
        const bool leaving = leaving_frees_to_exit();
        if (leaving)
            leave_to_exit(std::move(freed.owned));
        else
            freed.owned.reset();
        if (then) then();
        if (!leaving) release_free_memory();
    };
    asio::post(worker_pool(), std::move(job));
}

void ParseCharge::fail() {
    Bookkeeping guard;
    ParseMemory& memory = ParseMemory::shared();
    const ParseCharge* c = current_charge;
    const std::string what = c ? c->what_ : std::string("The parse");
    // The most it was seen to need, the refused allocation included.
    // What it used before its refusal, and what more it asked for then; a
    // charge never refused (failed by hand) was seen to use its peak.
    const std::int64_t used = c ? (c->failed_ ? c->refused_used_ : c->peak_) : 0;
    const std::int64_t asked = c && c->failed_ ? c->refused_asked_ : 0;
    if (c && c->peak_ > memory.limit()) throw over_the_bound(what, used, asked, 0, memory.limit());
    if (c && c->retry_) throw ParseRoomTaken{c->peak_, used, asked};
    throw ParseMemoryError(what + " takes more memory than the parse memory bound of " + std::to_string(memory.limit()) +
                     " bytes leaves (" + std::to_string(memory.used()) + " bytes in use by parses)");
}

ParseCharge::Excluded::Excluded() : charge_(current_charge) {
    if (!charge_) return;
    // With no charge current, allow() and counted() leave it alone.
    current_charge = nullptr;
    const ThreadTotals& totals = thread_totals();
    if (totals.allocated) {
        allocated_ = *totals.allocated;
        deallocated_ = *totals.deallocated;
    }
}

ParseCharge::Excluded::~Excluded() {
    if (!charge_) return;
    // The thread's totals moved by what was done meanwhile: the charge's
    // starting points move with them, so its measure stays where it was.
    const ThreadTotals& totals = thread_totals();
    if (totals.allocated) {
        charge_->base_allocated_ += *totals.allocated - allocated_;
        charge_->base_deallocated_ += *totals.deallocated - deallocated_;
    }
    current_charge = charge_;
}

// ---------------------------------------------------------------- bounded run

asio::awaitable<void> run_bounded(std::int64_t estimate, std::string what, std::function<void()> work, Turn turn,
                                  std::int64_t holding) {
    ParseMemory& memory = ParseMemory::shared();
    std::int64_t ask = std::max<std::int64_t>(estimate, 0);
    for (;;) {
        std::int64_t need = 0, used = 0, asked = 0;
        {
            ParseReservation reservation = co_await ParseReservation::make(ask, what, turn, holding);
            // The reservation is kept alive by the charge on the worker too.
            auto attempt = [held = reservation.held_, &what, &work] {
                ParseCharge charge(ParseReservation(held), what);
                charge.retry_ = true;
                try {
                    work();
                } catch (const Abandoned&) {
                    throw;
                } catch (...) {
                    // A refused allocation ends the work (std::bad_alloc
                    // from the program's operator new, the XML loader's
                    // refusal, or whatever the work made of them).
                    if (ParseCharge::failed()) ParseCharge::fail();
                    throw;
                }
                // What the work built after a refusal it swallowed is not
                // the parse it was asked for.
                if (ParseCharge::failed()) ParseCharge::fail();
            };
            // The place on the pool is taken once the room is granted, so
            // work holding a place never waits for room.
            const WorkSize size = ask >= kBigParseWork ? WorkSize::big : WorkSize::small;
            try {
                co_await run_blocking(std::move(attempt), size);
                co_return;
            } catch (const ParseRoomTaken& taken) {
                need = taken.need;
                used = taken.used;
                asked = taken.asked;
            }
        }
        // The attempt has unwound and its room is back: in line again for
        // what it was seen to need. With the whole bound its own (the bound
        // lowered meanwhile), a retry cannot help.
        const std::int64_t limit = memory.limit();
        if (ask + holding >= limit) throw over_the_bound(what, used, asked, holding, limit);
        ask = std::min(limit - holding, std::max({need, ask * 2, std::int64_t{1}}));
    }
}

void release_free_memory() {
    if (mallctl) {
        // MALLCTL_ARENAS_ALL: every arena; then this thread's cache.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
        return;
    }
    // One at a time: under a sanitizer, which leaves the C library's
    // allocator unused until then, two first trims at once raced in its
    // start-up and one walked an arena list not yet linked.
    static std::mutex trimming;
    std::lock_guard lock(trimming);
    ::malloc_trim(0);
}

}  // namespace zolto::log::commands::viewcore
