#pragma once
// A template engine for the Jinja2 language: loads templates from one folder by relative
// name ("templates/404.j2"), caches them compiled, and renders them with globals, filters
// and per-render values (which hide globals of the same name).
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "platform/templates/value.h"

namespace templates {

// Every failure names the template and, when known, the line: "name, line 3: message".
class TemplateError : public std::runtime_error {
 public:
  TemplateError(std::string name, int line, const std::string& message);
  const std::string& template_name() const { return name_; }
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  std::string name_;
  int line_;
  std::string message_;
};
struct TemplateNotFound : TemplateError {
  using TemplateError::TemplateError;
};
struct TemplateSyntaxError : TemplateError {
  using TemplateError::TemplateError;
};

struct Options {
  std::filesystem::path folder;    // templates are named relative to it
  bool trim_blocks = true;         // drop the first line break after a block tag
  bool lstrip_blocks = true;       // drop blanks from the line start up to a block tag
  bool keep_trailing_newline = false;
  bool auto_reload = false;        // recompile a template whose file changed
  // Whether output of the named template is HTML-escaped; unset: by extension
  // (.j2, .html, .htm, .xml).
  std::function<bool(std::string_view name)> autoescape;
};

// A filter gets the value before the bar, then the filter's own arguments.
using Filter = std::function<Value(const Value& input, const Args& args)>;

class Template;

class Environment {
 public:
  explicit Environment(Options options);
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  void set_global(const std::string& name, Value value);
  // The global, or undefined.
  Value global(const std::string& name) const;
  void set_filter(const std::string& name, Filter filter);

  // Throws TemplateNotFound or TemplateSyntaxError.
  std::shared_ptr<const Template> get_template(const std::string& name);
  std::shared_ptr<const Template> from_string(const std::string& source,
                                              const std::string& name = "<template>");
  std::string render(const std::string& name, const Vars& vars);

  // Debug mode is known only after the environment exists.
  void set_auto_reload(bool on);
  const Options& options() const;
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A compiled template; it must not outlive the environment that made it.
class Template {
 public:
  // Throws TemplateError (with the line of the failing tag) on any failure.
  std::string render(const Vars& vars = {}) const;
  const std::string& name() const;

  struct Compiled;
  Template(Environment::Impl* env, std::shared_ptr<const Compiled> compiled);

 private:
  Environment::Impl* env_;
  std::shared_ptr<const Compiled> compiled_;
};

}  // namespace templates
