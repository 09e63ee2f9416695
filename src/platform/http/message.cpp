// Requests and responses: parsing of query strings, forms, multipart bodies and cookies,
// and the reply factories.
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <ctime>

#include "common/json_text.h"
#include "platform/async/async.h"
#include "platform/http/http.h"

namespace http {

namespace {

// Sizes are compared first, so strncasecmp reads no further than either view, neither of which
// needs a terminating NUL.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, so a byte above 127 has to pass through unsigned
  // char first.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns a view into the caller's characters, so the result must not outlive them. A trailing CR
// goes too, but a leading one stays.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

// Returns 0 to 15, or -1 for a character that is not a hex digit; percent_decode relies on the -1
// to leave malformed escapes alone.
int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Parameters of a header value like `form-data; name="a"; filename="b.txt"`.
Pairs header_params(std::string_view v) {
  Pairs out;
  // Everything before the first semicolon, such as the media type, is skipped; a value with no
  // semicolon yields no parameters.
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find_first_of("=;", i);
    if (eq == std::string_view::npos || v[eq] == ';') {
      // A piece without an equals sign is dropped. Leaving i on its semicolon lets the next pass
      // step over it, and npos ends the loop.
      i = eq;
      continue;
    }
    std::string key = lower(trim(v.substr(i, eq - i)));
    std::string val;
    size_t j = eq + 1;
    if (j < v.size() && v[j] == '"') {
      ++j;
      while (j < v.size() && v[j] != '"') {
        // A backslash makes the next character literal, so an escaped quote does not end the
        // value.
        if (v[j] == '\\' && j + 1 < v.size()) ++j;
        val += v[j++];
      }
      // The search resumes at the closing quote, so a semicolon inside the quotes does not split
      // the value: name="a;b" gives a;b.
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      val = std::string(trim(v.substr(j, end == std::string_view::npos ? v.size() - j : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(val));
  }
  return out;
}

// The first match wins. Keys were lowercased by header_params, so callers pass lowercase names.
// The value comes back as a copy, so it can outlive a temporary list.
std::optional<std::string> find_param(const Pairs& ps, std::string_view key) {
  for (const auto& [k, v] : ps)
    if (k == key) return v;
  return std::nullopt;
}

}  // namespace

// ---- helpers -----------------------------------------------------------------------------

std::string percent_decode(std::string_view s, bool plus_as_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Two characters must follow the percent sign. "%2F" gives h = 2 and l = 15, so 47, a slash. A
    // cut-off or non-hex escape such as "%zz" falls through and is copied as it stands.
    if (c == '%' && i + 2 < s.size()) {
      int h = hexval(s[i + 1]), l = hexval(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out += static_cast<char>(h * 16 + l);
        // The loop's own increment passes the percent sign and this passes the two digits.
        // Skipping the line below also keeps a plus that came from "%2B" a plus, even with
        // plus_as_space.
        i += 2;
        continue;
      }
    }
    out += (plus_as_space && c == '+') ? ' ' : c;
  }
  return out;
}

std::string percent_encode(std::string_view s, std::string_view safe) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned for isalnum and for the shift below: 0xE9 gives 14 and 9, written
  // "%E9".
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
        safe.find(static_cast<char>(c)) != std::string_view::npos) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

Pairs parse_query(std::string_view qs, bool keep_blank, std::size_t max_items) {
  Pairs out;
  size_t i = 0;
  // The bound is inclusive because i may equal the size, after a trailing ampersand or for an
  // empty string; substr then gives an empty item, which is skipped.
  while (i <= qs.size()) {
    size_t amp = qs.find('&', i);
    if (amp == std::string_view::npos) amp = qs.size();
    std::string_view item = qs.substr(i, amp - i);
    i = amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    // Decoding comes after the split, so an encoded "%26" or "%3D" stays part of a name or value.
    // With no equals sign eq is npos, and the whole item is the name.
    std::string name = percent_decode(item.substr(0, eq), true);
    std::string value = eq == std::string_view::npos ? "" : percent_decode(item.substr(eq + 1), true);
    if (value.empty() && !keep_blank) continue;
    // Tested just before an item is added, so exactly max_items pairs are accepted and the next
    // one throws. Empty items and dropped blanks do not count.
    if (out.size() == max_items) throw PayloadTooLarge(kTooManyFormParts);
    out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string http_date(std::filesystem::file_time_type t) {
  // File times run on their own clock, whose epoch may differ from the system clock's, so they are
  // converted before to_time_t can read them.
  auto sys = std::chrono::file_clock::to_sys(t);
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::seconds>(sys));
  std::tm tm{};
  gmtime_r(&tt, &tm);
  // The names are spelled out here because an HTTP date is in English whatever the process locale,
  // which strftime would follow.
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string mime_type_for(const std::filesystem::path& path) {
  static const std::pair<const char*, const char*> table[] = {
      {".html", "text/html; charset=utf-8"},  {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},    {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
      {".map", "application/json"},           {".txt", "text/plain; charset=utf-8"},
      {".csv", "text/csv; charset=utf-8"},    {".xml", "application/xml"},
      {".svg", "image/svg+xml"},              {".png", "image/png"},
      {".jpg", "image/jpeg"},                 {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},                  {".webp", "image/webp"},
      {".bmp", "image/bmp"},                  {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},            {".zip", "application/zip"},
      {".wasm", "application/wasm"},          {".woff", "font/woff"},
      {".woff2", "font/woff2"},               {".ttf", "font/ttf"},
      {".otf", "font/otf"},                   {".mp4", "video/mp4"},
      {".webm", "video/webm"},                {".gcode", "text/plain; charset=utf-8"},
      {".nc", "text/plain; charset=utf-8"},   {".dxf", "application/dxf"},
      {".stl", "model/stl"},
  };
  // Only the last extension counts, in any letter case: "PHOTO.JPG" matches ".jpg", while
  // "a.tar.gz" is looked up as ".gz" and gets the fallback type.
  std::string ext = lower(path.extension().string());
  for (const auto& [e, t] : table)
    if (ext == e) return t;
  return "application/octet-stream";
}

// ---- headers ---------------------------------------------------------------------------

const std::string* Headers::find(std::string_view name) const {
  // Returns the first match as a pointer into items_, so a later add, set or erase can leave it
  // dangling.
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) return &v;
  return nullptr;
}
std::size_t Headers::count(std::string_view name) const {
  std::size_t n = 0;
  for (const auto& [k, v] : items_) n += iequals(k, name) ? 1 : 0;
  return n;
}
std::optional<std::string> Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}
std::string Headers::get_or(std::string_view name, std::string_view fallback) const {
  const std::string* v = find(name);
  return v ? *v : std::string(fallback);
}
std::vector<std::string> Headers::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : items_)
    if (iequals(k, name)) out.push_back(v);
  return out;
}
// Room for a usual request's or reply's fields at once, not grown one field at a time.
constexpr std::size_t kUsualFieldCount = 8;

