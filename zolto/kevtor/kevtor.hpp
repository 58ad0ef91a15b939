// Stand-in for the framework's job runner zolto.kevtor: only what the task
// log's child merge reaches, `runtime.reporter.client.update_logfile_data`.
//
// The module counts as loaded once a caller has called `load()`, which
// registers it with the process facility under "zolto.kevtor"; the logging
// half only tests for it there and reads the module object, it never loads
// it. The types are header-only, so readers need not link this library.
// Threading: fill `runtime` before other threads or children read it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace zolto::kevtor {

inline constexpr const char* MODULE_NAME = "zolto.kevtor";

// The job runner's client of the run's reporter.
class ReportClient {
public:
    virtual ~ReportClient() = default;
    // Told where a merged child task log now lies in its parent's file.
    virtual void update_logfile_data(const std::string& logfile, const std::string& parent_logfile,
                                     std::int64_t parent_logfile_size) = 0;
};

struct Reporter {
    std::shared_ptr<ReportClient> client;
};

struct Runtime {
    std::shared_ptr<Reporter> reporter;
};

// The module object the process facility holds for "zolto.kevtor".
struct Module {
    std::shared_ptr<Runtime> runtime;
};

// Loads the module (once; later calls return the same object): a runtime
// with a reporter that has no client until the caller sets one.
std::shared_ptr<Module> load();

}  // namespace zolto::kevtor
