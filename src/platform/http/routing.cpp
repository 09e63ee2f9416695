// Route groups, path patterns, matching and reverse routing.
#include <algorithm>
#include <stdexcept>
#include <system_error>

#include "platform/async/async.h"
#include "platform/http/router.h"

namespace http {

// Collects routes in nested groups, flattens them into one table, resolves a method and path to a
// handler or file, and builds URLs back from route names. Registration splits routes into a hash
// lookup for fixed paths and a list of compiled patterns for paths with parameters; static files
// form a third list. Matching tries those three in that order and remembers the methods of paths
// that fitted, which decides between a 405 and a 404. The lookup tables hold plain pointers to
// routes owned by the router, so a route must stay in place once added.
Group::Group(std::string name, std::string prefix)
    : name_(std::move(name)), prefix_(std::move(prefix)) {}

Group& Group::route(std::string path, std::vector<std::string> methods,
                    std::string handler_name, Handler handler, BodyCap cap) {
  routes_.push_back({std::move(path), std::move(methods), std::move(handler_name),
                     std::move(handler), std::move(cap)});
  return *this;
}
Group& Group::get(std::string path, std::string n, Handler h) {
  return route(std::move(path), {"GET"}, std::move(n), std::move(h));
}
Group& Group::post(std::string path, std::string n, Handler h, BodyCap cap) {
  return route(std::move(path), {"POST"}, std::move(n), std::move(h), std::move(cap));
}
Group& Group::put(std::string path, std::string n, Handler h, BodyCap cap) {
  return route(std::move(path), {"PUT"}, std::move(n), std::move(h), std::move(cap));
}
Group& Group::patch(std::string path, std::string n, Handler h, BodyCap cap) {
  return route(std::move(path), {"PATCH"}, std::move(n), std::move(h), std::move(cap));
}
Group& Group::del(std::string path, std::string n, Handler h) {
  return route(std::move(path), {"DELETE"}, std::move(n), std::move(h));
}
// Takes the member by value, so routes added later to the caller's own copy do not reach this
// group.
Group& Group::add(Group member) {
  members_.push_back(std::move(member));
  return *this;
}

namespace detail {

namespace {

// Joins with one slash at the seam: "/api/" and "users" give "/api/users". An empty path names the
// prefix itself, and two empty parts give "/".
std::string join_path(std::string_view prefix, std::string_view path) {
  std::string p(prefix);
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (path.empty()) return p.empty() ? "/" : p;
  if (path.front() != '/') p += '/';
  p += path;
  return p;
}

// Fixed text between parameters goes into a regex, so "/a.b" must become "/a\.b" or the dot would
// match any character.
std::string escape_literal(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\^$.|?*+()[]{}").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

// The empty alternative lets the probe match "" whatever the pattern is, so there is a match
// object to ask for the number of groups.
size_t count_groups(const std::string& pattern) {
  re::Regex probe("(?:" + pattern + ")|");
  auto m = probe.match("");
  return m ? m->groups() : 0;
}

// The built-in patterns use only non-capturing groups, so add() needs to count extra groups only
// when is_regex is set. An unknown type name is itself taken as a regex: "<id:Int>" matches just
// the text "Int".
std::string type_pattern(const std::string& type, bool& is_regex) {
  is_regex = false;
  if (type.empty() || type == "str") return "[^/]+";
  if (type == "int") return "-?[0-9]+";
  if (type == "float") return "-?[0-9]+(?:\\.[0-9]+)?";
  if (type == "path") return ".+";
  if (type == "alpha") return "[A-Za-z]+";
  if (type == "slug") return "[a-z0-9]+(?:-[a-z0-9]+)*";
  if (type == "uuid")
    return "[A-Fa-f0-9]{8}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{4}-[A-Fa-f0-9]{12}";
  is_regex = true;
  return type;
}

// End of a "<...>" parameter starting at `open`, skipping '>' inside [...] classes.
size_t param_end(std::string_view s, size_t open) {
  bool in_class = false;
  for (size_t i = open + 1; i < s.size(); ++i) {
    // An escaped character can neither close the parameter nor open or close a class.
    if (s[i] == '\\') {
      ++i;
      continue;
    }
    if (in_class) {
      if (s[i] == ']') in_class = false;
    } else if (s[i] == '[') {
      in_class = true;
    } else if (s[i] == '>') {
      return i;
    }
  }
  throw std::invalid_argument("unterminated route parameter in " + std::string(s));
}

}  // namespace

// Routes and requests both pass through here, so "/docs/" and "/docs" meet at the same key. Only
// one slash goes: "/docs//" becomes "/docs/".
std::string normalise_path(std::string_view p) {
  std::string s(p);
  if (s.empty() || s.front() != '/') s.insert(s.begin(), '/');
  if (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The comparison is case-sensitive and relies on add() having upper-cased the registered methods.
// HEAD is accepted wherever GET is.
bool Route::allows(std::string_view method) const {
  for (const auto& m : methods)
    if (m == method || (method == "HEAD" && m == "GET")) return true;
  return false;
}

namespace {

// Both references must outlive the coroutine: the handler lives in the closure stored in the
// Route, the request with the caller that awaits the reply.
Awaitable<Response> after_json_off_loop(const Handler& h, Request& req) {
  co_await async::run_blocking([&req] {
    try {
      (void)req.json();
    } catch (const HttpError&) {
      // kept with the request: its handler gets the same error when it asks (running out of
      // memory is no such error: it ends the request with a 500)
    }
  });
  co_return co_await h(req);
}

// Every handler runs once its body passed the route's cap and a large body that may hold
// JSON has been parsed off the loop, so reading it never holds other requests, whatever
// Content-Type it came with. Only a routed body is parsed, and one past the cap never is.
Handler capped_and_parsed_off_loop(Handler h, BodyCap cap) {
  // This lambda is no coroutine, so the cap is checked at the call itself and PayloadTooLarge is
  // thrown before there is anything to await.
  return [h = std::move(h), cap = std::move(cap)](Request& req) -> Awaitable<Response> {
    // A body of exactly the cap passes. The session skips its own cap check when the body arrived
    // whole with the head, and Server::dispatch has no session, so both depend on this one.
    if (req.body.size() > cap.bytes) throw PayloadTooLarge(cap.message);
    return req.json_due_off_loop() ? after_json_off_loop(h, req) : h(req);
  };
}

}  // namespace

void Router::add(std::string name, std::string path, std::vector<std::string> methods,
                 Handler h, BodyCap cap) {
  auto r = std::make_unique<Route>();
  r->name = std::move(name);
  // Kept as registered, not normalised, so url_for gives back a trailing slash that matching
  // ignores.
  r->template_ = path;
  for (auto& m : methods)
    for (auto& c : m) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  r->methods = std::move(methods);
  r->cap = cap;
  r->handler = capped_and_parsed_off_loop(std::move(h), std::move(cap));
  std::string norm = normalise_path(path);
  if (norm.find('<') == std::string::npos) {
    r->literal_path = norm;
    // Several routes may share a path, say one for GET and one for POST; they are tried in the
    // order they were added.
    literal_[norm].push_back(r.get());
  } else {
    r->literal = false;
    std::string rx;
    size_t groups = 0, i = 0;
    while (i < norm.size()) {
      size_t open = norm.find('<', i);
      if (open == std::string::npos) {
        rx += escape_literal(std::string_view(norm).substr(i));
        break;
      }
      rx += escape_literal(std::string_view(norm).substr(i, open - i));
      size_t close = param_end(norm, open);
      std::string spec = norm.substr(open + 1, close - open - 1);
      // The first colon splits name from type, so a regex may hold colons itself: "v:(?:a|b)"
      // gives the name "v" and the pattern "(?:a|b)".
      size_t colon = spec.find(':');
      Route::Param p;
      p.name = spec.substr(0, colon);
      std::string type = colon == std::string::npos ? "" : spec.substr(colon + 1);
      bool is_regex = false;
      std::string pat = type_pattern(type, is_regex);
      p.type = is_regex ? "re" : (type.empty() ? "str" : type);
      p.group = ++groups;
      rx += "(" + pat + ")";
      // Groups inside a custom regex shift the numbers of later parameters. In
      // "/<y:([0-9])([0-9])>/<n:int>", y is group 1, its inner groups are 2 and 3, and n is group
      // 4.
      if (is_regex) groups += count_groups(pat);
      r->params.push_back(std::move(p));
      i = close + 1;
    }
    r->rx = std::make_unique<re::Regex>(rx);
    dynamic_.push_back(r.get());
  }
  // The first route to take a name keeps it for url_for; later ones with that name still match
  // requests.
  if (!r->name.empty() && !by_name_.count(r->name)) by_name_[r->name] = r.get();
  routes_.push_back(std::move(r));
}

// Prefixes add up on the way down, but a name uses only the nearest group. A group "users" at
// "/users" inside one at "/api" turns the path "/<id:int>" and handler "show" into
// "/api/users/<id:int>", named "users.show".
void Router::add_group(const Group& g, const std::string& parent_prefix) {
  std::string prefix = parent_prefix;
  if (!g.prefix().empty()) prefix = join_path(prefix, g.prefix());
  for (const auto& def : g.routes()) {
    std::string name = g.name().empty() ? def.handler_name : g.name() + "." + def.handler_name;
    add(std::move(name), join_path(prefix, def.path), def.methods, def.handler, def.cap);
  }
  for (const auto& m : g.members()) add_group(m, prefix);
}

void Router::add_static(std::string name, std::string prefix, std::filesystem::path target,
                        bool folder) {
  statics_.push_back({std::move(name), normalise_path(prefix), std::move(target), folder});
}

std::optional<std::filesystem::path> confine(const std::filesystem::path& folder,
                                             std::string_view rel) {
  namespace fs = std::filesystem;
  std::string lowered(rel);
  for (auto& c : lowered) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lowered.find("%00") != std::string::npos || lowered.find("%5c") != std::string::npos)
    return std::nullopt;
  std::string name = percent_decode(rel);
  // A leading slash has to be refused because joining an absolute path to the base would replace
  // the base altogether.
  if (name.empty() || name.find('\0') != std::string::npos ||
      name.find('\\') != std::string::npos || name.front() == '/')
    return std::nullopt;
  size_t start = 0;
  // Runs on the decoded name, so "%2e%2e" is caught like "..", while "a..b" passes as an ordinary
  // name. The bound includes size() so that the segment after the last slash is looked at; start
  // then moves past the end.
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string_view seg = std::string_view(name).substr(start, slash - start);
    if (seg == "..") return std::nullopt;
    start = slash + 1;
  }
  std::error_code ec;
  // The weak form accepts parts that do not exist, so a missing file still yields a path here and
  // becomes a 404 when the reply opens it.
  fs::path base = fs::weakly_canonical(folder, ec);
  if (ec) return std::nullopt;
  fs::path full = fs::weakly_canonical(base / fs::path(name), ec);
  if (ec) return std::nullopt;
  // The resolved file (symbolic links followed) must stay inside the folder.
  auto b = base.native(), f = full.native();
  // Without the closing slash, a base of "/srv/pub" would also accept "/srv/public/x".
  if (!b.empty() && b.back() != '/') b += '/';
  if (f.compare(0, b.size(), b) != 0) return std::nullopt;
  return full;
}

Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match out;
  // Matching works on the percent-encoded path and decodes parameters afterwards, so "%2F" inside
  // a value does not split a segment.
  std::string path = normalise_path(raw_path);
  std::vector<std::string> allowed;
  auto note = [&](const Route& r) {
    for (const auto& m : r.methods)
      if (std::find(allowed.begin(), allowed.end(), m) == allowed.end()) allowed.push_back(m);
  };
  if (auto it = literal_.find(path); it != literal_.end()) {
    for (const Route* r : it->second) {
      if (r->allows(method)) {
        out.route = r;
        return out;
      }
      note(*r);
    }
  }
  for (const Route* r : dynamic_) {
    auto m = r->rx->fullmatch(path);
    if (!m) continue;
    // A wrong method does not end the search, since a later pattern may fit the same path and
    // allow it.
    if (!r->allows(method)) {
      note(*r);
      continue;
    }
    out.route = r;
    for (const auto& p : r->params) out.params[p.name] = percent_decode(m->group(p.group));
    return out;
  }
  for (const auto& s : statics_) {
    // A folder needs something below its prefix: "/static" takes "/static/x.css" but neither
    // "/staticx" nor "/static" itself. The first hit in order of registration wins, not the
    // longest prefix.
    bool hit = s.folder ? (path.size() > s.prefix.size() + 0 &&
                           path.compare(0, s.prefix.size(), s.prefix) == 0 &&
                           (s.prefix == "/" || path[s.prefix.size()] == '/'))
                        : path == s.prefix;
    if (!hit) continue;
    if (method != "GET" && method != "HEAD") {
      if (allowed.empty()) throw MethodNotAllowed(std::string(method), {"GET", "HEAD"});
      continue;
    }
    // Points into statics_, so a Match must not be kept across a later add_static(), which may
    // move the elements.
    out.static_route = &s;
    if (!s.folder) {
      out.file = s.target;
      return out;
    }
    // Skips the prefix and its slash: 7 + 1 characters for "/static". The root prefix is the slash
    // already, so only 1 goes.
    size_t skip = s.prefix == "/" ? 1 : s.prefix.size() + 1;
    auto f = confine(s.target, std::string_view(path).substr(skip));
    if (!f) throw NotFound();
    out.file = *f;
    return out;
  }
  if (!allowed.empty()) {
    // Route::allows() answers HEAD through GET, so the list of allowed methods has to say so too.
    if (std::find(allowed.begin(), allowed.end(), "GET") != allowed.end() &&
        std::find(allowed.begin(), allowed.end(), "HEAD") == allowed.end())
      allowed.push_back("HEAD");
    throw MethodNotAllowed(std::string(method), allowed);
  }
  throw NotFound("Requested URL " + std::string(raw_path) + " not found");
}

std::string Router::url_for(std::string_view name, const Pairs& params) const {
  Pairs rest = params;
  // Takes a value out of the working copy, so whatever is left at the end becomes the query
  // string.
  auto take = [&](std::string_view key) -> std::optional<std::string> {
    for (auto it = rest.begin(); it != rest.end(); ++it)
      if (it->first == key) {
        std::string v = it->second;
        rest.erase(it);
        return v;
      }
    return std::nullopt;
  };
  std::string url;
  if (auto it = by_name_.find(std::string(name)); it != by_name_.end()) {
    const Route& r = *it->second;
    const std::string& t = r.template_;
    size_t i = 0;
    while (i < t.size()) {
      size_t open = t.find('<', i);
      if (open == std::string::npos) {
        url += t.substr(i);
        break;
      }
      url += t.substr(i, open - i);
      size_t close = param_end(t, open);
      std::string spec = t.substr(open + 1, close - open - 1);
      std::string pname = spec.substr(0, spec.find(':'));
      // Only the "path" type keeps its slashes; in other parameters a slash is encoded, so the
      // value stays within one segment.
      bool is_path = spec.size() > pname.size() && spec.substr(pname.size() + 1) == "path";
      auto v = take(pname);
      if (!v)
        throw std::invalid_argument("url_for " + std::string(name) + ": missing parameter " +
                                    pname);
      url += percent_encode(*v, is_path ? "/" : "");
      i = close + 1;
    }
  } else {
    // Static routes: url_for("static", {{"filename", "x.css"}}); "static" with a "name"
    // parameter selects another static route by its name.
    std::string sname(name);
    if (sname == "static")
      if (auto n = take("name")) sname = *n;
    const StaticRoute* s = nullptr;
    // The loop runs to the end, so among static routes with the same name the last one added is
    // used.
    for (const auto& st : statics_)
      if (st.name == sname) s = &st;
    if (!s) throw std::invalid_argument("url_for: no route named " + std::string(name));
    url = s->prefix;
    // For a single file "filename" is not taken, so it ends up in the query string.
    if (s->folder) {
      auto f = take("filename");
      if (f) {
        std::string_view fn = *f;
        while (!fn.empty() && fn.front() == '/') fn.remove_prefix(1);
        url += (url == "/" ? "" : "/") + percent_encode(fn, "/");
      }
    }
  }
  std::string qs;
  for (const auto& [k, v] : rest) {
    if (!k.empty() && k.front() == '_') continue;  // _anchor, _external and the like
    qs += (qs.empty() ? "" : "&") + percent_encode(k, " ") + "=" + percent_encode(v, " ");
  }
  // Spaces were left alone by the encoding and become plus signs only now, so "a b" under "q"
  // gives "?q=a+b".
  for (auto& c : qs)
    if (c == ' ') c = '+';
  if (!qs.empty()) url += "?" + qs;
  return url;
}

}  // namespace detail
}  // namespace http
