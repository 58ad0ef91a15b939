// The one exception family of the viewing half. Parsers, the archive and
// the server throw these; the server maps the kind to its answer.
//
//   Error            generic failure with a message ("Section 7 doesn't have a logfile.")
//   ├ KeyError       a required key is missing; key() names it
//   ├ TypeError      a value of the wrong kind, or a call's arguments are wrong
//   ├ ValueError     a value of the right kind that cannot be used (bad JSON, bad number)
//   └ FileError      a file operation failed; carries errno and the path
//     └ FileNotFoundError   ENOENT
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

namespace zolto::log::commands {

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

class FileError : public Error {
public:
    // Message "[Errno N] <strerror>: '<path>'".
    FileError(int error_number, std::string path);
    int error_number() const { return errno_; }
    const std::string& path() const { return path_; }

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

}  // namespace zolto::log::commands
