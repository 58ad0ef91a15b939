/*
 * Holds the advertised base address in a function-local static, read and replaced only under one
 * mutex, so each call sees a whole value.
 */
#include "molqa/results/settings/settings.hpp"

#include <mutex>

namespace molqa::results::settings {

namespace {
std::mutex mutex;
std::string& value() {
    static std::string url;
    return url;
}
}  // namespace

std::string ADVERTISED_URL() {
    std::lock_guard lock(mutex);
    return value();
}

void set_advertised_url(std::string url) {
    std::lock_guard lock(mutex);
    value() = std::move(url);
}

}  // namespace molqa::results::settings
