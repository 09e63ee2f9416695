// FluidNC: connection, reader, command path, SD card, configuration and flash settings.
#include "views/CutNetworkView/fluidnc_driver.h"

#include <algorithm>

#include "common/json_text.h"
#include "common/pyvalue.h"
#include "platform/async/timeout.h"

namespace views::CutNetworkView {

namespace {

const char* const kLinkLost = "ALARM: Network connection lost";

bool is_realtime(const std::string& cmd) {
  return cmd == "?" || cmd == "!" || cmd == "~" || cmd == "\x18" || cmd == "\xC2\x85";
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// A path put into a URL as it is: only the characters that would end the path are escaped;
// the HTTP client encodes the rest.
std::string raw_path(const std::string& p) {
  std::string out;
  for (char c : p) {
    if (c == '?') out += "%3F";
    else if (c == '#') out += "%23";
    else out += c;
  }
  return out;
}

std::string last_component(const std::string& s) {
  auto slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// Awaits op and swallows every failure except the caller's cancellation.
template <class T>
async::Awaitable<std::optional<T>> attempt(async::Awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) throw;
  }
  co_return std::nullopt;
}

}  // namespace

FluidNCDriver::FluidNCDriver(Json info) : NetworkDriver(std::move(info)) {
  if (machine_info.is_object()) {
    auto it = machine_info.find("protocol");
    _force_tcp = it != machine_info.end() && it->is_string() && it->get<std::string>() == "fluidnc-tcp";
  }
  _driver_id = "fluidnc";
  _driver_name = "FluidNC";
  _sd_supported = true;
  _upload_supported = true;
}

// ---- connection --------------------------------------------------------------------------

namespace {
async::Awaitable<void> reader_body(std::shared_ptr<FluidNCDriver> d) { co_await d->_reader_loop(); }
}  // namespace

async::Awaitable<void> FluidNCDriver::connect() {
  auto self = std::static_pointer_cast<FluidNCDriver>(shared_from_this());
  HostPort hp = require_ip(machine_info);
  _session = std::make_shared<net::HttpSession>();
  _stopped_answering = false;
  _heard_since_connect = false;
  std::string last_error;
  if (!_force_tcp) {
    for (const char* path : {"/ws", "/websocket"}) {
      try {
        _ws = co_await net::WebSocket::connect(ws_base(hp) + path, timings().connect_timeout, kWsMessageCap);
        _clear_reset_state();
        connected = true;
        _last_rx_ts = monotonic_s();
        _reader_task = async::spawn(reader_body(self), "fluidnc-reader");
        _start_liveness_watch();
        co_return;
      } catch (...) {
        if (async::is_cancellation(std::current_exception())) throw;
        _ws.reset();
      }
    }
  }
  try {
    _tcp = co_await net::TcpStream::connect(hp.host, telnet_port(), timings().connect_timeout);
    _clear_reset_state();
    connected = true;
    _last_rx_ts = monotonic_s();  // FluidNC greets no telnet client: silence counts from here
    _reader_task = async::spawn(reader_body(self), "fluidnc-reader");
    _start_liveness_watch();
    co_return;
  } catch (const net::NetError& e) {
    last_error = e.what();
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) throw;
    last_error = e.what();
  }
  co_await disconnect();
  throw net::NetError(last_error.empty() ? "No compatible FluidNC transport found" : last_error);
}

void FluidNCDriver::_process_line(const std::string& raw) {
  std::string line = pyvalue::strip(raw);
  if (line.empty()) return;
  _wire_log("RX", line);
  _heard_since_connect = true;
  _last_rx_ts = monotonic_s();
  _liveness_miss_count = 0;
  _apply_status_report(line);
  response_queue.push(line);
  if (_push_to_global_sse) _push_to_global_sse(line);
  if (is_startup_banner(line)) _on_banner();
}

