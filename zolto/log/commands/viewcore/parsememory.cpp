#include "zolto/log/commands/viewcore/parsememory.hpp"

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <utility>
#include <vector>

#include "zolto/log/commands/settings/settings.hpp"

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

}  // namespace

struct ParseMemory::Held {
    explicit Held(ParseMemory& o) : owner(o) {}
    ~Held() { owner.give_back(bytes.load()); }
    ParseMemory& owner;
    std::atomic<std::int64_t> bytes{0};
};

struct ParseMemory::Waiter {
    explicit Waiter(asio::any_io_executor ex, std::int64_t n) : timer(ex), bytes(n) {}
    asio::steady_timer timer;
    std::int64_t bytes;
    bool granted = false;  // under the bound's lock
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

void ParseMemory::set_reclaimer(Reclaimer reclaimer) {
    std::lock_guard lock(reclaimer_mutex_);
    reclaimer_ = std::move(reclaimer);
}

std::int64_t ParseMemory::reclaim(std::int64_t wanted) {
    std::lock_guard lock(reclaimer_mutex_);
    return reclaimer_ ? reclaimer_(wanted) : 0;
}

bool ParseMemory::try_take(std::int64_t bytes) {
    for (int attempt = 0;; ++attempt) {
        std::int64_t short_by = 0;
        {
            std::lock_guard lock(mutex_);
            if (used_ + bytes <= limit()) {
                used_ += bytes;
                return true;
            }
            short_by = used_ + bytes - limit();
        }
        if (attempt > 0 || reclaim(short_by) <= 0) return false;
    }
}

void ParseMemory::give_back(std::int64_t bytes) {
    if (bytes == 0) return;
    std::vector<std::shared_ptr<Waiter>> granted;
    {
        std::lock_guard lock(mutex_);
        used_ -= bytes;
        while (!waiters_.empty() && used_ + waiters_.front()->bytes <= limit()) {
            used_ += waiters_.front()->bytes;
            waiters_.front()->granted = true;
            granted.push_back(std::move(waiters_.front()));
            waiters_.pop_front();
        }
    }
    // A timer is touched only on its own loop.
    for (auto& w : granted) {
        auto wake = [w] { w->timer.cancel(); };
        asio::post(w->timer.get_executor(), std::move(wake));
    }
}

asio::awaitable<void> ParseMemory::take(std::int64_t bytes, const std::string& what) {
    if (bytes > limit())
        throw ParseMemoryError(what + " needs at least " + std::to_string(bytes) + " bytes, over the parse memory bound of " +
                         std::to_string(limit()) + " bytes");
    for (int attempt = 0;; ++attempt) {
        std::int64_t short_by = 0;
        {
            std::lock_guard lock(mutex_);
            if (waiters_.empty() && used_ + bytes <= limit()) {
                used_ += bytes;
                co_return;
            }
            short_by = used_ + bytes - limit();
        }
        if (attempt > 0 || reclaim(short_by) <= 0) break;
    }
    auto waiter = std::make_shared<Waiter>(co_await asio::this_coro::executor, bytes);
    {
        std::lock_guard lock(mutex_);
        if (waiters_.empty() && used_ + bytes <= limit()) {
            used_ += bytes;
            co_return;
        }
        waiter->timer.expires_at(asio::steady_timer::time_point::max());
        waiters_.push_back(waiter);
    }
    // A waiter whose coroutine ends before its turn leaves the queue, and
    // gives back what it was granted meanwhile.
    struct Leave {
        ParseMemory& self;
        std::shared_ptr<Waiter> waiter;
        bool done = false;
        ~Leave() {
            if (done) return;
            bool granted = false;
            {
                std::lock_guard lock(self.mutex_);
                granted = waiter->granted;
                if (!granted) std::erase(self.waiters_, waiter);
            }
            if (granted) self.give_back(waiter->bytes);
        }
    } leave{*this, waiter};
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (waiter->granted) break;
        }
        boost::system::error_code ec;
        co_await waiter->timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    leave.done = true;
}

std::int64_t parse_memory_estimate(const std::filesystem::path& path) {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(path, ec);
    if (ec) return 0;
    return static_cast<std::int64_t>(std::min<std::uintmax_t>(size, std::uintmax_t{1} << 50)) * 2;
}

// ---------------------------------------------------------------- reservation

asio::awaitable<ParseReservation> ParseReservation::make(std::int64_t bytes, std::string what) {
    ParseMemory& memory = ParseMemory::shared();
    bytes = std::max<std::int64_t>(bytes, 0);
    co_await memory.take(bytes, what);
    auto held = std::make_shared<ParseMemory::Held>(memory);
    held->bytes = bytes;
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
    if (big) release_free_memory();
}

std::int64_t ParseCharge::measure() const {
    const ThreadTotals& totals = thread_totals();
    if (!totals.allocated) return counted_;
    const auto in = static_cast<std::int64_t>(*totals.allocated - base_allocated_);
    const auto out = static_cast<std::int64_t>(*totals.deallocated - base_deallocated_);
    return std::max<std::int64_t>(in - out, 0);
}

bool ParseCharge::grow_to(std::int64_t use) {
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
    return c->grow_to(use);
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

void ParseCharge::fail() {
    Bookkeeping guard;
    ParseMemory& memory = ParseMemory::shared();
    const std::string what = current_charge ? current_charge->what_ : std::string("The parse");
    throw ParseMemoryError(what + " takes more memory than the parse memory bound of " + std::to_string(memory.limit()) +
                     " bytes leaves (" + std::to_string(memory.used()) + " bytes in use by parses)");
}

void release_free_memory() {
    if (mallctl) {
        // MALLCTL_ARENAS_ALL: every arena; then this thread's cache.
        mallctl("arena.4096.purge", nullptr, nullptr, nullptr, 0);
        mallctl("thread.tcache.flush", nullptr, nullptr, nullptr, 0);
        return;
    }
    ::malloc_trim(0);
}

}  // namespace zolto::log::commands::viewcore
