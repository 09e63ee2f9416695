// Nested sheets downloaded as DXF or SVG files, several sheets as one ZIP archive; and the
// nesting hand-off to the nest page.
#include <zip.h>

#include <stdexcept>

#include "platform/logging/logging.h"
#include "platform/async/async.h"
#include "common/pyvalue.h"
#include "platform/xml/xml.h"
#include "utils/dxf_processor/dxf_processor.h"
#include "views/NestApiView/NestApiView.h"

namespace views::NestApiView {

using pyvalue::truthy;

namespace {

http::Response error_reply(const std::string& text, int status = 400) {
  return http::Response::json(Json{{"error", text}}, status);
}

// The name goes between the quotes unescaped, so callers pass one built from _safe_download_name,
// which drops quotes, backslashes and line breaks.
http::Response file_reply(std::string bytes, const std::string& type, const std::string& filename) {
  http::Response r = http::Response::bytes(std::move(bytes), type);
  r.header("Content-Disposition", "attachment; filename=\"" + filename + "\"");
  return r;
}

// For a body that is not an object, base stays empty; sheets is empty too, so the handlers answer
// 400 before base is used.
struct DownloadRequest {
  Json sheets = Json::array();
  std::string base;
  std::string unit = "mm";
};

DownloadRequest read_download(const http::Request& request) {
  const Json& body = body_or_empty(request);
  DownloadRequest d;
  if (!body.is_object()) return d;
  // Anything but an array counts as no sheets, and the handlers then report it as such.
  if (auto it = body.find("sheets"); it != body.end() && it->is_array()) d.sheets = *it;
  std::string name = "Nesting_Sheet";
  if (auto it = body.find("filename"); it != body.end()) name = pyvalue::str(*it);
  d.base = _safe_download_name(name);
  if (auto it = body.find("unit"); it != body.end()) d.unit = pyvalue::str(*it);
  return d;
}

// The exporter answers markup it cannot read with no bytes; an empty file presented as the
// drawing would hide that, so such a sheet fails like any other conversion.
std::string dxf_of(const Json& sheet, const std::string& unit) {
  if (!sheet.is_string()) throw std::runtime_error("the sheet is not SVG text");
  const std::string& svg = sheet.get_ref<const std::string&>();
  std::string bytes = dxf_processor::DXFProcessor::svg_to_dxf_bytes(svg, unit);
  if (!bytes.empty()) return bytes;
  // This parse serves only to obtain the parser's message; markup that parses and still gave no
  // bytes gets the plain error below.
  try {
    xml::parse(svg);
  } catch (const xml::ParseError& e) {
    throw std::runtime_error(std::string("the sheet is not well-formed SVG (") + e.what() + ")");
  }
  throw std::runtime_error("the sheet is not well-formed SVG");
}

// Counts UTF-8 characters by skipping continuation bytes (10xxxxxx): for C3 A9 the first byte
// counts and the second does not, giving 1.
size_t char_count(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// Holds the hook in a function-local static, so it exists from the first use, whichever source
// file's initialisers run first. It is empty until set_prepare_nesting_input fills it.
PrepareNestingInputFn& prepare_fn() {
  static PrepareNestingInputFn fn;
  return fn;
}

}  // namespace

std::string _safe_download_name(const std::string& name, const std::string& fallback) {
  std::string out;
  for (unsigned char c : name) {
    // Bytes of 0x80 and above are kept, so UTF-8 names survive.
    if (c < 0x20 || c == 0x7F || c == '"' || c == '/' || c == '\\') continue;
    out += static_cast<char>(c);
  }
  // Has to follow the filter above, since dropping a slash can bring two dots together: "./."
  // becomes ".." and is erased here. "../../a" ends as "a", and "../" ends empty and takes the
  // fallback.
  for (size_t pos; (pos = out.find("..")) != std::string::npos;) out.erase(pos, 2);
  out = pyvalue::strip(out);
  return out.empty() ? fallback : out;
}

// Builds the archive in memory. The entries' bytes are not copied by zip_source_buffer, and libzip
// reads them only in zip_close, so the vector must stay unchanged until then.
std::string _zip_entries(const std::vector<std::pair<std::string, std::string>>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) throw std::runtime_error(zip_error_strerror(&err));
  // The archive takes over one reference and drops it on closing; this extra one keeps the buffer
  // alive so the finished bytes can be read back.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) {
    zip_source_free(src);
    throw std::runtime_error(zip_error_strerror(&err));
  }
  auto fail = [&](const std::string& what) {
    // The text is taken first because zip_discard frees za along with its error state.
    std::string msg = what + ": " + zip_strerror(za);
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error(msg);
  };
  for (const auto& [name, data] : entries) {
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    if (!s) fail("zip entry");
    // With the overwrite flag a repeated name replaces the earlier entry instead of failing.
    zip_int64_t idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      // zip_file_add owns the source only when it succeeds, so a failed add leaves it to be freed
      // here.
      zip_source_free(s);
      fail("zip entry");
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 0);
  }
  // The archive is written at this point; on failure za is still open, which is why fail may
  // discard it.
  if (zip_close(za) < 0) fail("zip close");
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    if (size > 0) {
      out.resize(static_cast<size_t>(size));
      zip_source_read(src, out.data(), static_cast<zip_uint64_t>(size));
    }
    zip_source_close(src);
  }
  zip_source_free(src);
  return out;
}