async::Awaitable<void> FluidNCDriver::_reader_loop() {
  auto self = shared_from_this();
  _rx_overlong_noted = false;
  std::exception_ptr cancelled;
  try {
    if (auto ws = _ws) {
      for (;;) {
        net::WsMessage m = co_await ws->read();
        if (m.kind == net::WsMessage::Kind::Closed) break;
        if (m.kind != net::WsMessage::Kind::Text) continue;
        for (const auto& l : pyvalue::splitlines(m.data)) {
          if (l.size() > kRxLineCap) {
            _note_overlong_line();
            continue;
          }
          _process_line(l);
        }
      }
    } else if (auto tcp = _tcp) {
      // The unfinished line holds at most kRxLineCap bytes: a longer one is dropped whole, up
      // to its line feed, and the lines after it are read as usual.
      std::string part;
      bool overlong = false;
      auto take = [&](std::string_view piece, bool ends) {
        if (!overlong && part.size() + piece.size() > kRxLineCap) {
          overlong = true;
          std::string().swap(part);
          _note_overlong_line();
        }
        if (!overlong) part.append(piece);
        _rx_held_peak = std::max(_rx_held_peak, part.size());
        if (!ends) return;
        if (!overlong) _process_line(pyvalue::decode_utf8_replace(part));
        part.clear();
        overlong = false;
      };
      for (;;) {
        std::string bytes = co_await tcp->read_some(4096);
        if (bytes.empty()) break;
        std::string_view rest(bytes);
        for (auto nl = rest.find('\n'); nl != std::string_view::npos; nl = rest.find('\n')) {
          take(rest.substr(0, nl + 1), true);
          rest.remove_prefix(nl + 1);
        }
        take(rest, false);
      }
      take({}, true);  // what is left at the end of the stream
    }
  } catch (...) {
    if (async::is_cancellation(std::current_exception())) cancelled = std::current_exception();
  }
  _on_link_lost();
  response_queue.push(kLinkLost);
  if (cancelled) std::rethrow_exception(cancelled);
}

async::Awaitable<void> FluidNCDriver::disconnect() {
  auto self = shared_from_this();
  // Best effort throughout: nothing that fails here keeps the machine from being told to
  // stop or the link from being released.
  co_await _stop_job_and_machine();
  async::Task reader = std::move(_reader_task);
  _reader_task = async::Task();
  reader.cancel();
  if (auto ws = std::move(_ws)) {
    _ws.reset();
    try {
      co_await ws->close(timings().ws_close_timeout);
    } catch (...) {
    }
  }
  if (auto tcp = std::move(_tcp)) {
    _tcp.reset();
    tcp->close();
  }
  if (_session) {
    _session->close();
    _session.reset();
  }
  // The reader ends at once now that its transport is gone; wait so its link-loss line
  // is queued before disconnect returns.
  try {
    co_await async::try_with_timeout(reader.wait(), std::chrono::seconds(1));
  } catch (...) {
  }
  connected = false;
}

async::Awaitable<void> FluidNCDriver::send_command(std::string cmd) {
  auto self = shared_from_this();
  const int resets = static_cast<int>(std::count(cmd.begin(), cmd.end(), '\x18'));
  const bool reset = resets > 0;
  if (reset && job_running()) {
    _job_cancel_note = "a soft reset (Stop) ended it";
    _job_task.cancel();
  }
  const bool realtime = is_realtime(cmd);
  std::string line = cmd + (realtime ? "" : "\n");
  _wire_log("TX", line);
  auto ws = _ws;
  auto tcp = _tcp;
  if (!ws && !tcp) co_return;
  // Real-time bytes go at once; lines wait, in the order asked for, while a reset runs.
  async::AsyncMutex::Guard guard;
  if (!realtime) {
    _tell_if_held();
    guard = co_await _write_lock.scoped();
    co_await _wait_until_ready();
    _line_leaving(cmd);
  }
  if (reset) _reset_writing(resets);
  const bool asks_status = cmd == "?";
  if (asks_status) _status_asking();
  std::exception_ptr failed;
  try {
    if (ws) {
      co_await ws->send_text(line);
    } else {
      co_await tcp->write(line);
    }
  } catch (...) {
    failed = std::current_exception();
  }
  if (asks_status && failed) _status_ask_failed();
  if (reset) _reset_written(!failed, resets);
  if (failed) std::rethrow_exception(failed);
}

