// fake-ftp: the FTP server fake for manual runs. Prints its port, serves until interrupted.
// Usage: fake-ftp [--refuse-login] [--refuse-store] [--pasv-host A.B.C.D]
#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "fakes/ftp/fake_ftp.h"

int main(int argc, char** argv) {
  fake_ftp::Options opt;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--refuse-login")) {
      opt.refuse_login = true;
    } else if (!std::strcmp(argv[i], "--refuse-store")) {
      opt.refuse_after_store = true;
    } else if (!std::strcmp(argv[i], "--pasv-host") && i + 1 < argc) {
      opt.pasv_host = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--refuse-login] [--refuse-store] [--pasv-host A.B.C.D]\n", argv[0]);
      return 2;
    }
  }
  testkit::StopSignals stop;
  fake_ftp::FakeFtp fake(opt);
  std::printf("PORT:%d\n", fake.port());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
