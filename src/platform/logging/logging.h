#pragma once
// Logging: one line per record, "date time,ms - logger - LEVEL - message", to standard error
// and appended to LOG_FILE. Standard output never carries log lines (it holds the start-up
// protocol).
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace applog {

// The application's shared logger.
inline constexpr const char* ROOT_LOGGER = "server.root";

// Applies the configuration's logging set-up: level LOG_LEVEL (a level name in capitals,
// else std::invalid_argument), console and file outputs. A log file that cannot be opened
// leaves standard error alone as output; that is said once, as a warning.
void configure(const std::string& level, const std::string& file);

// The named logger, sharing the outputs and root level (created on first use; before
// configure() it writes to standard error only).
std::shared_ptr<spdlog::logger> get(const std::string& name = ROOT_LOGGER);

// Python-style level names: DEBUG, INFO, WARNING, ERROR, CRITICAL.
const char* level_name(spdlog::level::level_enum lvl);

}  // namespace applog
