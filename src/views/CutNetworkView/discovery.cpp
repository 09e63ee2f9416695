// mDNS discovery and the port-23 subnet scan.
#include "views/CutNetworkView/discovery.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <memory>
#include <set>

#include "platform/logging/logging.h"
#include "common/pyvalue.h"
#include "platform/async/timeout.h"
#include "platform/net/net.h"
#include "views/CutNetworkView/CutNetworkView.h"

namespace views::CutNetworkView {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using boost::system::error_code;

// ---- message building and parsing -------------------------------------------------------------

std::string _encode_name(std::string_view name) {
  if (!name.empty() && name.back() == '.') name.remove_suffix(1);
  std::string out;
  size_t i = 0;
  while (i <= name.size()) {
    size_t dot = name.find('.', i);
    if (dot == std::string_view::npos) dot = name.size();
    std::string_view label = name.substr(i, dot - i);
    out.push_back(static_cast<char>(std::min<size_t>(label.size(), 63)));
    out.append(label.substr(0, 63));
    i = dot + 1;
  }
  out.push_back('\0');
  return out;
}

namespace {
void put16(std::string& s, unsigned v) {
  s.push_back(static_cast<char>((v >> 8) & 0xff));
  s.push_back(static_cast<char>(v & 0xff));
}
unsigned get16(std::string_view d, size_t at) {
  return (unsigned(static_cast<unsigned char>(d[at])) << 8) | static_cast<unsigned char>(d[at + 1]);
}
}  // namespace

std::string _build_query(const std::vector<std::string>& service_types) {
  std::string q;
  put16(q, 0);
  put16(q, 0);
  put16(q, static_cast<unsigned>(service_types.size()));
  put16(q, 0);
  put16(q, 0);
  put16(q, 0);
  for (const auto& t : service_types) {
    q += _encode_name(t);
    put16(q, 12);
    put16(q, 1);
  }
  return q;
}

std::pair<std::string, std::size_t> _read_name(std::string_view data, std::size_t offset) {
  std::vector<std::string> labels;
  bool jumped = false;
  bool ended = false;
  std::size_t ret = offset;
  for (int step = 0; step < 40; ++step) {
    if (offset >= data.size()) break;
    auto ln = static_cast<unsigned char>(data[offset]);
    if (ln == 0) {
      if (!jumped) ret = offset + 1;
      ended = true;
      break;
    }
    if ((ln & 0xC0) == 0xC0) {
      if (offset + 1 >= data.size()) break;
      std::size_t target = (std::size_t(ln & 0x3F) << 8) | static_cast<unsigned char>(data[offset + 1]);
      if (!jumped) ret = offset + 2;
      jumped = true;
      offset = target;
      continue;
    }
    std::size_t start = offset + 1;
    std::size_t n = std::min<std::size_t>(ln, start <= data.size() ? data.size() - start : 0);
    labels.push_back(pyvalue::decode_utf8_replace(data.substr(std::min(start, data.size()), n)));
    offset = start + ln;
  }
  if (!ended && !jumped) ret = offset;
  std::string name;
  for (const auto& l : labels) name += l + ".";
  if (labels.empty()) name = ".";
  return {name, ret};
}

void MdnsRecords::add_ptr(const std::string& type, const std::string& instance) {
  for (auto& [t, list] : ptr) {
    if (t == type) {
      if (std::find(list.begin(), list.end(), instance) == list.end()) list.push_back(instance);
      return;
    }
  }
  ptr.push_back({type, {instance}});
}

void _parse_packet(std::string_view data, MdnsRecords& m) {
  if (data.size() < 12) return;
  unsigned flags = get16(data, 2);
  if (!(flags & 0x8000)) return;
  unsigned qd = get16(data, 4);
  unsigned records = get16(data, 6) + get16(data, 8) + get16(data, 10);
  std::size_t pos = 12;
  for (unsigned i = 0; i < qd; ++i) {
    pos = _read_name(data, pos).second + 4;
  }
  for (unsigned i = 0; i < records; ++i) {
    if (pos >= data.size() || data.size() - pos < 10) return;
    auto owner = _read_name(data, pos);
    pos = owner.second;
    if (pos >= data.size() || data.size() - pos < 10) return;
    unsigned type = get16(data, pos);
    unsigned rdlength = get16(data, pos + 8);
    std::size_t rdata = pos + 10;
    pos = rdata + rdlength;
    if (type == 12) {
      m.add_ptr(owner.first, _read_name(data, rdata).first);
    } else if (type == 33 && rdlength >= 6) {
      if (rdata + 6 > data.size()) return;
      unsigned port = get16(data, rdata + 4);
      m.srv[owner.first] = Json{{"port", port}, {"target", _read_name(data, rdata + 6).first}};
    } else if (type == 1 && rdlength == 4) {
      std::string ip;
      for (std::size_t k = rdata; k < rdata + 4 && k < data.size(); ++k) {
        if (!ip.empty()) ip += ".";
        ip += std::to_string(static_cast<unsigned char>(data[k]));
      }
      m.a[owner.first] = ip;
    }
  }
}

Json _join_mdns(const MdnsRecords& m, const std::function<std::string(const std::string&)>& lookup) {
  Json results = Json::object();
  for (const auto& [type, instances] : m.ptr) {
    for (const auto& inst : instances) {
      auto s = m.srv.find(inst);
      if (s == m.srv.end()) continue;
      std::string target = (*s)["target"].get<std::string>();
      std::string ip;
      auto a = m.a.find(target);
      if (a != m.a.end()) ip = a->get<std::string>();
      if (ip.empty() && lookup) ip = lookup(target);
      if (ip.empty()) continue;
      Json rec = Json::object();
      rec["name"] = inst.substr(0, inst.find('.'));
      rec["ip"] = ip;
      rec["port"] = (*s)["port"];
      rec["type"] = type;
      results[inst] = rec;
    }
  }
  return results;
}

// ---- local networks ------------------------------------------------------------------------

std::vector<LocalNet> local_networks() {
  std::vector<LocalNet> out;
  ifaddrs* ifs = nullptr;
  if (::getifaddrs(&ifs) != 0) return out;
  for (ifaddrs* i = ifs; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET || !i->ifa_netmask) continue;
    LocalNet n;
    n.addr = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    n.mask = ntohl(reinterpret_cast<sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    out.push_back(n);
  }
  ::freeifaddrs(ifs);
  return out;
}

bool source_is_local(uint32_t addr, const std::vector<LocalNet>& nets) {
  for (const auto& n : nets) {
    if ((addr & n.mask) == (n.addr & n.mask)) return true;
  }
  return false;
}

// ---- mDNS socket ---------------------------------------------------------------------------

namespace {

struct Received {
  error_code ec;
  std::size_t n = 0;
};

async::Awaitable<Received> receive_op(udp::socket& sock, std::string& buf, udp::endpoint& from) {
  Received r;
  r.n = co_await sock.async_receive_from(asio::buffer(buf), from, asio::redirect_error(asio::use_awaitable, r.ec));
  co_return r;
}

std::string lookup_host(const std::string& target) {
  std::string host = target;
  while (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return {};
  char text[INET_ADDRSTRLEN] = {0};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, text, sizeof text);
  ::freeaddrinfo(res);
  return text;
}

// Made outside the coroutine: g++ 12 mishandles capturing lambdas created inside one.
std::function<std::string(const std::string&)> lookup_in(const std::map<std::string, std::string>& m) {
  return [&m](const std::string& t) {
    auto it = m.find(t);
    return it == m.end() ? std::string() : it->second;
  };
}

}  // namespace

async::Awaitable<Json> _mdns_discover(std::vector<std::string> service_types, double timeout) {
  auto ex = co_await asio::this_coro::executor;
  MdnsRecords records;
  const uint16_t port = ports().mdns;
  udp::socket sock(ex);
  std::string setup_error;
  try {
    sock.open(udp::v4());
    sock.set_option(udp::socket::reuse_address(true));
    error_code ig;
    sock.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true), ig);
    sock.set_option(asio::ip::multicast::hops(255));
    sock.set_option(asio::ip::multicast::join_group(asio::ip::make_address_v4(MDNS_ADDR)));
    sock.bind(udp::endpoint(asio::ip::address_v4::any(), port));
  } catch (const std::exception& e) {
    setup_error = e.what();
  }
  if (!setup_error.empty()) {
    applog::get()->warn("mDNS discovery unavailable (port {} busy or permission denied): {}", port, setup_error);
    co_return Json::object();
  }
  const auto nets = local_networks();
  std::string query = _build_query(service_types);
  error_code send_ec;
  co_await sock.async_send_to(asio::buffer(query), udp::endpoint(asio::ip::make_address_v4(MDNS_ADDR), port),
                              asio::redirect_error(asio::use_awaitable, send_ec));
  auto deadline = async::Clock::now() + std::chrono::duration_cast<async::Duration>(std::chrono::duration<double>(timeout));
  std::string buf(9000, '\0');
  udp::endpoint from;
  std::string loop_error;
  try {
    for (;;) {
      auto left = deadline - async::Clock::now();
      if (left <= async::Duration::zero()) break;
      auto r = co_await async::try_with_timeout(receive_op(sock, buf, from), left);
      if (!r) break;
      if (r->ec) continue;  // errors the endpoint reports are ignored
      // RFC 6762 section 11: only answers from this computer's own links count.
      if (!from.address().is_v4() || !source_is_local(from.address().to_v4().to_uint(), nets)) continue;
      _parse_packet(std::string_view(buf.data(), r->n), records);
    }
  } catch (const std::exception& e) {
    if (async::is_cancellation(std::current_exception())) {
      error_code ig;
      sock.close(ig);
      throw;
    }
    loop_error = e.what();
  }
  error_code ig;
  sock.close(ig);
  if (!loop_error.empty()) applog::get()->warn("mDNS discovery error: {}", loop_error);
  // Host lookups of SRV targets without an A record run off the loop.
  std::vector<std::string> missing;
  for (const auto& entry : records.ptr) {
    for (const auto& inst : entry.second) {
      auto s = records.srv.find(inst);
      if (s == records.srv.end()) continue;
      std::string target = (*s)["target"].get<std::string>();
      auto a = records.a.find(target);
      if (a == records.a.end() || a->get<std::string>().empty()) missing.push_back(target);
    }
  }
  std::map<std::string, std::string> resolved;
  if (!missing.empty()) {
    auto job = [missing] {
      std::map<std::string, std::string> out;
      for (const auto& t : missing) out[t] = lookup_host(t);
      return out;
    };
    resolved = co_await async::run_blocking(job);
  }
  co_return _join_mdns(records, lookup_in(resolved));
}

