#include "zolto/log/commands/viewcore/errors.hpp"

#include <cerrno>
#include <cstring>

namespace zolto::log::commands::viewcore {

KeyError::KeyError(std::string_view key) : Error("missing key '" + std::string(key) + "'"), key_(key) {}

FileError::FileError(int error_number, std::string path)
    : Error("[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" + path + "'"),
      errno_(error_number),
      path_(std::move(path)) {}

FileNotFoundError::FileNotFoundError(std::string path) : FileError(ENOENT, std::move(path)) {}

void throw_file_error(int error_number, const std::string& path) {
    if (error_number == ENOENT) throw FileNotFoundError(path);
    throw FileError(error_number, path);
}

}  // namespace zolto::log::commands::viewcore
