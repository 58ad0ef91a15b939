// Test helper: a handler that keeps what a logger emits, and a guard that
// attaches one to a named logger at a given level for its own lifetime.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "facility/logging/logging.hpp"

namespace facility::logging::testing {

// Keeps each record's message, followed by " | " and the failure's text
// when the record carries one.
class CaptureHandler : public Handler {
public:
    void emit(LogRecord& record) override {
        std::string line = record.getMessage();
        if (record.exc_info) {
            try {
                std::rethrow_exception(record.exc_info);
            } catch (const std::exception& e) {
                line += std::string(" | ") + e.what();
            } catch (...) {
                line += " | unknown failure";
            }
        }
        messages.push_back(std::move(line));
    }
    std::vector<std::string> messages;
};

class LoggerCapture {
public:
    LoggerCapture(const std::string& name, int level) : logger_(getLogger(name)), saved_level_(logger_.level()) {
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

private:
    Logger& logger_;
    int saved_level_;
    std::shared_ptr<CaptureHandler> handler_ = std::make_shared<CaptureHandler>();
};

}  // namespace facility::logging::testing
