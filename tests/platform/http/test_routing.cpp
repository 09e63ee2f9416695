// Routing, middleware, errors, parsing and the security rules, through Server::dispatch.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json_text.h"
#include "platform/async/async.h"
#include "platform/http/http.h"

using http::Awaitable;
using http::Request;
using http::Response;

namespace {

constexpr std::uint16_t kPort = 8123;
const std::string kHost = "127.0.0.1:8123";

// Builds by hand the Request that dispatch expects, splitting the target at its first '?':
// "/q?a=1&a=2" gives raw_path "/q" and query_string "a=1&a=2".
Request make(std::string method, std::string target, std::string body = {},
             http::Pairs headers = {}) {
  Request r;
  r.method = std::move(method);
  auto q = target.find('?');
  r.raw_path = target.substr(0, q);
  // The guard matters: without a '?' q is npos, q + 1 wraps to 0, and the whole target would
  // become the query string.
  if (q != std::string::npos) r.query_string = target.substr(q + 1);
  // Both forms are kept, because an encoded slash is a plain slash in path and can be told from a
  // separator in raw_path alone.
  r.path = http::percent_decode(r.raw_path);
  // The default Host goes in before the caller's headers, so a test that passes a Host of its own
  // has it take effect.
  r.headers.set("Host", kHost);
  for (auto& [k, v] : headers) r.headers.set(k, v);
  r.body = std::move(body);
  return r;
}

// Makes a handler that replies with its tag and the route parameters, so a test can tell which
// route was chosen and what it extracted. The coroutine reads tag through the lambda object, so
// the stored handler has to outlive the call.
http::Handler echo(std::string tag) {
  return [tag](Request& req) -> Awaitable<Response> {
    Json params = Json::object();
    for (const auto& [k, v] : req.params) params[k] = v;
    co_return Response::json({{"tag", tag}, {"params", params}});
  };
}

// gtest builds a new fixture for each test, so routes, middleware and error handlers set on server
// in one test do not reach the next.
struct Routing : ::testing::Test {
  // The options are filled in by a lambda called on the spot, because the port has to be set
  // before the server is constructed.
  http::Server server{[] {
    http::ServerOptions o;
    o.port = kPort;
    return o;
  }()};

  // Runs dispatch to its end on the async loop and hands back the reply, so tests read as plain
  // synchronous code. Server and request are passed as coroutine parameters rather than captured:
  // parameters live in the coroutine frame, while captures would belong to a temporary lambda.
  Response call(Request req) {
    return async::run_main_value(
        [](http::Server& s, Request r) -> Awaitable<Response> { co_return co_await s.dispatch(r); }(
            server, std::move(req)));
  }
  Response call(std::string method, std::string target, std::string body = {},
                http::Pairs headers = {}) {
    return call(make(std::move(method), std::move(target), std::move(body), std::move(headers)));
  }
  Json body_json(const Response& r) { return json_text::loads(r.body); }
};

}  // namespace

