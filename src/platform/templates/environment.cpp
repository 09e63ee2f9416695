/*
 * Finds, compiles, caches and renders templates. A name becomes a path under the options' folder,
 * the file's text goes through detail::parse, and the shared compiled result is kept by name.
 * get_template wraps that result in a light Template holding a raw pointer to the environment's
 * Impl, and the detail functions take the same pointer to reach globals, filters and further
 * templates. The mutex covers the cache and the auto_reload switch in load and set_auto_reload.
 */
#include "platform/templates/environment.h"

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <unordered_map>

#include "platform/templates/ast.h"

namespace templates {

namespace fs = std::filesystem;

// The base class is initialized first, so name is still whole when the text is built and is moved
// into name_ only afterwards. A line of 0 or less is left out of the text.
TemplateError::TemplateError(std::string name, int line, const std::string& message)
    : std::runtime_error(name + (line > 0 ? ", line " + std::to_string(line) : std::string()) + ": " + message),
      name_(std::move(name)),
      line_(line),
      message_(message) {}

struct Environment::Impl {
  Options options;
  std::unordered_map<std::string, Value> globals;
  std::unordered_map<std::string, Filter> filters;
  // Starts at 1, so it differs from the 0 that a fresh filter node holds as its remembered
  // version.
  std::atomic<uint64_t> filters_version{1};  // changes with every set_filter
  struct Entry {
    std::shared_ptr<const Template::Compiled> compiled;
    fs::file_time_type mtime;
  };
  std::mutex mutex;
  std::unordered_map<std::string, Entry> cache;

  bool autoescape_for(std::string_view name) const {
    if (options.autoescape) return options.autoescape(name);
    // The match is case-sensitive and on the end of the name: "page.html" gives true,
    // from_string's default "<template>" gives false.
    for (std::string_view ext : {".j2", ".html", ".htm", ".xml"})
      if (name.size() >= ext.size() && name.substr(name.size() - ext.size()) == ext) return true;
    return false;
  }

  // The file of a template name; ".." and separators other than "/" never leave the folder.
  fs::path path_of(const std::string& name) const {
    // Empty and "." segments are dropped, so "/a//b" maps to folder/a/b. An empty name maps to the
    // folder itself, which load turns down because it is not a regular file.
    fs::path p = options.folder;
    size_t pos = 0;
    while (pos <= name.size()) {
      size_t slash = name.find('/', pos);
      std::string segment = name.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
      if (segment == ".." || segment.find('\\') != std::string::npos || segment.find('\0') != std::string::npos)
        throw TemplateNotFound(name, 0, "template not found");
      if (!segment.empty() && segment != ".") p /= segment;
      if (slash == std::string::npos) break;
      pos = slash + 1;
    }
    return p;
  }

  // The lock is not held while the file is read and parsed, so two threads may compile the same
  // name at once; the later one replaces the cache entry and both results stay usable through
  // their shared pointers.
  std::shared_ptr<const Template::Compiled> load(const std::string& name) {
    std::error_code ec;
    bool reload;
    {
      std::lock_guard<std::mutex> lock(mutex);
      reload = options.auto_reload;
      auto it = cache.find(name);
      if (it != cache.end() && !reload) return it->second.compiled;
    }
    fs::path path = path_of(name);
    if (reload) {
      auto mtime = fs::last_write_time(path, ec);
      std::lock_guard<std::mutex> lock(mutex);
      auto it = cache.find(name);
      if (it != cache.end() && !ec && mtime == it->second.mtime) return it->second.compiled;
    }
    if (!fs::is_regular_file(path, ec)) throw TemplateNotFound(name, 0, "template not found");
    // The time is taken before the contents: if the file changes in between, the entry keeps the
    // older time and the next check with auto_reload compiles it again.
    auto mtime = fs::last_write_time(path, ec);
    std::ifstream in(path, std::ios::binary);
    if (!in) throw TemplateNotFound(name, 0, "template not found");
    std::ostringstream ss;
    ss << in.rdbuf();
    // A syntax error throws here, before the cache is touched, so a broken file is never stored.
    auto compiled = detail::parse(ss.str(), name, options, autoescape_for(name));
    std::lock_guard<std::mutex> lock(mutex);
    cache[name] = Entry{compiled, mtime};
    return compiled;
  }
};

namespace detail {

std::shared_ptr<const Template::Compiled> load_compiled(Environment::Impl* env, const std::string& name) {
  return env->load(name);
}

const Value* find_global(Environment::Impl* env, const std::string& name) {
  // The pointer leads into the map's own node, which later insertions do not move; set_global on
  // the same name changes the value behind it.
  auto it = env->globals.find(name);
  return it == env->globals.end() ? nullptr : &it->second;
}

uint64_t filters_version(Environment::Impl* env) { return env->filters_version.load(std::memory_order_acquire); }

const Filter* find_filter(Environment::Impl* env, const std::string& name) {
  if (env->filters.empty()) return nullptr;
  auto it = env->filters.find(name);
  return it == env->filters.end() ? nullptr : &it->second;
}

}  // namespace detail

Environment::Environment(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  for (auto& [name, value] : detail::default_globals()) impl_->globals[name] = std::move(value);
}

// Defined here because unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
Environment::~Environment() = default;

void Environment::set_global(const std::string& name, Value value) { impl_->globals[name] = std::move(value); }

Value Environment::global(const std::string& name) const {
  auto it = impl_->globals.find(name);
  return it == impl_->globals.end() ? Value::undefined("'" + name + "' is undefined") : it->second;
}

void Environment::set_filter(const std::string& name, Filter filter) {
  impl_->filters[name] = std::move(filter);
  // Raised after the filter is stored; the release pairs with the acquire in
  // detail::filters_version, so a reader that sees the new number also sees the new filter.
  impl_->filters_version.fetch_add(1, std::memory_order_release);
}

std::shared_ptr<const Template> Environment::get_template(const std::string& name) {
  return std::make_shared<const Template>(impl_.get(), impl_->load(name));
}

std::shared_ptr<const Template> Environment::from_string(const std::string& source, const std::string& name) {
  // The result bypasses the cache, so the source is parsed again on each call.
  return std::make_shared<const Template>(impl_.get(),
                                          detail::parse(source, name, impl_->options, impl_->autoescape_for(name)));
}

std::string Environment::render(const std::string& name, const Vars& vars) { return get_template(name)->render(vars); }

void Environment::set_auto_reload(bool on) {
  std::lock_guard<std::mutex> lock(impl_->mutex);
  impl_->options.auto_reload = on;
}

const Options& Environment::options() const { return impl_->options; }

Template::Template(Environment::Impl* env, std::shared_ptr<const Compiled> compiled)
    : env_(env), compiled_(std::move(compiled)) {}

const std::string& Template::name() const { return compiled_->name; }

std::string Template::render(const Vars& vars) const {
  detail::Scope root;
  // Only the address is kept, so vars must live until render_root returns.
  root.render_vars = &vars;
  detail::RenderState state;
  std::string out;
  // The size of the last finished render is just a hint for the reservation, so relaxed order is
  // enough; a render that throws leaves it unchanged.
  out.reserve(compiled_->last_size.load(std::memory_order_relaxed));
  detail::render_root(env_, compiled_.get(), root, out, state, 0);
  compiled_->last_size.store(out.size(), std::memory_order_relaxed);
  return out;
}

}  // namespace templates