// ---- SD card and job start -----------------------------------------------------------------

async::Awaitable<void> FluidNCDriver::_run_start(const std::string& path) {
  co_await _wait_until_started();
  // A run never starts on a lost link, so it never answers as started either.
  if (!connected) _lost_before_start();
  co_await send_command("[ESP220]" + path);
  response_queue.push("[JOB:sd_run]");
  _machine_state = "Unknown";
  _job_progress_pct = 0.0;  // an earlier run's figure says nothing of this one
  _start_monitor();
}

async::Awaitable<bool> FluidNCDriver::upload_and_run(std::string gcode, std::string, std::string filename, bool run) {
  auto self = shared_from_this();
  require_filename(filename);
  if (!_session) throw net::NetError("Not connected");
  auto session = _session;
  std::string url = http_base(require_ip(machine_info)) + "/upload";
  std::vector<net::FormPart> parts{{"file", gcode, filename, "text/plain"}};
  net::HttpReply r = co_await session->post_multipart(url, parts, timings().upload_timeout);
  if (r.status != 200) co_return false;
  if (run) {
    co_await _run_start(filename);
  } else {
    response_queue.push("[JOB:done]");
  }
  co_return true;
}

async::Awaitable<bool> FluidNCDriver::run_file(std::string filename) {
  auto self = shared_from_this();
  std::string target = pyvalue::strip(filename);
  if (target.empty()) co_return false;
  require_filename(target);
  co_await _run_start(target);
  co_return true;
}

std::string FluidNCDriver::_join_sd_path(const std::string& base_path, const std::string& name) {
  std::string base = pyvalue::strip(base_path.empty() ? std::string("/") : base_path);
  if (!starts_with(base, "/")) base = "/" + base;
  if (base != "/") {
    while (!base.empty() && base.back() == '/') base.pop_back();
  }
  std::string clean = pyvalue::strip(name);
  size_t a = clean.find_first_not_of('/');
  clean = a == std::string::npos ? std::string() : clean.substr(a);
  while (!clean.empty() && clean.back() == '/') clean.pop_back();
  if (clean.empty()) return base;
  return base == "/" ? "/" + clean : base + "/" + clean;
}

std::pair<std::string, int64_t> parse_fluidnc_file_line(const std::string& line) {
  std::string inner = line.substr(6);
  if (!line.empty() && line.back() == ']') inner.pop_back();
  std::vector<std::string> parts;
  size_t i = 0;
  for (;;) {
    size_t bar = inner.find('|', i);
    parts.push_back(pyvalue::strip(inner.substr(i, bar == std::string::npos ? std::string::npos : bar - i)));
    if (bar == std::string::npos) break;
    i = bar + 1;
  }
  std::string name = pyvalue::strip(last_component(parts[0]));
  int64_t size = 0;
  for (size_t k = 1; k < parts.size(); ++k) {
    if (starts_with(pyvalue::upper(parts[k]), "SIZE:")) {
      std::string v = pyvalue::strip(parts[k].substr(parts[k].find(':') + 1));
      size = pyvalue::try_parse_int(v).value_or(0);
      break;
    }
  }
  return {name, size};
}

async::Awaitable<void> FluidNCDriver::_discard_queued() {
  while (response_queue.try_pop()) {
  }
  co_return;
}

