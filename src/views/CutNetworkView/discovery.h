#pragma once
// Finding machines on the local network: a multicast DNS query and a scan of TCP port 23
// over the computer's own /24 subnets. The message building and parsing and the scan's
// address steps are pure functions; the socket parts run on the loop.
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.h"
#include "platform/async/async.h"

namespace views::CutNetworkView {

// ---- multicast DNS -------------------------------------------------------------------------

inline constexpr const char* MDNS_ADDR = "224.0.0.251";

std::string _encode_name(std::string_view name);
// One PTR question per service type (QCLASS IN, unicast-response bit clear).
std::string _build_query(const std::vector<std::string>& service_types);
// A possibly compressed name at offset: (name with a final ".", position after it).
// Bounded: at most 40 label and pointer steps, never past the end of data.
std::pair<std::string, std::size_t> _read_name(std::string_view data, std::size_t offset);

// What the responses of one discovery said, in arrival order.
struct MdnsRecords {
  // service type -> every instance its PTR records named, first-seen order
  std::vector<std::pair<std::string, std::vector<std::string>>> ptr;
  Json srv = Json::object();  // instance -> {"port", "target"}
  Json a = Json::object();    // host name -> dotted address
  void add_ptr(const std::string& type, const std::string& instance);
};
void _parse_packet(std::string_view data, MdnsRecords& records);
// The DiscoveredMachine records by instance name; `lookup` gives the address of an SRV
// target without an A record ("" when unknown).
Json _join_mdns(const MdnsRecords& records, const std::function<std::string(const std::string&)>& lookup);

// IPv4 networks of this computer's interfaces (address, mask), loopback included.
struct LocalNet {
  uint32_t addr = 0;  // host byte order
  uint32_t mask = 0;
};
std::vector<LocalNet> local_networks();
bool source_is_local(uint32_t addr, const std::vector<LocalNet>& nets);

// Sends the query once to the mDNS group and gathers responses for `timeout` seconds.
// Responses from outside this computer's subnets are dropped.
async::Awaitable<Json> _mdns_discover(std::vector<std::string> service_types, double timeout = 2.0);

// ---- subnet scan ---------------------------------------------------------------------------

bool _valid_ipv4(const Json& ip);
// The usable, distinct addresses of the raw list, in order.
std::vector<std::string> scan_candidates(const std::vector<std::string>& raw);
// "a.b.c." of each candidate, distinct, in order.
std::vector<std::string> subnet_prefixes(const std::vector<std::string>& candidates);
// prefix + 1..254 for each prefix.
std::vector<std::string> probe_list(const std::vector<std::string>& prefixes);

// The computer's own addresses as the scan sees them (default: the address of the route
// to a public address, then the host name's addresses). Tests inject their own.
using AddressSource = std::function<std::vector<std::string>()>;
void set_address_source(AddressSource source);
// The scan: at most api_timings().scan_max_parallel attempts at once, every host probed.
async::Awaitable<Json> _scan_tcp23();

}  // namespace views::CutNetworkView