void Headers::set(std::string_view name, std::string value) {
  // All earlier fields of that name go, in any letter case, so one remains and it moves to the
  // end. Use add for fields that may repeat.
  erase(name);
  add(name, std::move(value));
}
void Headers::add(std::string_view name, std::string value) {
  if (items_.capacity() == 0) items_.reserve(kUsualFieldCount);
  items_.emplace_back(std::string(name), std::move(value));
}
void Headers::erase(std::string_view name) {
  std::erase_if(items_, [&](const auto& p) { return iequals(p.first, name); });
}

// ---- errors ----------------------------------------------------------------------------

ErrorKind HttpError::kind() const {
  switch (status) {
    case 404: return ErrorKind::NotFound;
    case 403: return ErrorKind::Forbidden;
    case 405: return ErrorKind::MethodNotAllowed;
    default: return ErrorKind::ServerError;
  }
}

MethodNotAllowed::MethodNotAllowed(std::string method, std::vector<std::string> allowed_)
    : HttpError(405, "Method " + method + " not allowed for URL"), allowed(std::move(allowed_)) {
  std::string allow;
  // Reads the member, not the parameter, which has already been moved from. GET and POST become
  // "GET, POST".
  for (const auto& m : allowed) allow += (allow.empty() ? "" : ", ") + m;
  headers.set("Allow", allow);
}