async::Awaitable<std::vector<SdFileEntry>> FluidNCDriver::list_files(std::optional<std::string> path_arg) {
  auto self = shared_from_this();
  std::string path = pyvalue::strip(path_arg && !path_arg->empty() ? *path_arg : std::string("/"));
  if (path.empty()) path = "/";
  if (!starts_with(path, "/")) path = "/" + path;
  require_filename(path);
  co_await _discard_queued();
  std::string cmd = path == "/" ? std::string("$SD/List") : "$SD/List=" + path;
  co_await send_command(cmd);
  std::vector<SdFileEntry> files;
  double deadline = monotonic_s() + to_seconds(timings().sd_list_deadline);
  const double min_wait = to_seconds(timings().reply_min_wait);
  while (monotonic_s() < deadline) {
    double wait = std::max(min_wait, deadline - monotonic_s());
    auto got = co_await response_queue.pop_for(std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(wait)));
    if (!got) break;
    std::string line = pyvalue::strip(*got);
    SdFileEntry e;
    if (starts_with(line, "[DIR:")) {
      std::string inner = line.substr(5);
      if (!inner.empty() && line.back() == ']') inner.pop_back();
      e.name = pyvalue::strip(inner);
      e.type = "dir";
    } else if (starts_with(line, "[FILE:")) {
      auto parsed = parse_fluidnc_file_line(line);
      e.name = parsed.first;
      e.size = parsed.second;
      e.type = "file";
    } else if (starts_with(line, "[/sd/")) {
      break;
    }
    if (!e.name.empty()) {
      e.path = _join_sd_path(path, e.name);
      files.push_back(std::move(e));
    }
  }
  co_return files;
}

async::Awaitable<bool> FluidNCDriver::delete_file(std::string filename) {
  auto self = shared_from_this();
  size_t a = filename.find_first_not_of('/');
  std::string name = a == std::string::npos ? std::string() : filename.substr(a);
  require_filename(name);
  co_await _discard_queued();
  co_await send_command("$ESP215=/" + name);
  double deadline = monotonic_s() + to_seconds(timings().sd_delete_deadline);
  const double min_wait = to_seconds(timings().reply_min_wait);
  while (monotonic_s() < deadline) {
    double wait = std::max(min_wait, deadline - monotonic_s());
    auto got = co_await response_queue.pop_for(std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(wait)));
    if (!got) break;
    std::string low = pyvalue::lower(pyvalue::strip(*got));
    if (low == "ok") co_return true;
    if (starts_with(low, "error") || low.find("fail") != std::string::npos) co_return false;
  }
  // Silence is no confirmation.
  co_return false;
}

async::Awaitable<std::optional<std::string>> FluidNCDriver::download_file(std::string filename) {
  auto self = shared_from_this();
  if (!_session) co_return std::nullopt;
  auto session = _session;
  std::string path = pyvalue::strip(filename);
  if (path.empty()) co_return std::nullopt;
  require_filename(path);
  if (!starts_with(path, "/")) path = "/" + path;
  size_t a = path.find_first_not_of('/');
  std::string remote = a == std::string::npos ? std::string() : path.substr(a);
  std::string base = http_base(require_ip(machine_info));
  std::vector<std::pair<std::string, net::Pairs>> candidates;
  if (!remote.empty()) candidates.push_back({base + "/" + net::percent_encode("SD/" + remote), {}});
  candidates.push_back({base + "/files" + raw_path(path), {}});
  candidates.push_back({base + "/download", {{"path", path}}});
  candidates.push_back({base + "/files/sd" + raw_path(path), {}});
  candidates.push_back({base + "/download", {{"path", "/sd" + path}}});
  for (const auto& [url, query] : candidates) {
    auto r = co_await attempt(session->get(url, query, timings().download_timeout));
    if (r && r->status >= 200 && r->status < 300) co_return std::move(r->body);
  }
  co_return std::nullopt;
}

// ---- configuration and flash settings ------------------------------------------------------

std::string config_file_name(const std::string& filename) {
  std::string name = last_component(pyvalue::strip(filename));
  return name.empty() ? std::string("config.yaml") : name;
}

