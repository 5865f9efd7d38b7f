// Captures the diagnostic log's lines (at every level) while in scope.
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "common/log.hpp"

namespace vorn::test {

// Copying is refused because two objects sharing one sink would each remove it and each restore
// the saved level.
class LogCapture {
public:
    // The level is read before it is lowered to trace, so the destructor can restore it. The ring
    // buffer keeps only the newest 256 lines. The "%v" pattern stores each message without a
    // timestamp or level prefix.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)), level_(log().level()) {
        sink_->set_pattern("%v");
        log().sinks().push_back(sink_);
        log().set_level(spdlog::level::trace);
    }
    ~LogCapture() {
        auto& sinks = log().sinks();
        // The sink is removed by pointer identity, so other sinks, including those of other live
        // captures, stay attached.
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
        log().set_level(level_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<std::string> lines() const { return sink_->last_formatted(); }
    bool contains(const std::string& line) const {
        const auto all = lines();
        // Calling rfind at position 0 only matches at the start of a line, so contains is a prefix
        // test. Mentions, below, matches anywhere in a line.
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.rfind(line, 0) == 0; });
    }
    bool mentions(const std::string& text) const {
        const auto all = lines();
        return std::any_of(all.begin(), all.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; });
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
    spdlog::level::level_enum level_;
};

}  // namespace vorn::test
