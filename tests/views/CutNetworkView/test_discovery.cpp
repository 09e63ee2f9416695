// Discovery: the mDNS query and parser on crafted bytes, the joining of records, and the
// scan's address steps; the scan itself against injected loopback targets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/http/http.h"

#include "platform/async/async.h"
#include "views/CutNetworkView/CutNetworkView.h"
#include "views/CutNetworkView/discovery.h"

namespace cnv = views::CutNetworkView;

namespace {

// Big-endian, as DNS wants it: 0x8001 becomes the bytes 80 01.
std::string u16(unsigned v) { return std::string{char(v >> 8), char(v & 0xff)}; }

// The 12-byte DNS header with ID 0 and the four section counts. Flags 0x8400 mark an authoritative
// response; 0 marks a query.
std::string header(unsigned flags, unsigned qd, unsigned an, unsigned ns = 0, unsigned ar = 0) {
  return u16(0) + u16(flags) + u16(qd) + u16(an) + u16(ns) + u16(ar);
}

// Class 0x8001 is IN with the mDNS cache-flush bit, and the TTL is 0x78, or 120 seconds. A
// negative rdlength writes the true size of rdata; another value is written as given, which lets a
// record lie about its length.
std::string rr(const std::string& owner, unsigned type, const std::string& rdata, int rdlength = -1) {
  return owner + u16(type) + u16(0x8001) + std::string("\0\0\0\x78", 4) +
         u16(rdlength < 0 ? unsigned(rdata.size()) : unsigned(rdlength)) + rdata;
}

std::string name(const std::string& dotted) { return cnv::_encode_name(dotted); }

}  // namespace

TEST(Mdns, QueryForTheThreeServiceTypesIs79Bytes) {
  std::string q = cnv::_build_query({"_http._tcp.local.", "_ftp._tcp.local.", "_telnet._tcp.local."});
  // 12 bytes of header, then each encoded name plus 4 bytes of type and class: 22 for _http, 21
  // for _ftp and 24 for _telnet, which makes 79.
  ASSERT_EQ(q.size(), 79u);
  EXPECT_EQ(q.substr(0, 12), std::string("\0\0\0\0\0\x03\0\0\0\0\0\0", 12));
  // The three length-prefixed labels end in a zero byte, followed by type 12 (PTR) and class 1
  // (IN).
  EXPECT_EQ(q.substr(12, 22), std::string("\x05_http\x04_tcp\x05local\0\0\x0c\0\x01", 22));
  EXPECT_EQ(cnv::_build_query({}).size(), 12u);
}

TEST(Mdns, ReadNameFollowsPointersWithinBounds) {
  // "a.b." at 0, then a pointer to it at 5.
  std::string d = std::string("\x01" "a\x01" "b\0", 5) + std::string("\xc0\x00", 2) + "x";
  // The second value is the offset just after the name where it was read: two labels of 2 bytes
  // each and the closing zero give 5.
  auto n = cnv::_read_name(d, 0);
  EXPECT_EQ(n, (std::pair<std::string, size_t>("a.b.", 5)));
  // After a pointer, reading resumes behind its 2 bytes, at 5 + 2 = 7, and not behind the name it
  // points to.
  n = cnv::_read_name(d, 5);
  EXPECT_EQ(n, (std::pair<std::string, size_t>("a.b.", 7)));
  // A pointer to itself ends after 40 steps, past the first pointer.
  std::string loop("\xc0\x00", 2);
  EXPECT_EQ(cnv::_read_name(loop, 0).second, 2u);
  // A label running past the end is cut short; nothing beyond is read.
  auto cut = cnv::_read_name(std::string("\x05" "ab", 3), 0);
  EXPECT_EQ(cut.first, "ab.");
  // The offset still moves by the claimed length, 1 + 5 = 6, though the data has 3 bytes. A caller
  // has to compare it with the size before reading on.
  EXPECT_EQ(cut.second, 6u);
  // A pointer cut off by the end of data.
  EXPECT_EQ(cnv::_read_name(std::string("\xc0", 1), 0), (std::pair<std::string, size_t>(".", 0)));
}