// ---- request ---------------------------------------------------------------------------

struct Request::Parsed {
  // A large body's value may go where memory has run out: it is torn down without taking any.
  ~Parsed() { json_text::release(json); }
  // Unset means not parsed yet, which differs from a parsed query that held no parameters.
  std::optional<Pairs> args;
  bool json_done = false;
  Json json;
  // Parsing failures are kept so that a repeated call throws the same error without reading the
  // body again.
  std::optional<HttpError> json_error;
  bool form_done = false;
  std::optional<HttpError> form_error;
  Pairs form;
  std::vector<std::pair<std::string, UploadedFile>> files;
};

Request::Parsed& Request::parsed() const {
  // The cache is made on first use, and copies of the Request made after that share it through the
  // pointer.
  if (!parsed_) parsed_ = std::make_shared<Parsed>();
  return *parsed_;
}

const std::string& Request::param(const std::string& name) const { return params.at(name); }

const Pairs& Request::args() const {
  auto& p = parsed();
  // Blank values are dropped here, so "a=&b=1" yields b alone; form() keeps them.
  if (!p.args) p.args = parse_query(query_string, false, SIZE_MAX);  // the head limit bounds it
  return *p.args;
}
std::optional<std::string> Request::arg(std::string_view name) const {
  // The first of several equal names wins, and names are case-sensitive, unlike header names;
  // arg_all returns them all.
  for (const auto& [k, v] : args())
    if (k == name) return v;
  return std::nullopt;
}
std::string Request::arg_or(std::string_view name, std::string_view fallback) const {
  auto v = arg(name);
  return v ? *v : std::string(fallback);
}
std::vector<std::string> Request::arg_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : args())
    if (k == name) out.push_back(v);
  return out;
}

// Parses once and returns a reference into the cache. An empty body is not an error: it leaves the
// value default-constructed.
const Json& Request::json() const {
  auto& p = parsed();
  if (!p.json_done) {
    if (!body.empty()) {
      try {
        p.json = json_text::loads(body, json_budget);
      } catch (const std::bad_alloc&) {
        throw;  // the server's failure, not the body's: a 500, and a later call reads again
      } catch (const json_text::LimitError& e) {
        const std::string why = std::string("Failed when parsing body as json: ") + e.what();
        if (e.too_many_values) p.json_error = PayloadTooLarge(why);
        else p.json_error = BadRequest(why);
      } catch (const HttpError& e) {
        p.json_error = e;  // the budget's own refusal
      } catch (const std::exception&) {
        p.json_error = BadRequest("Failed when parsing body as json");
      }
    }
    p.json_done = true;
  }
  // A copy of the stored error is thrown, so the cached one stays intact for later calls.
  if (p.json_error) throw *p.json_error;
  return p.json;
}

// Tells a caller whether json() would be costly enough to run away from the event loop. Small or
// already parsed bodies answer false.
bool Request::json_due_off_loop() const {
  if (body.size() <= kLoopJsonBytes || (parsed_ && parsed_->json_done)) return false;
  // A body that cannot begin a JSON value (a form, a file) fails at its first bytes; a head
  // of nothing but white space may go on to anything.
  const std::string_view head = std::string_view(body).substr(0, 4096);
  const std::size_t i = head.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return true;
  auto begins_value = [&](std::size_t at) {
    // Covers objects, arrays, strings, true, false, null, NaN, Infinity and digits. Only one
    // character is tested, so true means that a parse might go far, not that the body is valid.
    return at < head.size() && std::string_view("{[\"tfnNI0123456789").find(head[at]) != std::string_view::npos;
  };
  // A minus sign counts only with a value start after it, as in "-5" or "-Infinity"; a multipart
  // body opening with "--" is therefore ruled out.
  return begins_value(i) || (head[i] == '-' && begins_value(i + 1));
}

