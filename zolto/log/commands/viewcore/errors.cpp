/*
 * Builds the messages of the viewer's exception types and turns a caught failure into text for a
 * reply: FileError formats the errno, its strerror text and the path, throw_file_error picks the
 * subclass from the errno, and error_description drops the source location a Boost system error
 * appends.
 */
#include "zolto/log/commands/viewcore/errors.hpp"

#include <boost/system/system_error.hpp>

#include <cerrno>
#include <cstring>

namespace zolto::log::commands::viewcore {

KeyError::KeyError(std::string_view key) : Error("missing key '" + std::string(key) + "'"), key_(key) {}

namespace {

std::string file_error_message(int error_number, std::string_view path) {
    // For example, error number 13 and path "x" give "[Errno 13] <strerror(13)>: 'x'".
    return "[Errno " + std::to_string(error_number) + "] " + std::strerror(error_number) + ": '" + std::string(path) + "'";
}

}  // namespace

FileError::FileError(int error_number, std::string path)
    : Error(file_error_message(error_number, path)), errno_(error_number), path_(std::move(path)) {}

// Only the shown name changes; the error number and the stored path_ stay as they are.
std::string FileError::message_naming(std::string_view shown) const { return file_error_message(errno_, shown); }

FileNotFoundError::FileNotFoundError(std::string path) : FileError(ENOENT, std::move(path)) {}

void throw_file_error(int error_number, const std::string& path) {
    if (error_number == ENOENT) throw FileNotFoundError(path);
    throw FileError(error_number, path);
}

std::string error_description(const std::exception& e) {
    const auto* se = dynamic_cast<const boost::system::system_error*>(&e);
    if (!se) return e.what();
    // The text is "[prefix: ]" followed by the code's own what(), which ends
    // in "[category:value at file:line in function ...]".
    const std::string text = se->what();
    const std::string code_text = se->code().what();
    std::string prefix;
    // The size check keeps compare within the text. When the code's text is not its suffix, the
    // prefix stays empty and only the code's message is returned.
    if (text.size() >= code_text.size() && text.compare(text.size() - code_text.size(), code_text.size(), code_text) == 0)
        prefix = text.substr(0, text.size() - code_text.size());
    return prefix + se->code().message();
}

std::string error_description(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return error_description(e);
    } catch (...) {
        return "unknown failure";
    }
}

}  // namespace zolto::log::commands::viewcore