TEST_F(Routing, ParametersPatternsAndTrailingSlashes) {
  http::Group api("views-NestApiView", "/api");
  // The pattern has to cover the whole segment: "ab12" matches, while "XYZ" has no character in
  // the set and ends as a 404.
  api.get("/jobs/<job_id:[a-f0-9]+>", "job_status", echo("job"));
  api.get("/jobs/active", "active", echo("active"));
  api.get("/n/<n:int>", "num", echo("num"));
  // A path parameter may span slashes, so "a/b%20c.txt" arrives as the single decoded value "a/b
  // c.txt".
  api.get("/files/<p:path>", "files", echo("files"));
  // Registered with a trailing slash but reached with and without it; the job route shows the same
  // tolerance the other way round.
  api.get("/status/", "status", echo("status"));
  http::Group pages("views-NestView");
  // The pattern stops at a real slash but lets an encoded one through: "/input/job%2F1" yields
  // "job/1" while "/input/a/b" is a 404. Matching must therefore see the path before it is
  // decoded.
  pages.get("/input/<job_id:[^/]+>", "input", echo("input"));
  http::Group views;  // a group of groups, as the shell registers its views
  // Routes are added before this line, since both groups are moved from here. The outer group has
  // neither name nor prefix, so the inner names and the "/api" prefix hold unchanged in the
  // lookups below.
  views.add(std::move(api)).add(std::move(pages));
  server.add_group(std::move(views));

  // Tag and params are compared for status 200 alone; the 404 rows leave them blank.
  struct Case {
    std::string target;
    int status;
    std::string tag;
    Json params;
  };
  const Case cases[] = {
      {"/api/jobs/ab12", 200, "job", {{"job_id", "ab12"}}},
      {"/api/jobs/ab12/", 200, "job", {{"job_id", "ab12"}}},
      {"/api/jobs/XYZ", 404, "", nullptr},
      {"/api/jobs/active", 200, "active", Json::object()},  // literal beats pattern
      {"/api/n/-42", 200, "num", {{"n", "-42"}}},
      {"/api/n/4x", 404, "", nullptr},
      {"/api/files/a/b%20c.txt", 200, "files", {{"p", "a/b c.txt"}}},
      {"/api/status", 200, "status", Json::object()},
      {"/api/status/", 200, "status", Json::object()},
      {"/input/job%2F1", 200, "input", {{"job_id", "job/1"}}},
      {"/input/a/b", 404, "", nullptr},
      {"/nowhere", 404, "", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = call("GET", c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      auto j = body_json(r);
      EXPECT_EQ(j["tag"], c.tag);
      EXPECT_EQ(j["params"], c.params);
    }
  }

  // A value that names no route parameter goes into the query string, form-encoded: x = "1 2"
  // becomes "?x=1+2".
  EXPECT_EQ(server.url_for("views-NestApiView.job_status", {{"job_id", "ab"}, {"x", "1 2"}}),
            "/api/jobs/ab?x=1+2");
  // A slash is escaped in an ordinary parameter, so the URL matches its route again, but kept in a
  // path parameter, as the next check shows.
  EXPECT_EQ(server.url_for("views-NestView.input", {{"job_id", "a/b"}}), "/input/a%2Fb");
  EXPECT_EQ(server.url_for("views-NestApiView.files", {{"p", "x/y.svg"}}), "/api/files/x/y.svg");
  // A missing route parameter and an unknown endpoint name both throw, instead of giving a broken
  // URL.
  EXPECT_THROW(server.url_for("views-NestApiView.job_status"), std::invalid_argument);
  EXPECT_THROW(server.url_for("nope.nope"), std::invalid_argument);
}

TEST_F(Routing, MethodNotAllowedAndHead) {
  server.get("/health", "health", echo("health"));
  server.route("/thing", {"POST", "DELETE"}, "thing", echo("thing"));
  auto r = call("POST", "/health");
  EXPECT_EQ(r.status, 405);
  // A route added with get also answers HEAD and says so in Allow; one added with route lists just
  // its own methods, in the order given.
  EXPECT_EQ(r.headers.get_or("Allow"), "GET, HEAD");
  EXPECT_EQ(call("HEAD", "/health").status, 200);
  EXPECT_EQ(call("DELETE", "/thing/").status, 200);
  EXPECT_EQ(call("GET", "/thing").headers.get_or("Allow"), "POST, DELETE");
}

TEST_F(Routing, QueryArgsFormsAndCookies) {
  server.route("/q", {"GET", "POST"}, "q", [](Request& req) -> Awaitable<Response> {
    Json j;
    j["a"] = req.arg_or("a");
    j["a_all"] = req.arg_all("a");
    j["b"] = req.arg_or("b");
    j["c"] = req.arg_or("c");
    // The query holds "d=", and an argument with an empty value counts as absent here. Form values
    // differ: the empty x in the body is kept in its place in the list.
    j["d_present"] = req.arg("d").has_value();
    j["form_x"] = req.form_values("x");
    j["sid"] = req.cookie("sid").value_or("");
    co_return Response::json(j);
  });
  // The value of c checks the decoding order: '+' turns into a space before percent escapes are
  // resolved, so "%2B" ends as a literal plus. The quotes around the sid cookie are not part of
  // its value.
  auto r = call("POST", "/q?a=1&a=2&b=x+y&c=%C3%A9%2B&d=", "x=1&x=&x=a+b",
                {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Cookie", "theme=dark; sid=\"abc\""}});
  auto j = body_json(r);
  EXPECT_EQ(j["a"], "1");
  EXPECT_EQ(j["a_all"], Json::array({"1", "2"}));
  EXPECT_EQ(j["b"], "x y");
  EXPECT_EQ(j["c"], "\xC3\xA9+");
  EXPECT_EQ(j["d_present"], false);
  EXPECT_EQ(j["form_x"], Json::array({"1", "", "a b"}));
  EXPECT_EQ(j["sid"], "abc");
}

