#pragma once
// The project workspace API, route group "project_api" under /api/project: the machine
// job state and job control over either transport, new project, save, load, recent
// projects, export, import and the workspace session state.
#include <functional>
#include <memory>
#include <string>

#include "common/json.h"
#include "platform/http/http.h"

namespace views::ProjectApiView {

inline constexpr const char* _CLIENT_STORAGE_PURGE_KEY = "tavolin_force_client_storage_clear";

// What job control needs of the network machine API's active driver.
class NetworkDriverHandle {
 public:
  virtual ~NetworkDriverHandle() = default;
  virtual bool connected() const = 0;
  // One command; a realtime character goes without a line end. Throws on a channel error.
  virtual http::Awaitable<void> send_command(const std::string& cmd) = 0;
};

// The network machine API as this module reads it: its GET state handler (awaited
// in-process with the request), its runtime snapshot, which never waits (job control), and
// its `_active_driver` at the moment of use. By default CutNetworkView's own; tests install
// stand-ins (an empty record restores the default).
struct NetworkApi {
  std::function<http::Awaitable<http::Response>(http::Request&)> state;
  std::function<Json()> snapshot;
  std::function<std::shared_ptr<NetworkDriverHandle>()> active_driver;
};
void set_network_api(NetworkApi api);

// The job state of one decoded state body; throws when a value does not convert.
Json _job_state_record(const Json& body, const std::string& transport);
// Network first, then serial; the not-connected default when neither reports connected.
http::Awaitable<Json> _read_job_state(http::Request& request);
http::Response _job_locked_response(const std::string& action_label);

// Path text: repeated separators collapsed, "." components and a trailing separator
// dropped; ".." and "~" kept; links not resolved.
std::string _normalize_path_text(const std::string& path);
// The Content-Disposition value for a project download named `name` + ".tvl".
std::string _content_disposition(const std::string& download_name);
// The export's download name: forbidden and control characters dropped, trimmed.
std::string _download_name(const std::string& project_name);

http::Group make_project_api_bp();

}  // namespace views::ProjectApiView
