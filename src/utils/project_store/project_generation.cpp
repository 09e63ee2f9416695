#include "utils/project_store/project_generation.h"

#include <fmt/format.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <random>
#include <vector>

namespace project_store {
namespace {

std::atomic<std::uint64_t> g_project{0};
std::atomic<std::uint64_t> g_gcode_result{0};
std::atomic<std::uint64_t> g_revision{0};
std::atomic<std::uint64_t> g_meta_revision{0};

// Tells this run's projects from an earlier run's, whose counters started alike.
const std::string& run_tag() {
  static const std::string tag = [] {
    std::random_device rd;
    return fmt::format("{:08x}{:08x}", rd(), rd());
  }();
  return tag;
}

struct Listeners {
  std::mutex m;
  std::vector<std::function<void()>> fns;
};
Listeners& listeners() {
  static Listeners l;
  return l;
}

void notify() {
  std::vector<std::function<void()>> fns;
  {
    std::lock_guard lock(listeners().m);
    fns = listeners().fns;
  }
  for (const auto& fn : fns) fn();
}

}  // namespace

std::string project_identity() { return run_tag() + "-" + std::to_string(project_generation()); }
std::uint64_t project_revision() { return g_revision.load(std::memory_order_acquire); }

void project_revised(bool meta) {
  const std::uint64_t now = g_revision.fetch_add(1, std::memory_order_acq_rel) + 1;
  if (meta) g_meta_revision.store(now, std::memory_order_release);
}

std::string page_token() { return project_identity() + "." + std::to_string(project_revision()); }

std::optional<PageToken> parse_page_token(std::string_view text) {
  const size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 >= text.size()) return std::nullopt;
  PageToken t;
  const char* end = text.data() + text.size();
  auto [p, ec] = std::from_chars(text.data() + dot + 1, end, t.revision);
  if (ec != std::errc() || p != end) return std::nullopt;
  t.identity = std::string(text.substr(0, dot));
  return t;
}

bool shows_open_project(std::string_view token) {
  auto t = parse_page_token(token);
  return t && t->identity == project_identity();
}

bool saw_current_meta(std::string_view token) {
  auto t = parse_page_token(token);
  return t && t->identity == project_identity() && t->revision >= g_meta_revision.load(std::memory_order_acquire);
}

std::uint64_t project_generation() { return g_project.load(std::memory_order_acquire); }
std::uint64_t gcode_result_generation() { return g_gcode_result.load(std::memory_order_acquire); }

void open_project_replaced() {
  g_project.fetch_add(1, std::memory_order_acq_rel);
  g_gcode_result.fetch_add(1, std::memory_order_acq_rel);  // the new project's result is its own
  notify();
}

void gcode_result_replaced() {
  g_gcode_result.fetch_add(1, std::memory_order_acq_rel);
  notify();
}

void on_gcode_result_replaced(std::function<void()> listener) {
  std::lock_guard lock(listeners().m);
  listeners().fns.push_back(std::move(listener));
}

}  // namespace project_store
