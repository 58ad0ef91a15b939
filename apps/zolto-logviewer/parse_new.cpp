// The server's operator new: every allocation of work running under a
// parse memory charge (viewcore/parsememory.hpp) is checked against the
// shared bound, so building a parse's records cannot pass it unnoticed; a
// refused one throws std::bad_alloc, which the charged work turns into the
// reason. Without a charge on the thread it is plain malloc. The other
// forms (arrays, nothrow) come here through the standard library's own.
#include <cstdlib>
#include <new>

#include "zolto/log/commands/viewcore/parsememory.hpp"

void* operator new(std::size_t size) {
    if (!zolto::log::commands::viewcore::ParseCharge::allow(static_cast<std::int64_t>(size))) throw std::bad_alloc();
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
