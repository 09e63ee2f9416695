/*
 * Keeps a process-wide registry of named spdlog loggers that share one list of outputs, one root
 * level and one line format. A mutex guards the registry; configure() rebuilds the outputs and
 * pushes them into every registered logger, while get() creates a logger on first use from the
 * current state. Loggers fetched before configure() therefore pick up its settings later, without
 * being fetched again.
 */
#include "platform/logging/logging.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <map>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "platform/config/config.h"

namespace applog {

namespace {

class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view n = level_name(msg.level);
    dest.append(n.data(), n.data() + n.size());
  }
  // Copying a pattern formatter clones its custom flags, as happens when one formatter is given to
  // several sinks.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

struct State {
  std::mutex mu;
  std::vector<spdlog::sink_ptr> sinks;
  spdlog::level::level_enum root_level = spdlog::level::info;
  std::map<std::string, std::shared_ptr<spdlog::logger>> loggers;
};

// A function-local static is built on first use, so logging also works during the initialisation
// of other static objects.
State& state() {
  static State s;
  return s;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern and looks up %* at
  // that moment.
  f->add_flag<LevelFlag>('*');
  f->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  return f;
}

// Call with the state's mutex held. The sinks are assigned before the formatter because
// set_formatter hands it to the sinks the logger has at that time.
void apply(spdlog::logger& lg, State& s) {
  lg.sinks() = s.sinks;
  lg.set_formatter(make_formatter());
  // This one logger stays at warning whatever root level is configured.
  lg.set_level(lg.name() == config::DXF_LOGGER_NAME ? spdlog::level::warn : s.root_level);
}

// Matching is exact, so "debug" throws. NOTSET becomes trace, which lets every record through.
spdlog::level::level_enum parse_level(const std::string& name) {
  static const std::map<std::string, spdlog::level::level_enum> names = {
      {"DEBUG", spdlog::level::debug},     {"INFO", spdlog::level::info},   {"WARNING", spdlog::level::warn},
      {"WARN", spdlog::level::warn},       {"ERROR", spdlog::level::err},   {"CRITICAL", spdlog::level::critical},
      {"FATAL", spdlog::level::critical},  {"NOTSET", spdlog::level::trace},
  };
  auto it = names.find(name);
  if (it == names.end()) throw std::invalid_argument("Unknown level: '" + name + "'");
  return it->second;
}

}  // namespace

const char* level_name(spdlog::level::level_enum lvl) {
  switch (lvl) {
    case spdlog::level::trace:
    case spdlog::level::debug: return "DEBUG";
    case spdlog::level::info: return "INFO";
    case spdlog::level::warn: return "WARNING";
    case spdlog::level::err: return "ERROR";
    case spdlog::level::critical: return "CRITICAL";
    default: return "NOTSET";
  }
}

void configure(const std::string& level, const std::string& file) {
  // Parsed before anything is touched, so an unknown level leaves the current set-up as it was.
  auto lvl = parse_level(level);
  State& s = state();
  std::string file_error;
  {
    std::lock_guard lock(s.mu);
    s.root_level = lvl;
    s.sinks.clear();
    s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
    try {
      // An empty path takes the same route as a failed open and ends in the warning below.
      if (file.empty()) throw spdlog::spdlog_ex("empty log file path");
      s.sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file, false));
    } catch (const std::exception& e) {
      file_error = e.what();
    }
    for (auto& [name, lg] : s.loggers) apply(*lg, s);
  }
  // Done after the lock is released, because get() takes the same non-recursive mutex.
  if (!file_error.empty())
    get()->warn("Log file {} cannot be opened ({}); logging to standard error only", file, file_error);
}

std::shared_ptr<spdlog::logger> get(const std::string& name) {
  State& s = state();
  std::lock_guard lock(s.mu);
  auto it = s.loggers.find(name);
  if (it != s.loggers.end()) return it->second;
  if (s.sinks.empty()) s.sinks.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  auto lg = std::make_shared<spdlog::logger>(name);
  apply(*lg, s);
  // Trace is the lowest level, so each record is flushed as it is written.
  lg->flush_on(spdlog::level::trace);
  s.loggers[name] = lg;
  return lg;
}

}  // namespace applog