TEST(Mdns, ParseKeepsEveryInstanceAndSkipsBadRecords) {
  const std::string type = "_http._tcp.local.";
  // Two instances share one PTR owner. The last record is an A record with 3 bytes of address
  // instead of 4, which the parser must drop without losing the others.
  std::string p = header(0x8400, 0, 6) + rr(name(type), 12, name("laser1." + type)) +
                  rr(name(type), 12, name("laser2." + type)) +
                  rr(name("laser1." + type), 33, u16(0) + u16(0) + u16(80) + name("one.local.")) +
                  rr(name("laser2." + type), 33, u16(0) + u16(0) + u16(8080) + name("two.local.")) +
                  rr(name("one.local."), 1, std::string("\xc0\x00\x02\x05", 4)) +
                  rr(name("bad.local."), 1, std::string("\x01\x02\x03", 3));
  cnv::MdnsRecords m;
  cnv::_parse_packet(p, m);
  ASSERT_EQ(m.ptr.size(), 1u);
  // Both instances are held under the one service type, in packet order; a plain map from type to
  // instance would lose laser1.
  EXPECT_EQ(m.ptr[0].second, (std::vector<std::string>{"laser1." + type, "laser2." + type}));
  EXPECT_EQ(m.a["one.local."], "192.0.2.5");
  EXPECT_FALSE(m.a.contains("bad.local."));
  // two.local. has no A record in the packet, so its address comes from the resolver callback,
  // while one.local. uses the parsed 192.0.2.5.
  Json found = cnv::_join_mdns(m, [](const std::string& host) { return host == "two.local." ? "192.0.2.6" : ""; });
  EXPECT_EQ(found.dump(),
            R"({"laser1._http._tcp.local.":{"name":"laser1","ip":"192.0.2.5","port":80,"type":"_http._tcp.local."},)"
            R"("laser2._http._tcp.local.":{"name":"laser2","ip":"192.0.2.6","port":8080,"type":"_http._tcp.local."}})");

  // Queries (QR clear), short datagrams and an SRV cut inside its first 6 bytes.
  cnv::MdnsRecords q;
  cnv::_parse_packet(header(0, 0, 1) + rr(name(type), 12, name("x." + type)), q);
  // Each byte is 0x80, so the QR bit is set and it is the length, one byte short of a header, that
  // must reject it.
  cnv::_parse_packet(std::string(11, '\x80'), q);
  EXPECT_TRUE(q.ptr.empty());
  // The SRV record claims 20 bytes but 3 follow. The PTR record in front of it is complete and is
  // kept.
  std::string cut = header(0x8400, 0, 2) + rr(name(type), 12, name("y." + type)) + name("y." + type) + u16(33) +
                    u16(1) + std::string("\0\0\0\0", 4) + u16(20) + std::string("\0\0\0", 3);
  cnv::_parse_packet(cut, q);
  EXPECT_EQ(q.ptr.size(), 1u);
  EXPECT_TRUE(q.srv.empty());
  // A bad RDLENGTH on an A record skips it; the next record is found through RDLENGTH.
  cnv::MdnsRecords r;
  cnv::_parse_packet(header(0x8400, 0, 2) + rr(name("h."), 1, std::string("\1\2\3\4\5", 5)) +
                         rr(name("h2."), 1, std::string("\1\2\3\4", 4)),
                     r);
  EXPECT_EQ(r.a.dump(), R"({"h2.":"1.2.3.4"})");
  // Every length and offset of a truncated response is safe.
  for (size_t n = 0; n < p.size(); ++n) {
    cnv::MdnsRecords t;
    cnv::_parse_packet(std::string_view(p).substr(0, n), t);
  }
}

TEST(Mdns, SourcesOutsideTheLocalSubnetsAreNotLocal) {
  std::vector<cnv::LocalNet> nets{{0x7f000001, 0xff000000}, {0x0a4d0001, 0xffffff00}};
  EXPECT_TRUE(cnv::source_is_local(0x0a4d0063, nets));
  EXPECT_TRUE(cnv::source_is_local(0x7f000002, nets));
  EXPECT_FALSE(cnv::source_is_local(0x0a4e0001, nets));
}