http::Awaitable<http::Response> download_zip(http::Request& request) {
  DownloadRequest d = read_download(request);
  auto logger = applog::get("views.NestApiView");
  const Json first = d.sheets.empty() ? Json(nullptr) : d.sheets[0];
  if (!d.sheets.empty() && truthy(first))
    logger->info("First sheet length: {}", first.is_string() ? char_count(first.get<std::string>()) : pyvalue::str(first).size());
  if (d.sheets.empty()) co_return error_reply("No sheets provided");
  if (!truthy(first)) co_return error_reply("First sheet is empty or None");
  if (d.sheets.size() == 1) {
    // The sheet and unit are captured by value, so the worker thread shares nothing with the
    // request.
    auto convert = [sheet = first, unit = d.unit] { return dxf_of(sheet, unit); };
    std::string bytes;
    std::string failure;
    try {
      bytes = co_await async::run_blocking(convert);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    if (!failure.empty()) {
      logger->error("DXF conversion error: {}", failure);
      co_return error_reply("Failed to convert SVG to DXF: " + failure);
    }
    co_return file_reply(std::move(bytes), "application/dxf", d.base + ".dxf");
  }
  // One bad sheet does not spoil the archive: if the second of three fails, it holds base_1.dxf,
  // Error_Sheet_2.txt and base_3.dxf. The numbers follow the sheet's position in the request.
  auto build = [sheets = d.sheets, unit = d.unit, base = d.base] {
    std::vector<std::pair<std::string, std::string>> entries;
    for (size_t i = 0; i < sheets.size(); ++i) {
      std::string n = std::to_string(i + 1);
      try {
        entries.emplace_back(base + "_" + n + ".dxf", dxf_of(sheets[i], unit));
      } catch (const std::exception& e) {
        entries.emplace_back("Error_Sheet_" + n + ".txt", std::string("Failed to convert: ") + e.what());
      }
    }
    return _zip_entries(entries);
  };
  std::string zip = co_await async::run_blocking(build);
  co_return file_reply(std::move(zip), "application/zip", d.base + ".zip");
}

http::Awaitable<http::Response> download_svg(http::Request& request) {
  DownloadRequest d = read_download(request);
  if (d.sheets.empty()) co_return error_reply("No sheets provided");
  if (!truthy(d.sheets[0])) co_return error_reply("First sheet is empty");
  if (d.sheets.size() == 1) {
    // No conversion happens here, so a sheet that is not text raises an exception, and among
    // several sheets it ends the whole download.
    if (!d.sheets[0].is_string()) throw std::runtime_error("sheet SVG must be text");
    co_return file_reply(d.sheets[0].get<std::string>(), "image/svg+xml", d.base + ".svg");
  }
  std::vector<std::pair<std::string, std::string>> entries;
  for (size_t i = 0; i < d.sheets.size(); ++i) {
    if (!d.sheets[i].is_string()) throw std::runtime_error("sheet SVG must be text");
    entries.emplace_back(d.base + "_" + std::to_string(i + 1) + ".svg", d.sheets[i].get<std::string>());
  }
  auto build = [entries = std::move(entries)] { return _zip_entries(entries); };
  std::string zip = co_await async::run_blocking(build);
  co_return file_reply(std::move(zip), "application/zip", d.base + ".zip");
}

void set_prepare_nesting_input(PrepareNestingInputFn fn) { prepare_fn() = std::move(fn); }

http::Awaitable<http::Response> prepare(http::Request& request) {
  const Json& body = request.json();
  const Json& payload = pyvalue::or_empty_object(body);
  // Works on a copy, so replacing the hook during the wait does not touch the call in progress.
  PrepareNestingInputFn fn = prepare_fn();
  if (!fn) co_return error_reply("Nesting preparation is not available", 501);
  Json result;
  std::optional<http::Response> failure;
  try {
    result = co_await fn(request, payload);
  } catch (const NestPrepareError& e) {
    failure = error_reply(e.what(), e.status);
  } catch (const std::exception& e) {
    // A cancelled request must go on unwinding; without this rethrow it would be answered as a
    // 500.
    if (async::is_cancellation(std::current_exception())) throw;
    failure = error_reply(std::string("Failed to prepare nesting input: ") + e.what(), 500);
  }
  if (failure) co_return std::move(*failure);
  // A result without an id still counts as success, with nesting_input_id null.
  Json id = result.is_object() && result.contains("nesting_input_id") ? result["nesting_input_id"] : Json(nullptr);
  co_return http::Response::json(Json{{"success", true}, {"nesting_input_id", id}, {"redirect", "/nest"}});
}

}  // namespace views::NestApiView