namespace {

// multipart/form-data, RFC 7578; parts end at CRLF "--boundary".
void parse_multipart(std::string_view body, const std::string& boundary, Pairs& fields,
                     std::vector<std::pair<std::string, UploadedFile>>& files) {
  const std::string delim = "--" + boundary;
  // rfind from position 0 tests just the start of the body. Failing that, text ahead of the first
  // boundary line is skipped.
  size_t pos = body.rfind(delim, 0) == 0 ? 0 : body.find("\r\n" + delim);
  if (pos == std::string_view::npos) throw BadRequest("Malformed multipart body: no boundary line");
  if (pos != 0) pos += 2;
  for (;;) {
    pos += delim.size();
    // Two dashes after the delimiter mark the last one; whatever follows them is ignored.
    if (body.substr(pos, 2) == "--") return;
    if (body.substr(pos, 2) != "\r\n") throw BadRequest("Malformed multipart body: a boundary line is not ended");
    pos += 2;
    size_t hend = body.find("\r\n\r\n", pos);
    if (hend == std::string_view::npos) throw BadRequest("Malformed multipart body: a part's headers never end");
    std::string_view head = body.substr(pos, hend - pos);
    size_t cstart = hend + 4;
    // The CRLF before a delimiter belongs to the delimiter, so it is left out of the content while
    // a file's own final newline stays. An empty part is found at once, with cend equal to cstart.
    size_t cend = body.find("\r\n" + delim, cstart);
    if (cend == std::string_view::npos) throw BadRequest("Malformed multipart body: a part never ends");
    std::string disposition, ctype;
    size_t hp = 0;
    while (hp <= head.size()) {
      size_t eol = head.find("\r\n", hp);
      if (eol == std::string_view::npos) eol = head.size();
      std::string_view line = head.substr(hp, eol - hp);
      // After the last line hp becomes head.size() + 2, which ends the loop.
      hp = eol + 2;
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      auto name = trim(line.substr(0, colon));
      auto value = trim(line.substr(colon + 1));
      if (iequals(name, "Content-Disposition")) disposition = value;
      if (iequals(name, "Content-Type")) ctype = value;
    }
    auto ps = header_params(disposition);
    auto name = find_param(ps, "name");
    auto filename = find_param(ps, "filename");
    // Copied because the views point into the request body, while the stored fields and files own
    // their text.
    std::string content(body.substr(cstart, cend - cstart));
    // Fields and files share one limit, checked before the part is stored. Parts without a name
    // are dropped and do not count.
    if (name && fields.size() + files.size() == kMaxFormParts) throw PayloadTooLarge(kTooManyFormParts);
    if (name) {
      // The presence of the parameter decides, not its text: filename="" still makes a file, with
      // an empty name.
      if (filename)
        files.emplace_back(*name, UploadedFile{*filename, ctype, std::move(content)});
      else
        fields.emplace_back(*name, std::move(content));
    }
    // Steps over the CRLF so that the next pass starts on the delimiter's dashes.
    pos = cend + 2;
  }
}

}  // namespace