TEST(Scan, CandidatesPrefixesAndProbes) {
  // Loopback, link-local, empty, unparsable and repeated entries drop out; the rest keep the order
  // of their first appearance.
  auto c = cnv::scan_candidates({"198.51.100.20", "127.0.0.1", "127.0.1.1", "169.254.10.3", "", "x", "198.51.100.20",
                                 "198.51.100.21", "203.0.113.7"});
  EXPECT_EQ(c, (std::vector<std::string>{"198.51.100.20", "198.51.100.21", "203.0.113.7"}));
  auto p = cnv::subnet_prefixes(c);
  // The .20 and .21 hosts share a /24, so they yield one prefix and their subnet is probed once.
  EXPECT_EQ(p, (std::vector<std::string>{"198.51.100.", "203.0.113."}));
  auto probes = cnv::probe_list(p);
  // Hosts 1 to 254 for each of two prefixes, 2 * 254 = 508. Index 253 is therefore the last host
  // of the first subnet and 254 the first of the second.
  ASSERT_EQ(probes.size(), 508u);
  EXPECT_EQ(probes.front(), "198.51.100.1");
  EXPECT_EQ(probes[253], "198.51.100.254");
  EXPECT_EQ(probes[254], "203.0.113.1");
  EXPECT_TRUE(cnv::scan_candidates({"127.0.0.1", "127.0.1.1"}).empty());
}


// ---- in a private network namespace ----------------------------------------------------------