// ---- subnet scan ---------------------------------------------------------------------------

bool _valid_ipv4(const Json& ip) {
  std::string s = ip.is_string() ? ip.get<std::string>() : pyvalue::truthy(ip) ? pyvalue::str(ip) : std::string();
  s = pyvalue::strip(s);
  if (s.empty()) return false;
  if (s.rfind("127.", 0) == 0 || s.rfind("169.254.", 0) == 0) return false;
  in_addr a{};
  return ::inet_aton(s.c_str(), &a) != 0;
}

std::vector<std::string> scan_candidates(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& r : raw) {
    if (_valid_ipv4(Json(r)) && std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
  }
  return out;
}

std::vector<std::string> subnet_prefixes(const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) {
    auto dot = c.rfind('.');
    if (dot == std::string::npos) continue;
    std::string p = c.substr(0, dot) + ".";
    if (std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  }
  return out;
}

std::vector<std::string> probe_list(const std::vector<std::string>& prefixes) {
  std::vector<std::string> out;
  for (const auto& p : prefixes) {
    for (int h = 1; h <= 254; ++h) out.push_back(p + std::to_string(h));
  }
  return out;
}

namespace {

AddressSource& address_source() {
  static AddressSource s;
  return s;
}

std::vector<std::string> system_addresses() {
  std::vector<std::string> out;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd >= 0) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(80);
    ::inet_pton(AF_INET, "8.8.8.8", &a.sin_addr);  // connecting a datagram socket sends nothing
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      sockaddr_in local{};
      socklen_t len = sizeof local;
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text);
        out.push_back(text);
      }
    }
    ::close(fd);
  }
  char host[256] = {0};
  if (::gethostname(host, sizeof host - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (::getaddrinfo(host, nullptr, &hints, &res) == 0) {
      for (addrinfo* r = res; r; r = r->ai_next) {
        char text[INET_ADDRSTRLEN] = {0};
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(r->ai_addr)->sin_addr, text, sizeof text);
        out.push_back(text);
      }
      ::freeaddrinfo(res);
    }
  }
  return out;
}