TEST_F(Routing, MultipartKeepsRepeatedNamesInOrder) {
  server.route("/upload", {"POST"}, "upload", [](Request& req) -> Awaitable<Response> {
    Json files = Json::array();
    for (const auto* f : req.files_named("file"))
      files.push_back({{"name", f->name}, {"type", f->type}, {"body", f->body}});
    co_return Response::json({{"files", files}, {"note", req.form_values("note")}});
  });
  std::string b = "XyZb0undary";
  // The first file's content contains a line break and two dashes, which look like the start of a
  // delimiter but lack the boundary. The second file has a NUL byte, so its string is built with
  // an explicit length of 5; a bare literal would end at the NUL.
  std::string body =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nfirst\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.svg\"\r\n"
      "Content-Type: image/svg+xml\r\n\r\n<svg/>\r\n--\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b b.dxf\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n" + std::string("0\0\r\n1", 5) + "\r\n" +
      "--" + b + "\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nsecond\r\n" +
      "--" + b + "--\r\n";
  // The boundary is quoted here and bare in the malformed request below, so both spellings are
  // exercised.
  auto r = call("POST", "/upload", body,
                {{"Content-Type", "multipart/form-data; boundary=\"" + b + "\""}});
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = body_json(r);
  ASSERT_EQ(j["files"].size(), 2u);
  EXPECT_EQ(j["files"][0]["name"], "a.svg");
  EXPECT_EQ(j["files"][0]["type"], "image/svg+xml");
  // The part's bytes are "<svg/>", CRLF, "--", CRLF and then the delimiter. The last CRLF belongs
  // to the delimiter and is dropped; the earlier one is content.
  EXPECT_EQ(j["files"][0]["body"], "<svg/>\r\n--");
  EXPECT_EQ(j["files"][1]["name"], "b b.dxf");
  EXPECT_EQ(j["files"][1]["body"], std::string("0\0\r\n1", 5));
  // The two notes lie on either side of the files, and their order still holds.
  EXPECT_EQ(j["note"], Json::array({"first", "second"}));

  // This part ends without the blank line that closes its headers, so the body is refused as a
  // whole.
  auto bad = call("POST", "/upload", "--" + b + "\r\nbroken",
                  {{"Content-Type", "multipart/form-data; boundary=" + b}});
  EXPECT_EQ(bad.status, 400);
}

TEST_F(Routing, FormBodiesOfTooManyPartsAre413) {
  server.route("/form", {"POST"}, "form", [](Request& req) -> Awaitable<Response> {
    // Fields and files are summed because the limit covers both kinds together.
    co_return Response::json({{"parts", req.form().size() + req.files().size()}});
  });
  const std::string b = "bnd";
  // Builds n empty parts, every odd one with a filename, so that about half count as files.
  // Neither kind alone reaches the limit.
  auto multipart = [&](std::size_t n) {
    std::string body;
    for (std::size_t i = 0; i < n; ++i)
      body += "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"" + (i % 2 ? "; filename=\"f\"" : "") +
              "\r\n\r\n\r\n";
    return body + "--" + b + "--\r\n";
  };
  auto urlencoded = [](std::size_t n) {
    std::string body;
    // Each "a&" is one field with an empty value. The text ends in '&', and the empty piece after
    // it must not count, or the case at the exact limit would fail.
    for (std::size_t i = 0; i < n; ++i) body += "a&";
    return body;
  };
  const std::string mp = "multipart/form-data; boundary=" + b, ue = "application/x-www-form-urlencoded";
  struct Case {
    std::string type, body;
    int status;
  } cases[] = {{mp, multipart(http::kMaxFormParts), 200},
               {mp, multipart(http::kMaxFormParts + 1), 413},
               {ue, urlencoded(http::kMaxFormParts), 200},
               {ue, urlencoded(http::kMaxFormParts + 1), 413}};
  for (const auto& c : cases) {
    auto r = call("POST", "/form", c.body, {{"Content-Type", c.type}});
    EXPECT_EQ(r.status, c.status) << c.type << " " << c.body.size();
    if (c.status == 200) EXPECT_EQ(body_json(r)["parts"], http::kMaxFormParts);
    else EXPECT_EQ(body_json(r)["error"], "Too many form parts");
  }
}