namespace {

// A raw mDNS responder: records every query and answers with the instances it is given.
// Built only by the inner test, so its multicast stays inside the private namespace.
struct Responder {
  int fd = -1;
  // Checked between receives, so the thread notices it within about one 50 ms receive timeout.
  std::atomic<bool> stop{false};
  // Guards queries and instances, which the test thread and the responder thread both use.
  std::mutex mu;
  std::vector<std::string> queries;
  std::vector<std::pair<std::string, std::string>> instances;  // (instance label, host ip)
  std::thread th;
  Responder() {
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // Address and port reuse let another socket bind the mDNS port beside this one.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(5353);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ip_mreq m{};
    ::inet_pton(AF_INET, cnv::MDNS_ADDR, &m.imr_multiaddr);
    ::setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    // Started last, once the socket is bound and has its timeout, because run uses it at once.
    th = std::thread([this] { run(); });
  }
  ~Responder() {
    stop = true;
    // Joined before the descriptor is closed, so run can't receive on a closed or reused one.
    th.join();
    ::close(fd);
  }
  // Gives three records per instance: PTR, SRV and A. k is raised before the port is written, so
  // the first instance gets port 81 and the second 82. Takes mu itself, so callers must not hold
  // it.
  std::string answer() {
    std::lock_guard l(mu);
    const std::string type = "_http._tcp.local.";
    std::string body;
    unsigned n = 0;
    int k = 0;
    for (const auto& [label, ip] : instances) {
      std::string inst = label + "." + type;
      std::string host = "host" + std::to_string(++k) + ".local.";
      body += rr(name(type), 12, name(inst));
      body += rr(name(inst), 33, u16(0) + u16(0) + u16(80 + k) + name(host));
      in_addr a{};
      ::inet_pton(AF_INET, ip.c_str(), &a);
      body += rr(name(host), 1, std::string(reinterpret_cast<char*>(&a), 4));
      n += 3;
    }
    // Built after the loop because the header carries the number of answers: two instances make 6.
    return header(0x8400, 0, n) + body;
  }
  void run() {
    char buf[2048];
    while (!stop) {
      ssize_t got = ::recv(fd, buf, sizeof buf, 0);
      // A timeout returns -1 and fails the length test. The QR check skips responses, including
      // this responder's own, which multicast loopback can hand back to it; without it the
      // responder would answer itself endlessly.
      if (got < 12 || (static_cast<unsigned char>(buf[2]) & 0x80)) continue;
      {
        // The scope frees mu before answer takes it again; std::mutex is not recursive.
        std::lock_guard l(mu);
        queries.emplace_back(buf, size_t(got));
      }
      std::string reply = answer();
      sockaddr_in to{};
      to.sin_family = AF_INET;
      // The answer goes to the multicast group rather than to the sender of the query.
      to.sin_port = htons(5353);
      ::inet_pton(AF_INET, cnv::MDNS_ADDR, &to.sin_addr);
      ::sendto(fd, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
};

// Returns a listening socket that the caller closes, or -1. Nothing accepts on it: the kernel
// completes connections into the backlog, which is enough for a connect probe.
int listen_at(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Dispatches the request inside the process, so the server needs no listening socket.
http::Response discover(http::Server& server) {
  http::Request req;
  req.method = "GET";
  req.path = req.raw_path = "/api/network/discover";
  req.headers.set("Host", "127.0.0.1");
  return async::run_main_value(server.dispatch(req));
}

}  // namespace

TEST(NetNs, DiscoveryRunsInAPrivateNetworkNamespace) {
  // The child inherits TV_NETNS, which keeps it from starting another child.
  if (std::getenv("TV_NETNS")) GTEST_SKIP() << "inner run";
  std::string self = std::filesystem::read_symlink("/proc/self/exe");
  // unshare -n gives the child an empty network namespace and -r maps it to root there, so it may
  // configure interfaces. The filter limits it to the inner test, and a failure there comes back
  // as a nonzero exit status.
  std::string cmd = "TV_NETNS=1 unshare -rn '" + self + "' --gtest_filter=NetNsInner.*";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(NetNsInner, MdnsFindsThenScanFindsAndEachDiscoveryHoldsItsOwn) {
  if (!std::getenv("TV_NETNS")) GTEST_SKIP() << "runs inside unshare -rn";
  // The two machine addresses sit on lo, so connections to them complete locally. The multicast
  // route over lo carries queries to the responder, and veth0 supplies the default route and the
  // host's own address.
  const char* setup =
      "ip link set lo up && ip link set lo multicast on && ip route add 224.0.0.0/4 dev lo && "
      "ip link add veth0 type veth peer name veth1 && ip addr add 198.51.100.1/24 dev veth0 && "
      "ip link set veth0 up && ip link set veth1 up && ip route add default dev veth0 && "
      "ip addr add 198.51.100.50/32 dev lo && ip addr add 198.51.100.60/32 dev lo";
  ASSERT_EQ(std::system(setup), 0);
  int l50 = listen_at("198.51.100.50", 23);
  int l60 = listen_at("198.51.100.60", 23);
  ASSERT_GE(l50, 0);
  ASSERT_GE(l60, 0);
  Responder responder;
  responder.instances = {{"laser1", "198.51.100.50"}, {"laser2", "198.51.100.60"}};
  cnv::api_timings().mdns_timeout_s = 0.5;
  cnv::set_address_source([] { return std::vector<std::string>{"198.51.100.1"}; });
  http::ServerOptions o;
  o.check_host = false;
  http::Server server(o);
  server.add_group(cnv::make_cut_network_bp());

  http::Response r = discover(server);
  ASSERT_EQ(r.status, 200);
  Json m = Json::parse(r.body)["machines"];
  std::vector<std::string> got;
  for (const auto& x : m) got.push_back(x["type"].get<std::string>() + " " + x["name"].get<std::string>() + " " +
                                        x["ip"].get<std::string>() + ":" + std::to_string(x["port"].get<int>()));
  // The mDNS finds come first with the SRV ports 81 and 82, then the scan's with port 23. A
  // machine found both ways is listed twice, under different types.
  EXPECT_EQ(got, (std::vector<std::string>{"_http._tcp.local. laser1 198.51.100.50:81", "_http._tcp.local. laser2 198.51.100.60:82",
                                           "tcp23 198.51.100.50 198.51.100.50:23", "tcp23 198.51.100.60 198.51.100.60:23"}));
  {
    // The responder thread is still running, so its records are read under the lock.
    std::lock_guard l(responder.mu);
    ASSERT_EQ(responder.queries.size(), 1u);
    EXPECT_EQ(responder.queries[0].size(), 79u);
  }

  // The second discovery: laser2 gone from mDNS and its port closed.
  {
    std::lock_guard l(responder.mu);
    responder.instances = {{"laser1", "198.51.100.50"}};
  }
  ::close(l60);
  r = discover(server);
  m = Json::parse(r.body)["machines"];
  // One mDNS and one scan entry, both for .50; a count of 4 would mean that the first discovery's
  // results were carried over.
  ASSERT_EQ(m.size(), 2u) << r.body;
  EXPECT_EQ(m[0]["name"], "laser1");
  EXPECT_EQ(m[1]["ip"], "198.51.100.50");
  // The default address source finds the namespace's own route address.
  cnv::set_address_source({});
  Json scan = async::run_main_value(cnv::_scan_tcp23());
  EXPECT_TRUE(scan.contains("198.51.100.50")) << scan.dump();
  ::close(l50);
}
