#include "zolto/log/commands/settings/settings.hpp"

namespace zolto::log::commands::settings {

std::string CACHED_RESULT_FILE = "cached_results.json";
std::string ZOLTO_HEALTH_FILE = "zolto_health.json";
std::int64_t MAX_EXTRACTED_SIZE = std::int64_t{16} << 30;

}  // namespace zolto::log::commands::settings