TEST_F(Routing, InvalidJsonIs400EvenWithACatchAllErrorPage) {
  server.route("/j", {"POST"}, "j", [](Request& req) -> Awaitable<Response> {
    co_return Response::json({{"got", req.json()}});
  });
  // This page would turn an uncaught exception into an HTML 500. The bad body must keep its own
  // 400 with a JSON error although the page is set.
  server.set_error_handler(http::ErrorKind::ServerError,
                           [](Request&, const http::ErrorInfo&) -> Awaitable<Response> {
                             co_return Response::html("<h1>500</h1>", 500);
                           });
  auto bad = call("POST", "/j", "{nope");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.content_type(), "application/json");
  EXPECT_TRUE(body_json(bad).contains("error"));
  // NaN is accepted on input, though it is not standard JSON, and written back as null.
  auto ok = call("POST", "/j", "{\"a\": NaN, \"b\": [1, 2.5]}");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"got\": {\"a\": null, \"b\": [1, 2.5]}}");  // replies hold JSON only
}

// A body past the reader's limits is refused as it is read, before a value is built.
TEST_F(Routing, JsonPastTheReadersLimitsIs400Or413) {
  server.route("/j", {"POST"}, "j", [](Request& req) -> Awaitable<Response> {
    co_return Response::json({{"got", req.json().size()}});
  });
  std::string values = "[0";  // one more than the limit, with the list
  // Starting at 1 accounts for the 0 already in the text: with a limit of 3 the result is
  // "[0,0,0", three numbers plus the list itself, which makes four values.
  for (std::size_t i = 1; i < json_text::kMaxLoadValues; ++i) values += ",0";
  const struct {
    std::string body;
    int status;
    // Null means that the status alone is checked.
    const char* error;
  } cases[] = {
      {std::string(json_text::kMaxDepth, '[') + std::string(json_text::kMaxDepth, ']'), 200, nullptr},
      {std::string(500, '[') + std::string(500, ']'), 400, "Failed when parsing body as json: JSON nested more than 32 deep"},
      {values + "]", 413, "Failed when parsing body as json: JSON of more than 10000000 values"},
  };
  for (const auto& c : cases) {
    auto r = call("POST", "/j", c.body);
    // Only the start of the body is printed, since the largest is about 20 MB.
    EXPECT_EQ(r.status, c.status) << c.body.substr(0, 40);
    if (c.error) {
      EXPECT_EQ(body_json(r), (Json{{"error", c.error}}));
    }
  }
}

