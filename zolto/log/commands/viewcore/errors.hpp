// The one exception family of the viewing half. Parsers, the archive, the
// index and the server throw these; the viewer's base server maps the kind
// to its HTTP status in one table (error_status there).
//
//   Error            generic failure with a message ("Section 7 doesn't have a logfile.")
//   ├ KeyError       a required key is missing; key() names it
//   ├ TypeError      a value of the wrong kind, or a call's arguments are wrong
//   ├ ValueError     a value of the right kind that cannot be used (bad JSON,
//   │                bad number, a negative offset, a window that cannot be read)
//   ├ NotFoundError  what a caller asked for by name (a result, a section,
//   │                an execution) does not exist
//   ├ ParseError     no results parser accepted a run archive; detail()
//   │                says why each one tried failed
//   ├ UnavailableError  the server lacks what the work needs for now (no
//   │                working directory can be made in its temporary-files
//   │                folder): no fault of the request, which may be served later
//   └ FileError      a file operation failed; carries errno and the path
//     └ FileNotFoundError   ENOENT
//
// Definitions in errors.cpp; thread-safe as any exception type.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace zolto::log::commands::viewcore {

class Error : public std::runtime_error {
public:
    explicit Error(const std::string& message) : std::runtime_error(message) {}
};

class KeyError : public Error {
public:
    explicit KeyError(std::string_view key);
    const std::string& key() const { return key_; }

private:
    std::string key_;
};

class TypeError : public Error {
public:
    using Error::Error;
};

class ValueError : public Error {
public:
    using Error::Error;
};

class NotFoundError : public Error {
public:
    using Error::Error;
};

class ParseError : public Error {
public:
    using Error::Error;
    // `detail`: why each parser tried failed, or that none was; kept out of
    // the message, which answers name and which keeps its one form.
    ParseError(const std::string& message, std::string detail) : Error(message), detail_(std::move(detail)) {}
    const std::string& detail() const { return detail_; }

private:
    std::string detail_;
};

class UnavailableError : public Error {
public:
    using Error::Error;
};

class FileError : public Error {
public:
    // Message "[Errno N] <strerror>: '<path>'".
    FileError(int error_number, std::string path);
    int error_number() const { return errno_; }
    const std::string& path() const { return path_; }
    // The same message naming the file as `shown` (a shorter name of it
    // for readers that must not see where it lies).
    std::string message_naming(std::string_view shown) const;

private:
    int errno_;
    std::string path_;
};

class FileNotFoundError : public FileError {
public:
    explicit FileNotFoundError(std::string path);
};

// Throws FileNotFoundError for ENOENT, FileError otherwise.
[[noreturn]] void throw_file_error(int error_number, const std::string& path);

// A failure's message alone, for replies that people read: a Boost system
// error's text also names the library source file and line that raised it,
// which is left out; any other failure's text is kept as it is.
std::string error_description(const std::exception& e);
// The same for a failure held as a pointer ("unknown failure" for one that
// is no std::exception).
std::string error_description(std::exception_ptr failure);

}  // namespace zolto::log::commands::viewcore
