/*
 * Builds one process-wide spdlog logger that writes to stderr, on first use. Its level is read
 * once from VORN_LOG, so later changes to the variable have no effect.
 */
#include "common/log.hpp"

#include <spdlog/sinks/stdout_sinks.h>

#include <cstdlib>
#include <string>

namespace vorn {

namespace {
std::shared_ptr<spdlog::logger> make_logger() {
    auto logger = std::make_shared<spdlog::logger>("vorn_voice", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    logger->set_pattern("[%Y-%m-%dT%H:%M:%S.%e] [%n] [%l] %v");
    spdlog::level::level_enum level = spdlog::level::off;
    if (const char* env = std::getenv("VORN_LOG"); env && *env) {
        std::string v(env);
        if (v == "warning") v = "warn";
        level = spdlog::level::from_str(v);  // unknown names give "off"
    }
    logger->set_level(level);
    // Messages at warn or above are flushed at once rather than left in the sink's buffer.
    logger->flush_on(spdlog::level::warn);
    return logger;
}
}  // namespace

spdlog::logger& log() {
    // A function-local static is created once, with initialization that is safe across threads,
    // and is kept until exit.
    static const std::shared_ptr<spdlog::logger> logger = make_logger();
    return *logger;
}

}  // namespace vorn