const Pairs& Request::form() const {
  auto& p = parsed();
  if (!p.form_done) {
    p.form_done = true;
    // The raw header is kept beside the lowercased media type because the boundary is
    // case-sensitive. Any media type other than the two below leaves form and files empty.
    std::string ct = headers.get_or("Content-Type");
    std::string media = content_type();
    if (media == "multipart/form-data") {
      auto boundary = find_param(header_params(ct), "boundary");
      try {
        if (!boundary || boundary->empty()) throw BadRequest("Missing multipart boundary");
        parse_multipart(body, *boundary, p.form, p.files);
      } catch (const HttpError& e) {
        // parse_multipart appends as it goes, so parts read before the error are removed. The
        // urlencoded branch assigns only a finished result and needs no such step.
        p.form.clear();
        p.files.clear();
        p.form_error = e;
      }
    } else if (media == "application/x-www-form-urlencoded") {
      try {
        p.form = parse_query(body, true, kMaxFormParts);
      } catch (const HttpError& e) {
        p.form_error = e;
      }
    }
  }
  if (p.form_error) throw *p.form_error;
  return p.form;
}
std::optional<std::string> Request::form_value(std::string_view name) const {
  for (const auto& [k, v] : form())
    if (k == name) return v;
  return std::nullopt;
}
std::vector<std::string> Request::form_values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : form())
    if (k == name) out.push_back(v);
  return out;
}
const std::vector<std::pair<std::string, UploadedFile>>& Request::files() const {
  // Fills the files as well as the fields, and throws if the body was malformed, so it must come
  // before the list is read.
  form();
  return parsed().files;
}
const UploadedFile* Request::file(std::string_view name) const {
  // The pointer refers to the cached list and is valid only as long as that cache lives.
  for (const auto& [k, f] : files())
    if (k == name) return &f;
  return nullptr;
}
std::vector<const UploadedFile*> Request::files_named(std::string_view name) const {
  std::vector<const UploadedFile*> out;
  for (const auto& [k, f] : files())
    if (k == name) out.push_back(&f);
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  for (const auto& h : headers.get_all("Cookie")) {
    std::string_view s = h;
    while (!s.empty()) {
      size_t semi = s.find(';');
      auto item = trim(s.substr(0, semi));
      // Moves past this item before the checks below, so their continue cannot loop on the same
      // one.
      s = semi == std::string_view::npos ? std::string_view{} : s.substr(semi + 1);
      size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      if (trim(item.substr(0, eq)) == name) {
        auto v = trim(item.substr(eq + 1));
        // One surrounding pair of quotes is removed. The size test keeps a lone quote from
        // counting as both ends.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        return std::string(v);
      }
    }
  }
  return std::nullopt;
}

std::string Request::content_type() const {
  std::string ct = headers.get_or("Content-Type");
  // Cuts off the parameters and lowercases the rest: "Text/HTML; charset=x" becomes "text/html". A
  // missing header gives whatever get_or falls back to.
  return lower(trim(std::string_view(ct).substr(0, ct.find(';'))));
}

std::string Request::host() const { return headers.get_or("Host"); }

std::string Request::url() const {
  std::string u = scheme() + "://" + host() + raw_path;
  if (!query_string.empty()) u += "?" + query_string;
  return u;
}

// ---- reply budget ----------------------------------------------------------------------

bool ReplyHold::add(const std::shared_ptr<ReplyBudget>& budget, std::size_t more) {
  // Ruling this out first keeps cap_ - more below from wrapping around, since both are unsigned.
  if (more > budget->cap_) return false;
  std::size_t used = budget->used_.load();
  do {
    // With a cap of 100 and 70 in use, 40 more is refused because 70 > 60, and nothing is charged.
    if (used > budget->cap_ - more) return false;
  } while (!budget->used_.compare_exchange_weak(used, used + more));
  if (!share_) {
    share_ = std::make_shared<Share>();
    // The budget is recorded on the first add alone, so later adds to the same hold must use the
    // same budget.
    share_->budget = budget;
  }
  share_->bytes += more;
  return true;
}

ReplyHold Request::reserve_reply(std::size_t bytes) const {
  ReplyHold h;
  // Without a budget, or for a small reply, the hold comes back empty and nothing is charged.
  if (reply_budget && bytes > kUncountedReplyBytes && !h.add(reply_budget, bytes)) {
    HttpError busy(503, "Server busy: too many reply bytes in flight", true);
    busy.headers.set("Retry-After", "1");
    throw busy;
  }
  return h;
}

// ---- response --------------------------------------------------------------------------