async::Awaitable<std::optional<std::string>> FluidNCDriver::read_config_yaml(std::string filename) {
  auto self = shared_from_this();
  if (!_session) co_return std::nullopt;
  auto session = _session;
  std::string name = config_file_name(filename);
  require_filename(name);
  std::string base = http_base(require_ip(machine_info));
  std::string n = raw_path(name);
  std::vector<std::pair<std::string, net::Pairs>> candidates{
      {base + "/" + net::percent_encode("SD/" + name), {}},
      {base + "/files/sd/" + n, {}},
      {base + "/sd/" + n, {}},
      {base + "/files/localfs/" + n, {}},
      {base + "/localfs/" + n, {}},
      {base + "/" + n, {}},
      {base + "/download", {{"path", "/localfs/" + name}}},
      {base + "/download", {{"path", name}}},
  };
  for (const auto& [url, query] : candidates) {
    auto r = co_await attempt(session->get(url, query, timings().config_read_timeout));
    if (!r || r->status != 200) continue;
    std::string text = r->text();
    if (text.empty()) continue;
    std::string probe = pyvalue::lower(pyvalue::lstrip(text));
    if (starts_with(probe, "<!doctype") || starts_with(probe, "<html")) continue;
    if (starts_with(probe, "{") && (probe.find("\"path\"") != std::string::npos ||
                                    probe.find("\"total\"") != std::string::npos ||
                                    probe.find("\"occupation\"") != std::string::npos)) {
      continue;
    }
    co_return text;
  }
  co_return std::nullopt;
}

async::Awaitable<bool> FluidNCDriver::write_config_yaml(std::string content, std::string filename) {
  auto self = shared_from_this();
  if (!_session) co_return false;
  auto session = _session;
  std::string name = config_file_name(filename);
  require_filename(name);
  std::string url = http_base(require_ip(machine_info)) + "/upload";
  using Attempt = std::pair<std::string, std::optional<std::string>>;
  const std::optional<std::string> none;
  const std::vector<Attempt> attempts{
      Attempt(name, std::string("/SD")), Attempt(name, std::string("SD")), Attempt(name, none),
      Attempt("localfs/" + name, none), Attempt("/localfs/" + name, none),
      Attempt(name, std::string("/localfs")), Attempt(name, std::string("localfs")),
  };
  for (const auto& [form_name, path] : attempts) {
    std::vector<net::FormPart> parts{{"file", content, form_name, "text/plain"}};
    if (path) parts.push_back({"path", *path, std::nullopt, ""});
    auto r = co_await attempt(session->post_multipart(url, parts, timings().config_upload_timeout));
    if (r && r->status >= 200 && r->status < 300) co_return true;
  }
  co_return false;
}

async::Awaitable<std::optional<Json>> FluidNCDriver::read_flash_settings() {
  auto self = shared_from_this();
  if (!_session) co_return std::nullopt;
  auto session = _session;
  std::string url = http_base(require_ip(machine_info)) + "/command";
  const net::Pairs query{{"commandText", "[ESP400]"}};
  auto r = co_await attempt(session->get(url, query, timings().command_timeout));
  if (!r || r->status != 200) co_return std::nullopt;
  Json v;
  try {
    v = json_text::loads(r->content_type.find("json") != std::string::npos ? r->body : r->text());
  } catch (...) {
    co_return std::nullopt;
  }
  if (!v.is_object()) co_return std::nullopt;
  Json taken = Json::array();
  if (v.contains("EEPROM") && pyvalue::truthy(v["EEPROM"])) {
    taken = v["EEPROM"];
  } else if (v.contains("eeprom") && pyvalue::truthy(v["eeprom"])) {
    taken = v["eeprom"];
  }
  if (!taken.is_array()) co_return std::nullopt;
  co_return taken;
}

async::Awaitable<bool> FluidNCDriver::write_flash_setting(std::string param, std::string value) {
  auto self = shared_from_this();
  if (!_session) co_return false;
  auto session = _session;
  std::string url = http_base(require_ip(machine_info)) + "/command";
  std::string cmd = "[ESP401]P=" + param + "&V=" + value;
  const net::Pairs query{{"commandText", cmd}};
  auto r = co_await attempt(session->get(url, query, timings().command_timeout));
  co_return r && r->status == 200;
}

}  // namespace views::CutNetworkView
