// Test support: a logging handler that keeps what a logger emits, and a
// guard that attaches one to a named logger at a given level for its own
// lifetime. The handler is called under the logging facility's handler
// lock; read what it kept once the logging under test is done.
#pragma once

#include <algorithm>
#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "facility/logging/logging.hpp"

namespace tests::support {

class CaptureHandler : public facility::logging::Handler {
public:
    struct Record {
        int level;
        std::string logger;
        std::string message;
        bool has_exception;
    };

    void emit(facility::logging::LogRecord& record) override {
        std::string message = record.getMessage();
        // messages: the text, followed by " | " and the failure's text
        // when the record carries one.
        std::string line = message;
        if (record.exc_info) {
            try {
                std::rethrow_exception(record.exc_info);
            } catch (const std::exception& e) {
                line += std::string(" | ") + e.what();
            } catch (...) {
                line += " | unknown failure";
            }
        }
        records.push_back({record.levelno, record.name, std::move(message), record.exc_info != nullptr});
        messages.push_back(std::move(line));
    }
    // Whether a record's message is exactly `message`.
    bool has(const std::string& message) const {
        return std::any_of(records.begin(), records.end(), [&](const Record& r) { return r.message == message; });
    }
    void clear() {
        records.clear();
        messages.clear();
    }

    std::vector<Record> records;
    std::vector<std::string> messages;
};

class LoggerCapture {
public:
    LoggerCapture(const std::string& name, int level)
        : logger_(facility::logging::getLogger(name)), saved_level_(logger_.level()) {
        logger_.setLevel(level);
        logger_.addHandler(handler_);
    }
    ~LoggerCapture() {
        logger_.removeHandler(handler_);
        logger_.setLevel(saved_level_);
    }
    LoggerCapture(const LoggerCapture&) = delete;
    LoggerCapture& operator=(const LoggerCapture&) = delete;

    std::vector<std::string>& messages() { return handler_->messages; }
    CaptureHandler& handler() { return *handler_; }

private:
    facility::logging::Logger& logger_;
    int saved_level_;
    std::shared_ptr<CaptureHandler> handler_ = std::make_shared<CaptureHandler>();
};

}  // namespace tests::support
