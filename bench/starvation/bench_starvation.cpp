// What small requests wait for while many mesh imports wait for the converter's memory, and
// what a small 3MF that unpacks to padding costs, measured on the built program over
// loopback:
//   sphere   30 imports at once of a 3MF holding a 1.4 M-face sphere through
//            POST /api/upload-vector; meanwhile, three rounds of a project save, a
//            session-state write and a small POST /api/gcode, each timed (target: each
//            under 2 s).
//   sphere-upload  the same through POST /api/upload, which adds a part per import to the
//            project that the save then packs.
// After the imports, one more save of the same project, for scale: a save's own time grows
// with the files it packs.
//   padded   the same with 30 uploads of a 996 KB 3MF whose model part unpacks to 1000 MiB
//            of blanks; then the server's CPU for one such upload, and for one of a 1991 KB
//            package unpacking to 2000 MiB (target: under 2 s each).
// Usage: bench_starvation [sphere|sphere-upload|padded]   (all by default; each on a fresh
// server)
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/e2e.h"
#include "support/multipart.h"

namespace {

using e2e::cpu_when_idle;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string read_file(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

const char* kRels =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Target=\"/3D/3dmodel.model\" "
    "Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";

// A UV sphere of 700 bands of 1000 quads with shared corners: 1,398,000 faces, a model part
// of about 95 MB packed into about 10 MB.
std::string sphere_3mf(const fs::path& path) {
  const int rings = 700, sides = 1000;
  const double r = 50;
  std::string m =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources><object id=\"1\" "
      "type=\"model\"><mesh><vertices>";
  char buf[160];
  auto vertex = [&](double x, double y, double z) {
    std::snprintf(buf, sizeof buf, "<vertex x=\"%.5f\" y=\"%.5f\" z=\"%.5f\"/>", x, y, z);
    m += buf;
  };
  vertex(r, r, 2 * r);  // 0: top
  for (int i = 1; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      const double th = M_PI * i / rings, ph = 2 * M_PI * j / sides;
      vertex(r + r * std::sin(th) * std::cos(ph), r + r * std::sin(th) * std::sin(ph), r + r * std::cos(th));
    }
  const int bottom = 1 + (rings - 1) * sides;
  vertex(r, r, 0);
  m += "</vertices><triangles>";
  auto at = [&](int i, int j) { return 1 + (i - 1) * sides + j % sides; };
  auto tri = [&](int a, int b, int c) {
    std::snprintf(buf, sizeof buf, "<triangle v1=\"%d\" v2=\"%d\" v3=\"%d\"/>", a, b, c);
    m += buf;
  };
  for (int j = 0; j < sides; ++j) tri(0, at(1, j), at(1, j + 1));
  for (int i = 1; i < rings - 1; ++i)
    for (int j = 0; j < sides; ++j) {
      tri(at(i, j), at(i + 1, j), at(i + 1, j + 1));
      tri(at(i, j), at(i + 1, j + 1), at(i, j + 1));
    }
  for (int j = 0; j < sides; ++j) tri(at(rings - 1, j), bottom, at(rings - 1, j + 1));
  m += "</triangles></mesh></object></resources><build><item objectid=\"1\"/></build></model>";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  zip_file_add(z, "_rels/.rels", zip_source_buffer(z, kRels, std::strlen(kRels), 0), ZIP_FL_OVERWRITE);
  zip_file_add(z, "3D/3dmodel.model", zip_source_buffer(z, m.data(), m.size(), 0), ZIP_FL_OVERWRITE);
  zip_close(z);
  std::printf("  sphere.3mf: %.1f MB, model part %.1f MB\n", fs::file_size(path) / 1e6, m.size() / 1e6);
  return read_file(path);
}

// A triangle followed by `mib` MiB of blanks, streamed into the package by Debian's python.
std::string padded_3mf(const fs::path& path, int mib) {
  const std::string script =
      "import sys, zipfile\n"
      "head = b'<?xml version=\"1.0\"?><model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
      "<resources><object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/>"
      "<vertex x=\"10\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"10\" z=\"0\"/></vertices><triangles>"
      "<triangle v1=\"0\" v2=\"1\" v3=\"2\"/></triangles></mesh></object>'\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('_rels/.rels', sys.argv[3])\n"
      "    with z.open('3D/3dmodel.model', 'w', force_zip64=True) as f:\n"
      "        f.write(head)\n"
      "        block = b' ' * (1 << 20)\n"
      "        for _ in range(int(sys.argv[2])): f.write(block)\n"
      "        f.write(b'</resources><build/></model>')\n";
  const fs::path py = path.parent_path() / "make_padded.py";
  std::ofstream(py) << script;
  const std::string cmd = "/usr/bin/python3 " + py.string() + " " + path.string() + " " + std::to_string(mib) + " '" + kRels + "'";
  if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "python3 failed\n");
  std::printf("  %s: %.0f KB, model part %d MiB\n", path.filename().c_str(), fs::file_size(path) / 1e3, mib);
  return read_file(path);
}

// Imports wait their turn for minutes: a long client time-out.
e2e::Reply send_file(const e2e::Server& s, const std::string& route, const std::string& name, const std::string& bytes) {
  return e2e::http("POST", s.url(route), multipart::body({{"files", name, bytes}}),
                   {{"Content-Type", multipart::content_type()}}, 900.0);
}

const std::string kSheet =
    "{\"sheets\": [\"<svg xmlns='http://www.w3.org/2000/svg' viewBox='0 0 100 100'>"
    "<path d='M10 10 L90 10 L90 90 L10 90 Z'/></svg>\"]}";

// 30 imports of `bytes` at once; while they run, rounds of the three small requests.
void starve(const char* title, const std::string& name, const std::string& bytes, const std::string& route) {
  std::printf("%s\n", title);
  e2e::Server server;
  const fs::path save_to = server.root() / "saved.tvl";
  std::vector<long> statuses(30);
  std::vector<double> took(30);
  std::vector<std::thread> clients;
  const auto start = Clock::now();
  for (int i = 0; i < 30; ++i)
    clients.emplace_back([&, i] {
      try {
        statuses[i] = send_file(server, route, name, bytes).status;
      } catch (const std::exception&) {
        statuses[i] = -1;  // no answer in time
      }
      took[i] = std::chrono::duration<double>(Clock::now() - start).count();
    });
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the imports are in by now
  std::map<std::string, double> worst;
  std::map<std::string, long> last_status;
  auto timed = [&](const std::string& what, auto&& call) {
    const auto t0 = Clock::now();
    e2e::Reply r;
    try {
      r = call();
    } catch (const std::exception&) {
      r.status = -1;  // no answer within the client's 30 s
    }
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    worst[what] = std::max(worst[what], s);
    last_status[what] = r.status;
    if (r.status != 200) std::printf("  %s answered %ld: %s\n", what.c_str(), r.status, r.body.substr(0, 200).c_str());
  };
  for (int round = 0; round < 3; ++round) {
    timed("project save", [&] { return server.post_json("/api/project/save", "{\"path\": \"" + save_to.string() + "\"}"); });
    timed("session write", [&] { return server.post_json("/api/project/session-state", R"({"key": "tab", "value": "run"})"); });
    timed("small G-code", [&] { return server.post_json("/api/gcode", kSheet); });
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (const auto& [what, s] : worst)
    std::printf("  %-14s longest of 3: %6.3f s (status %ld)%s\n", what.c_str(), s, last_status[what],
                s < 2.0 ? "" : "   over 2 s");
  for (auto& c : clients) c.join();
  std::map<long, int> by_status;
  for (long st : statuses) ++by_status[st];
  std::printf("  the last of the 30 imports was answered after %.1f s; replies:", *std::max_element(took.begin(), took.end()));
  for (const auto& [st, n] : by_status) std::printf(" %d x %ld", n, st);
  std::printf("\n");
  const auto t0 = Clock::now();
  const long st = server.post_json("/api/project/save", "{\"path\": \"" + save_to.string() + "\"}").status;
  std::printf("  then, with nothing else running, the save of the same project: %.3f s (status %ld)\n",
              std::chrono::duration<double>(Clock::now() - t0).count(), st);
}

void cpu_of_one(const std::string& label, const std::string& name, const std::string& bytes) {
  e2e::Server server;
  const double before = cpu_when_idle(server.pid());
  e2e::Reply r = send_file(server, "/api/upload", name, bytes);
  const double cpu = cpu_when_idle(server.pid()) - before;
  std::string message;
  try {
    message = nlohmann::ordered_json::parse(r.body)["parts"][0].value("message", "");
  } catch (const std::exception&) {
  }
  std::printf("  %s: %.2f s of server CPU%s (status %ld) %s\n", label.c_str(), cpu, cpu < 2.0 ? "" : "   over 2 s",
              r.status, message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  const std::string which = argc > 1 ? argv[1] : "";
  const fs::path work = fs::temp_directory_path() / ("tv-bench-starvation-" + std::to_string(::getpid()));
  fs::create_directories(work);
  if (which.empty() || which == "sphere" || which == "sphere-upload") {
    const std::string sphere = sphere_3mf(work / "sphere.3mf");
    if (which != "sphere-upload")
      starve("sphere: 30 imports of the sphere at once through POST /api/upload-vector", "sphere.3mf", sphere,
             "/api/upload-vector");
    if (which != "sphere")
      starve("sphere-upload: the same through POST /api/upload",
             "sphere.3mf", sphere, "/api/upload");
    cpu_of_one("sphere.3mf, for scale", "sphere.3mf", sphere);
  }
  if (which.empty() || which == "padded") {
    const std::string small = padded_3mf(work / "padded.3mf", 1000);
    starve("padded: 30 uploads of the padded 3MF at once through POST /api/upload", "padded.3mf", small, "/api/upload");
    std::printf("padded: CPU of one upload\n");
    cpu_of_one("padded.3mf", "padded.3mf", small);
    cpu_of_one("padded2.3mf", "padded2.3mf", padded_3mf(work / "padded2.3mf", 2000));
  }
  fs::remove_all(work);
  return 0;
}
