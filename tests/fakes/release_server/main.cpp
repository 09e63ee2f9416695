// fake-release-server [--port N] [--version V] [--file PATH] [--plugin V]: serves the
// latest-release reply (and, with --file, the installer with its digest) on 127.0.0.1 until
// SIGINT or SIGTERM; --plugin also publishes a working STEP converter plug-in of version V.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "fakes/release_server/plugin_archive.h"
#include "fakes/release_server/release_server.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string version = "3.5.0", file, plugin;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--port") port = std::atoi(argv[i + 1]);
    if (a == "--version") version = argv[i + 1];
    if (a == "--file") file = argv[i + 1];
    if (a == "--plugin") plugin = argv[i + 1];
  }
  testkit::StopSignals stop;
  fakes::ReleaseServer s(port);
  if (!plugin.empty()) {
    s.publish_plugin(plugin, "/files/step-to-dxf-" + plugin + ".tar.gz",
                     fakes::build_archive(fakes::plugin_members({}), false));
  }
  std::string entry = "{\"version\": \"" + version + "\"";
  if (!file.empty()) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    fakes::FakeReply f{200, "application/octet-stream", ss.str(), {}};
    s.set("/files/Tavolin-" + version + ".AppImage", f);
    entry += ", \"download_url_linux\": \"" + s.base_url() + "files/Tavolin-" + version +
             ".AppImage\", \"sha256_linux\": \"" + fakes::sha256_hex(f.body) + "\"";
  }
  s.set_latest_linux("{\"latest_release\": " + entry + "}, \"latest_patch\": null}");
  std::printf("PORT:%d\n", s.port());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
