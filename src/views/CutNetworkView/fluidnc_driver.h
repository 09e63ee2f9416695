#pragma once
// The FluidNC driver: console over a WebSocket ("/ws", then "/websocket") or telnet, files,
// configuration and flash settings over the controller's web server.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/net/net.h"
#include "views/CutNetworkView/network_driver.h"

namespace views::CutNetworkView {

class FluidNCDriver : public NetworkDriver {
 public:
  explicit FluidNCDriver(Json machine_info);
  std::string class_name() const override { return "FluidNCDriver"; }
  // FluidNC's console messages are a few lines each: a larger one closes the link.
  static constexpr std::size_t kWsMessageCap = 1u << 20;

  std::shared_ptr<net::HttpSession> _session;
  std::shared_ptr<net::WebSocket> _ws;
  std::shared_ptr<net::TcpStream> _tcp;  // the telnet connection (reader and writer side)
  async::Task _reader_task;              // empty: null
  async::AsyncMutex _write_lock;         // lines in the order asked for (real-time bytes skip it)
  bool _force_tcp = false;

  async::Awaitable<void> connect() override;
  async::Awaitable<void> disconnect() override;
  async::Awaitable<void> send_command(std::string cmd) override;
  async::Awaitable<void> _reader_loop();

  async::Awaitable<bool> upload_and_run(std::string gcode, std::string command = "fluidnc",
                                        std::string filename = "tavolin.nc", bool run = true) override;
  async::Awaitable<bool> run_file(std::string filename) override;
  static std::string _join_sd_path(const std::string& base_path, const std::string& name);
  bool has_list_files() const override { return true; }
  bool list_files_takes_path() const override { return true; }
  async::Awaitable<std::vector<SdFileEntry>> list_files(std::optional<std::string> path) override;
  bool has_delete_file() const override { return true; }
  async::Awaitable<bool> delete_file(std::string filename) override;
  async::Awaitable<std::optional<std::string>> download_file(std::string filename) override;

  async::Awaitable<std::optional<std::string>> read_config_yaml(std::string filename = "config.yaml");
  async::Awaitable<bool> write_config_yaml(std::string content, std::string filename = "config.yaml");
  async::Awaitable<std::optional<Json>> read_flash_settings();
  async::Awaitable<bool> write_flash_setting(std::string param, std::string value);

  // Line processing shared by both transports (trimmed, logged, parsed, queued, forwarded).
  void _process_line(const std::string& raw);

 private:
  async::Awaitable<void> _run_start(const std::string& path);
  async::Awaitable<void> _discard_queued();
};

// A file line "[FILE:name|SIZE:n]" of a FluidNC listing: name (last "/" component) and size.
std::pair<std::string, int64_t> parse_fluidnc_file_line(const std::string& line);
// The configuration file name: trimmed, last "/" component, "config.yaml" when empty.
std::string config_file_name(const std::string& filename);

}  // namespace views::CutNetworkView