Response Response::json(const Json& value, int status) {
  return bytes(json_text::dumps(value), "application/json", status);
}
Awaitable<Response> Response::json_off_loop(Json value, int status) {
  // The value is moved into a closure that lives in the coroutine frame, so it does not depend on
  // the caller's object while the work is suspended.
  auto dump = [v = std::move(value)] { return json_text::dumps(v); };
  std::string body = co_await async::run_blocking(dump);
  co_return bytes(std::move(body), "application/json", status);
}
Response Response::html(std::string body, int status) {
  return bytes(std::move(body), "text/html; charset=utf-8", status);
}
Response Response::text(std::string body, int status) {
  return bytes(std::move(body), "text/plain; charset=utf-8", status);
}
Response Response::bytes(std::string body, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  // An empty type means that no Content-Type header is sent.
  if (!content_type.empty()) r.headers.set("Content-Type", std::move(content_type));
  return r;
}
Response Response::file(std::filesystem::path path, std::string content_type,
                        std::string download_name) {
  Response r;
  r.headers.set("Content-Type", content_type.empty() ? mime_type_for(path) : content_type);
  if (!download_name.empty()) {
    std::string safe;
    for (char c : download_name)
      if (c != '"' && c != '\\' && c != '\r' && c != '\n') safe += c;
    r.headers.set("Content-Disposition", "attachment; filename=\"" + safe + "\"");
  }
  r.file_ = std::make_shared<detail::FileBody>();
  r.file_->path = std::move(path);
  return r;
}
Response Response::temp_file(std::filesystem::path path, std::string content_type, int status) {
  Response r;
  r.status = status;
  if (!content_type.empty()) r.headers.set("Content-Type", std::move(content_type));
  r.file_ = std::make_shared<detail::FileBody>();
  r.file_->path = std::move(path);
  r.file_->conditional = false;
  // The file is deleted when the last copy of the response lets go of the shared FileBody, so the
  // path must belong to this reply alone.
  r.file_->remove = true;
  return r;
}
const std::filesystem::path& Response::file_path() const {
  // Gives responses without a file something lasting to refer to, since a reference is returned.
  static const std::filesystem::path none;
  return file_ ? file_->path : none;
}

detail::FileBody::~FileBody() {
  if (fd >= 0) ::close(fd);
  if (remove) {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which matters in a destructor; a
    // file that is already gone is ignored.
    std::filesystem::remove(path, ec);
  }
}
Response Response::redirect(std::string location, int status) {
  Response r = html("", status);
  r.headers.set("Location", std::move(location));
  return r;
}
Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}
Response Response::stream(std::string content_type, StreamHandler handler) {
  Response r;
  r.headers.set("Content-Type", std::move(content_type));
  r.stream_ = std::move(handler);
  return r;
}
Response Response::sse(SseHandler handler) {
  Response r = stream("text/event-stream; charset=utf-8",
                      [h = std::move(handler)](StreamWriter& out) -> Awaitable<void> {
                        SseWriter w(out);
                        co_await h(w);
                      });
  r.headers.set("Cache-Control", "no-cache");
  // Asks a reverse proxy that honours this header to pass events on at once rather than collect
  // them.
  r.headers.set("X-Accel-Buffering", "no");
  return r;
}
Response Response::multipart_stream(std::string boundary, MultipartHandler handler) {
  // The same boundary goes into the header and the writer. It is given without the leading dashes,
  // which part() adds.
  std::string ct = "multipart/x-mixed-replace; boundary=" + boundary;
  Response r = stream(ct, [h = std::move(handler), boundary](StreamWriter& out) -> Awaitable<void> {
    MultipartWriter w(out, boundary);
    co_await h(w);
  });
  r.headers.set("Cache-Control", "no-cache, no-store, must-revalidate");
  return r;
}

Awaitable<void> SseWriter::data(std::string_view line) {
  // The blank line ends the event: "x" is sent as "data: x" and an empty line. The text must hold
  // no newline, since what follows one would lack the "data: " prefix.
  std::string s = "data: ";
  s.append(line);
  s += "\n\n";
  co_await out_.write(s);
}
Awaitable<void> SseWriter::comment(std::string_view text) {
  // Event-stream clients ignore lines that begin with a colon, so this sends bytes without raising
  // an event.
  std::string s = ": ";
  s.append(text);
  s += "\n\n";
  co_await out_.write(s);
}
Awaitable<void> MultipartWriter::part(std::string_view content_type, std::string_view bytes) {
  std::string s = "--" + boundary_ + "\r\nContent-Type: ";
  s.append(content_type);
  // The length counts the payload alone, not the CRLF after it, so a client can take the part
  // without searching for the next boundary.
  s += "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
  s.append(bytes);
  s += "\r\n";
  // The part goes out in one write, from a string in the coroutine frame that stays alive while
  // the write is suspended.
  co_await out_.write(s);
}

}  // namespace http
