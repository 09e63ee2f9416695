#pragma once
// Route table of the server (internal to the HTTP layer).
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/regex.h"
#include "platform/http/http.h"

namespace http::detail {

struct Route {
  std::string name;      // "group.handler" or the handler name
  std::string template_; // prefix + path as registered, for url_for
  std::vector<std::string> methods;
  Handler handler;  // checks the body cap, then parses a large body that may hold JSON
  BodyCap cap;
  bool literal = true;
  std::string literal_path;  // normalised path of a literal route
  std::unique_ptr<re::Regex> rx;
  struct Param {
    std::string name;
    std::string type;  // "str", "int", "path", ... or "re"
    size_t group = 0;
  };
  std::vector<Param> params;
  bool allows(std::string_view method) const;
};

struct StaticRoute {
  std::string name;
  std::string prefix;  // normalised
  std::filesystem::path target;
  bool folder = true;
};

struct Match {
  const Route* route = nullptr;
  const StaticRoute* static_route = nullptr;
  std::filesystem::path file;  // for static routes: the confined file
  std::map<std::string, std::string> params;
  std::vector<std::string> allowed;  // methods of routes whose path matched
};

// Strips one trailing slash (not from "/") and makes sure of a leading one.
std::string normalise_path(std::string_view p);

class Router {
 public:
  void add(std::string name, std::string path, std::vector<std::string> methods, Handler h, BodyCap cap = {});
  void add_group(const Group& g, const std::string& parent_prefix);
  void add_static(std::string name, std::string prefix, std::filesystem::path target, bool folder);
  // Resolves method + raw path. Throws NotFound or MethodNotAllowed.
  Match match(std::string_view method, std::string_view raw_path) const;
  std::string url_for(std::string_view name, const Pairs& params) const;

 private:
  std::vector<std::unique_ptr<Route>> routes_;
  std::unordered_map<std::string, std::vector<const Route*>> literal_;
  std::vector<const Route*> dynamic_;
  std::vector<StaticRoute> statics_;
  std::unordered_map<std::string, const Route*> by_name_;
};

// The file below folder named by the percent-encoded relative path `rel`, or nullopt when
// the name is unsafe (traversal, backslash, NUL) or leads outside the folder.
std::optional<std::filesystem::path> confine(const std::filesystem::path& folder,
                                             std::string_view rel);

}  // namespace http::detail