TEST_F(Routing, MiddlewareOrderShortCircuitAndErrorHandlers) {
  std::vector<std::string> trail;
  server.get("/ok", "ok", [&](Request& req) -> Awaitable<Response> {
    // The handler dereferences the context value unchecked, so it relies on the first middleware
    // having set it.
    trail.push_back("handler:" + *req.ctx.get<std::string>("who"));
    co_return Response::text("fine");
  });
  server.get("/boom", "boom", [](Request&) -> Awaitable<Response> {
    throw std::runtime_error("kaput");
    // The unreachable co_return makes the lambda a coroutine, so the exception is raised when the
    // handler is awaited. Without it the lambda would be an ordinary function that throws as it is
    // called.
    co_return Response::text("never");
  });
  server.get("/deny", "deny", [](Request&) -> Awaitable<Response> {
    throw http::Forbidden();
    co_return Response::text("never");
  });
  server.get("/teapot", "teapot", [](Request&) -> Awaitable<Response> {
    throw http::HttpError(418, "short and stout");
    co_return Response::text("never");
  });
  server.on_request([&](Request& req) -> Awaitable<std::optional<Response>> {
    trail.push_back("mw1");
    req.ctx.set<std::string>("who", "mw1");
    // A returned Response ends the chain: with "?stop=1" neither the second middleware nor the
    // handler runs. An empty optional passes the request on.
    if (req.arg("stop")) co_return Response::text("stopped", 202);
    co_return std::nullopt;
  });
  server.on_request([&](Request&) -> Awaitable<std::optional<Response>> {
    trail.push_back("mw2");
    co_return std::nullopt;
  });
  // Response middleware also runs on error pages, which the header check on the 404 below
  // confirms.
  server.on_response([&](Request&, Response& r) -> Awaitable<void> {
    r.header("X-Content-Type-Options", "nosniff");
    co_return;
  });
  server.set_error_handler(http::ErrorKind::NotFound,
                           [&](Request& req, const http::ErrorInfo& e) -> Awaitable<Response> {
                             trail.push_back("404 page, ctx " +
                                             req.ctx.get_or<std::string>("who", "-"));
                             co_return Response::html("missing", e.status);
                           });
  server.set_error_handler(http::ErrorKind::ServerError,
                           [&](Request&, const http::ErrorInfo& e) -> Awaitable<Response> {
                             // The status is fixed at 500 instead of taken from e.status, so the
                             // 403, 405 and 418 that fall through to this page all come out as
                             // 500.
                             co_return Response::html("500: " + e.message, 500);
                           });

  auto r = call("GET", "/ok");
  EXPECT_EQ(r.body, "fine");
  EXPECT_EQ(r.headers.get_or("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(trail, (std::vector<std::string>{"mw1", "mw2", "handler:mw1"}));

  // The trail is shared by all calls in this test and has to be emptied before each one whose
  // order is compared.
  trail.clear();
  r = call("GET", "/ok?stop=1");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(trail, (std::vector<std::string>{"mw1"}));

  trail.clear();
  r = call("GET", "/missing");  // middleware runs before the error page
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.headers.get_or("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(trail, (std::vector<std::string>{"mw1", "mw2", "404 page, ctx mw1"}));

  EXPECT_EQ(call("GET", "/boom").body, "500: kaput");
  // No handler of their own: Forbidden, 405 and other statuses go to the catch-all.
  EXPECT_EQ(call("GET", "/deny").body, "500: Forbidden");
  EXPECT_EQ(call("POST", "/ok").status, 500);
  EXPECT_EQ(call("GET", "/teapot").body, "500: short and stout");

  // An error page that fails itself: the last-resort plain text.
  server.set_error_handler(http::ErrorKind::ServerError,
                           [](Request&, const http::ErrorInfo&) -> Awaitable<Response> {
                             // Setting a handler for the same kind replaces the earlier page. The
                             // text thrown here must not reach the client: the final body is
                             // compared exactly with the fixed fallback.
                             throw std::runtime_error("template missing");
                             co_return Response::text("never");
                           });
  r = call("GET", "/boom");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type(), "text/plain; charset=utf-8");
  EXPECT_EQ(r.body, "Internal Server Error");
}

TEST_F(Routing, HostAndOriginRules) {
  server.route("/act", {"GET", "POST"}, "act", [](Request&) -> Awaitable<Response> {
    co_return Response::json({{"ok", true}});
  });
  int api_calls = 0;
  server.get("/api/poke", "poke", [&](Request&) -> Awaitable<Response> {
    ++api_calls;
    co_return Response::text("poked");
  });
  server.get("/page", "page", [](Request&) -> Awaitable<Response> {
    co_return Response::html("<p>hi</p>");
  });
  server.get("/stream", "stream", [](Request&) -> Awaitable<Response> {
    // The writer sends nothing, as the checks look at the status and at is_stream alone.
    co_return Response::sse([](http::SseWriter&) -> Awaitable<void> { co_return; });
  });
  struct Case {
    std::string method;
    http::Pairs headers;
    int status;
  };
  const Case cases[] = {
      {"GET", {}, 200},
      {"GET", {{"Host", "localhost:8123"}}, 200},
      {"GET", {{"Host", "[::1]:8123"}}, 200},
      {"GET", {{"Host", "evil.example"}}, 403},
      {"GET", {{"Host", "evil.example:8123"}}, 403},
      {"GET", {{"Host", "127.0.0.1:9999"}}, 403},
      {"GET", {{"Origin", "http://127.0.0.1:8123"}}, 200},
      {"GET", {{"Sec-Fetch-Site", "same-origin"}}, 200},
      {"GET", {{"Sec-Fetch-Site", "none"}}, 200},
      // another site may not read JSON, whatever the path
      {"GET", {{"Origin", "http://evil.example"}}, 403},
      {"GET", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"HEAD", {{"Sec-Fetch-Site", "same-site"}}, 403},
      {"POST", {}, 200},
      {"POST", {{"Origin", "http://127.0.0.1:8123"}}, 200},
      {"POST", {{"Origin", "http://localhost:8123"}, {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"POST", {{"Origin", "http://evil.example"}}, 403},
      {"POST", {{"Origin", "http://127.0.0.1:8124"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"POST", {{"Sec-Fetch-Site", "cross-site"}}, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + (c.headers.empty() ? "" : c.headers[0].second));
    EXPECT_EQ(call(c.method, "/act", "", c.headers).status, c.status);
  }
  // Pages stay readable from anywhere; streams and API routes do not, and an API handler
  // is not even run for a foreign reader.
  const http::Pairs foreign[] = {{{"Origin", "http://evil.example"}},
                                 {{"Sec-Fetch-Site", "cross-site"}}};
  for (const auto& h : foreign) {
    SCOPED_TRACE(h[0].second);
    EXPECT_EQ(call("GET", "/page", "", h).status, 200);
    EXPECT_EQ(call("GET", "/stream", "", h).status, 403);
    EXPECT_EQ(call("GET", "/api/poke", "", h).status, 403);
  }
  EXPECT_EQ(api_calls, 0);
  // This local request proves that the route works, so the zero above was not due to a missing
  // route. It has to follow that check, because it raises the counter to 1.
  EXPECT_EQ(call("GET", "/api/poke").body, "poked");
  EXPECT_TRUE(call("GET", "/stream").is_stream());
}

TEST_F(Routing, StaticRoutesStayInsideTheirFolder) {
  namespace fs = std::filesystem;
  // The process id keeps parallel runs apart, and the removal clears what an earlier run with the
  // same id may have left.
  fs::path root = fs::temp_directory_path() / ("tv_static_" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "www" / "sub");
  std::ofstream(root / "www" / "style.css") << "body{}";
  std::ofstream(root / "www" / "sub" / "a b.svg") << "<svg/>";
  // The file lies beside the served folder, so one step up from "www" would reach it.
  std::ofstream(root / "secret.txt") << "secret";
  // The link's own path is inside the folder and contains no dots, so a check on the path text
  // alone would let it through; its target has to be resolved.
  fs::create_symlink(root / "secret.txt", root / "www" / "link.txt");
  server.add_static("/www", root / "www", "www");
  server.add_static_file("/style.css", root / "www" / "style.css", "style_root");

  auto r = call("GET", "/www/style.css");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "body{}");
  EXPECT_EQ(r.content_type(), "text/css; charset=utf-8");
  std::string lm = r.headers.get_or("Last-Modified");
  EXPECT_NE(lm.find(" GMT"), std::string::npos);
  EXPECT_EQ(call("GET", "/style.css").body, "body{}");
  EXPECT_EQ(call("GET", "/www/sub/a%20b.svg").content_type(), "image/svg+xml");
  // Sending the server's own Last-Modified value back must give 304 with no body.
  auto cached = call("GET", "/www/style.css", "", {{"If-Modified-Since", lm}});
  EXPECT_EQ(cached.status, 304);
  EXPECT_TRUE(cached.body.empty());
  auto head = call("HEAD", "/www/style.css");
  // HEAD reports the size GET would send, 6 bytes for "body{}", while its own body stays empty.
  EXPECT_EQ(head.headers.get_or("Content-Length"), "6");
  EXPECT_TRUE(head.body.empty());
  // A static folder can be addressed by its endpoint name or through the shared "static" endpoint
  // with the folder's name as a parameter.
  EXPECT_EQ(server.url_for("www", {{"filename", "sub/a b.svg"}}), "/www/sub/a%20b.svg");
  EXPECT_EQ(server.url_for("static", {{"name", "www"}, {"filename", "x.css"}}), "/www/x.css");

  // The targets cover plain, encoded and half-encoded parent steps, backslashes as separators, an
  // encoded NUL, the outward link, folders and a missing file. All of them get the same 404.
  for (std::string bad : {"/www/../secret.txt", "/www/sub/../../secret.txt",
                          "/www/%2e%2e/secret.txt", "/www/%2E%2E%2Fsecret.txt",
                          "/www/..%5csecret.txt", "/www/sub\\..\\..\\secret.txt",
                          "/www/style.css%00.png", "/www/link.txt", "/www/sub", "/www/",
                          "/www/nothing.css"}) {
    SCOPED_TRACE(bad);
    auto rr = call("GET", bad);
    EXPECT_EQ(rr.status, 404);
    // Several targets contain the word themselves, so this also fails if the error body repeats
    // the requested path.
    EXPECT_EQ(rr.body.find("secret"), std::string::npos);
  }
  EXPECT_EQ(call("POST", "/www/style.css").status, 405);
  // The checks above are EXPECT, which carry on after a failure, so the folder is still removed;
  // an ASSERT would return before this line.
  fs::remove_all(root);
}
