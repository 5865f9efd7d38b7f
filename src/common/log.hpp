// The process's diagnostic log: spdlog to stderr. The level comes from the
// environment variable VORN_LOG (trace, debug, info, warn, error, critical, off);
// logging is off unless it is set. Never pass secrets (tokens, keys, passwords).
#pragma once

#include <spdlog/spdlog.h>

#include <memory>

namespace vorn {

spdlog::logger& log();

}  // namespace vorn

#define VORN_TRACE(...) ::vorn::log().trace(__VA_ARGS__)
#define VORN_DEBUG(...) ::vorn::log().debug(__VA_ARGS__)
#define VORN_INFO(...) ::vorn::log().info(__VA_ARGS__)
#define VORN_WARN(...) ::vorn::log().warn(__VA_ARGS__)
#define VORN_ERROR(...) ::vorn::log().error(__VA_ARGS__)