struct ScanState {
  std::vector<std::string> hosts;
  std::vector<bool> found;
  std::size_t next = 0;
};

async::Awaitable<void> scan_worker(std::shared_ptr<ScanState> st) {
  const uint16_t port = telnet_port();
  const auto timeout = api_timings().scan_connect_timeout;
  while (st->next < st->hosts.size()) {
    std::size_t i = st->next++;
    try {
      auto s = co_await net::TcpStream::connect(st->hosts[i], port, timeout);
      s->close();
      st->found[i] = true;
    } catch (...) {
      if (async::is_cancellation(std::current_exception())) throw;
    }
  }
}

}  // namespace

void set_address_source(AddressSource source) { address_source() = std::move(source); }

async::Awaitable<Json> _scan_tcp23() {
  std::vector<std::string> raw;
  if (address_source()) {
    raw = address_source()();
  } else {
    auto job = [] { return system_addresses(); };
    raw = co_await async::run_blocking(job);
  }
  auto prefixes = subnet_prefixes(scan_candidates(raw));
  Json out = Json::object();
  if (prefixes.empty()) co_return out;
  auto st = std::make_shared<ScanState>();
  st->hosts = probe_list(prefixes);
  st->found.assign(st->hosts.size(), false);
  // A bounded number of attempts at once keeps several subnets from exhausting the
  // descriptors (a failed attempt would silently lose a find).
  std::size_t workers = std::min(std::max<std::size_t>(1, api_timings().scan_max_parallel), st->hosts.size());
  std::vector<async::Task> tasks;
  for (std::size_t w = 0; w < workers; ++w) tasks.push_back(async::spawn(scan_worker(st), "scan"));
  try {
    for (auto& t : tasks) co_await t.wait();
  } catch (...) {
    for (auto& t : tasks) t.cancel();
    throw;
  }
  for (std::size_t i = 0; i < st->hosts.size(); ++i) {
    if (!st->found[i]) continue;
    const std::string& h = st->hosts[i];
    out[h] = Json{{"name", h}, {"ip", h}, {"port", 23}, {"type", "tcp23"}};
  }
  co_return out;
}

}  // namespace views::CutNetworkView
