/*
 * Defines the compiled defaults of the archive side's file names, bounds and paths; two are
 * computed at static initialisation: the parse memory bound from physical memory and the user
 * directory from the user database.
 */
#include "zolto/log/commands/settings/settings.hpp"

#include <pwd.h>
#include <unistd.h>

namespace zolto::log::commands::settings {

namespace {
// Physical pages times page size, over four; if sysconf reports either as unknown (zero or -1), it
// falls back to 1 GiB. Example: 4,194,304 pages of 4096 bytes is 16 GiB, giving 4 GiB.
std::int64_t quarter_of_physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page_size = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page_size <= 0) return std::int64_t{1} << 30;
    return static_cast<std::int64_t>(pages) * page_size / 4;
}
}  // namespace

std::string CACHED_RESULT_FILE = "cached_results.json";
std::string ZOLTO_HEALTH_FILE = "zolto_health.json";
// Shifts give binary units: 16 << 30 is 16 GiB, 256 << 20 is 256 MiB.
std::int64_t MAX_EXTRACTED_SIZE = std::int64_t{16} << 30;
std::int64_t MAX_ZIP_MEMBERS = 200000;
std::int64_t EXTRACTED_BUDGET = std::int64_t{32} << 30;
std::int64_t DOCUMENT_FILES_BUDGET = std::int64_t{8} << 30;
std::int64_t MAX_XML_SIZE = std::int64_t{1} << 30;
std::int64_t MAX_PARSE_MEMORY = quarter_of_physical_memory();
std::int64_t DERIVED_CACHE_MEMORY = std::int64_t{256} << 20;
std::string RESULTS_DETAILS_NAMESPACE = "http://www.veska.com/ResultsDetails";
std::int64_t MAX_PAGE_BYTES = std::int64_t{256} << 20;
std::int64_t OPEN_FILE_CACHE = 32;
std::int64_t LEFT_WORK_GRACE_MS = 5000;

namespace {
// The home directory from the user database (the environment is not read).
std::filesystem::path home_directory() {
    const passwd* pw = ::getpwuid(::getuid());
    // With no user database entry or no directory in it, this falls back to the root, making the
    // user directory /.zolto.
    return pw && pw->pw_dir ? std::filesystem::path(pw->pw_dir) : std::filesystem::path("/");
}
}  // namespace

std::filesystem::path VENV_PATH = "/opt/zolto";
std::filesystem::path USER_ARCHIVES_DIRECTORY = home_directory() / ".zolto";

}  // namespace zolto::log::commands::settings
