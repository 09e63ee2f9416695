// SIGTERM while an upload converts a mesh that takes long to read: the server ends within
// moments instead of when the conversion would, and the part list stays as it was.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "import_fixture.h"

namespace {

// One face written 30 million times: about a gigabyte of model text, streamed into the
// archive by Debian's python so the test never holds it. A comment of 16 MB of noise keeps
// the model part within 100 times its packed size, which the reader allows.
std::string slow_3mf(const fs::path& path) {
  const std::string script =
      "import sys, zipfile, os, base64\n"
      "head = '<?xml version=\"1.0\"?><model unit=\"millimeter\" xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\">"
      "<resources><object id=\"1\" type=\"model\"><mesh><vertices><vertex x=\"0\" y=\"0\" z=\"0\"/>"
      "<vertex x=\"10\" y=\"0\" z=\"0\"/><vertex x=\"0\" y=\"0\" z=\"10\"/></vertices><triangles>'\n"
      "tri = b'<triangle v1=\"0\" v2=\"1\" v3=\"2\"/>' * 100000\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
      "    z.writestr('_rels/.rels', '<?xml version=\"1.0\"?><Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Target=\"/3D/3dmodel.model\" Id=\"r\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>')\n"
      "    with z.open('3D/3dmodel.model', 'w', force_zip64=True) as f:\n"
      "        f.write(head.encode())\n"
      "        f.write(b'<!--' + base64.b64encode(os.urandom(12 << 20)) + b'-->')\n"
      "        for _ in range(300): f.write(tri)\n"
      "        f.write(b'</triangles></mesh></object></resources><build/></model>')\n";
  const fs::path py = path.parent_path() / "make_3mf.py";
  std::ofstream(py) << script;
  EXPECT_EQ(std::system(("/usr/bin/python3 " + py.string() + " " + path.string()).c_str()), 0);
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

TEST(ImportStop, SigtermEndsALongMeshConversion) {
  e2e::Server server;
  const fs::path pkg = server.root() / "slow.3mf";
  const std::string bytes = slow_3mf(pkg);
  std::thread upload([&] {
    try {
      server.request("POST", "/api/upload", multipart::body({{"files", "slow.3mf", bytes}}),
                     {{"Content-Type", multipart::content_type()}});
    } catch (const std::exception&) {
      // the server stopped without an answer: expected
    }
  });
  // The upload is stored before its conversion starts.
  const fs::path stored = server.storage() / "active" / "parts" / "slow.3mf";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(stored) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(fs::exists(stored));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  server.signal(SIGTERM);
  // Reading the model would take far longer than this on any machine.
  EXPECT_EQ(server.wait_exit(15.0), 0);
  upload.join();
  const fs::path list = server.storage() / "active" / "parts.json";
  if (fs::exists(list)) {
    std::ifstream in(list);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "[]");
  }
}
