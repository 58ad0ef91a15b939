// A run's document read into memory, for tests that look at what the
// server would send: its text, the first `size` bytes of its file, or its
// run written whole. Blocking; any thread.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "zolto/log/commands/archive/archive.hpp"
#include "zolto/log/commands/viewcore/errors.hpp"
#include "zolto/log/commands/viewcore/json.hpp"

namespace zolto::test {

inline std::string document_bytes(const log::commands::archive::Document& document) {
    if (document.text) return *document.text;
    if (document.run) return log::commands::viewcore::to_json(std::as_const(*document.run).results());
    if (!document.file) return {};
    std::string text(static_cast<std::size_t>(document.size), '\0');
    std::size_t at = 0;
    while (at < text.size()) {
        const ssize_t n = ::pread(document.file->fd(), text.data() + at, text.size() - at, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) log::commands::viewcore::throw_file_error(errno, document.file->path());
        if (n == 0) break;
        at += static_cast<std::size_t>(n);
    }
    text.resize(at);
    return text;
}

}  // namespace zolto::test
