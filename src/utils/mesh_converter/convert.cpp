// convert_mesh_to_dxf: load, section or project, move to the origin, write the DXF.
#include <time.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "common/pyvalue.h"
#include "platform/dxf/document.h"
#include "utils/mesh_converter/mesh_converter.h"
#include "utils/project_store/project_store.h"

namespace mesh_converter {

namespace fs = std::filesystem;

namespace {

Limits& limits_ref() {
  static Limits l;
  return l;
}

const char* kNoProfile = "Could not extract a valid 2D profile from the 3D mesh (tried both slicing and projection).";
constexpr double kMinArea = 1e-06;

std::string lower_ext(const std::string& path) { return pyvalue::lower(fs::path(path).extension().string()); }

Mesh load(const std::string& path, const Work& work) {
  Loaded l;
  if (lower_ext(path) == ".3mf") {
    l = read_3mf_file(path, work);
  } else {
    l.meshes.emplace_back("mesh", read_stl_file(path, work));
  }
  if (l.scene && l.meshes.empty()) throw MeshConversionError("File contains no geometry.");
  Mesh m = l.meshes.size() == 1 ? std::move(l.meshes[0].second) : join(l.meshes, work);
  if (m.faces.empty()) throw MeshConversionError("File contains no geometry.");
  return m;
}

std::string target_layer() {
  Json settings = project_store::load_json(project_store::settings_path(), Json::object());
  if (!settings.is_object()) throw std::runtime_error("settings are not an object");
  Json general = settings.contains("general_settings") ? settings["general_settings"] : Json::object();
  if (!general.is_object()) throw std::runtime_error("'general_settings' is not an object");
  Json mapping = general.contains("layer_mapping_cut") ? general["layer_mapping_cut"] : Json("CONTOUR, OUTLINE, CUT, 0");
  if (!mapping.is_string()) throw std::runtime_error("'layer_mapping_cut' is not text");
  std::string text = mapping.get<std::string>();
  std::string first = pyvalue::strip(text.substr(0, text.find(',')));
  return first.empty() ? "CONTOUR" : first;
}

void write_dxf(const Outline& o, const std::string& path, const std::string& layer) {
  double x0 = std::numeric_limits<double>::infinity(), y0 = x0;
  for (const auto* group : {&o.rings, &o.chains})
    for (const auto& c : *group)
      for (const auto& p : c) {
        x0 = std::min(x0, p[0]);
        y0 = std::min(y0, p[1]);
      }
  dxf::Document doc = dxf::Document::new_r2010();
  // Meshes carry no unit; their numbers are read as millimetres, the workshop's unit.
  doc.set_header_int("$INSUNITS", 70, 4);
  if (!doc.has_layer(layer)) doc.add_layer(layer);
  auto add = [&](const std::vector<P2>& c, bool closed) {
    std::vector<dxf::Vec3> v;
    v.reserve(c.size() + 1);
    for (const auto& p : c) {
      v.push_back({p[0] - x0, p[1] - y0, 0});
      if (!std::isfinite(v.back().x) || !std::isfinite(v.back().y))
        throw std::runtime_error("the outline is too large: its coordinates are not finite numbers");
    }
    if (closed) v.push_back(v.front());
    doc.add_lwpolyline(v, layer);
  };
  for (const auto& r : o.rings) add(r, true);
  for (const auto& c : o.chains) add(c, false);
  doc.saveas(path);
}

// Faces' share of the projections' work: the faces seen flat, their edges sorted, the
// patches and their polygons (measured about 110 bytes a face on a closed mesh).
constexpr uint64_t kProjectionBytesPerFace = 160;

}  // namespace

struct MemoryBudget::Waiter {
  uint64_t bytes;
  bool growth;
  std::function<void()> on_grant;  // a request that waits without a thread
  bool granted = false;
};

namespace {
void run_all(std::vector<std::function<void()>>& calls) {
  for (auto& c : calls) c();
}
}  // namespace

void MemoryBudget::enqueue_locked(Waiter* w) {
  auto pos = queue_.end();
  if (w->growth) {
    pos = std::find_if(queue_.begin(), queue_.end(), [](const Waiter* x) { return !x->growth; });
    ++growing_;
  }
  queue_.insert(pos, w);
}

void MemoryBudget::erase_locked(Waiter* w) {
  queue_.remove(w);
  if (w->growth) --growing_;
}

void MemoryBudget::grant_locked(std::vector<std::function<void()>>& calls) {
  while (!queue_.empty()) {
    Waiter* w = queue_.front();
    const bool fits = used_ + w->bytes <= limits().memory_budget_bytes || used_ == 0;
    if (!fits && !(w->growth && growing_ == holders_)) break;
    queue_.pop_front();
    if (w->growth) --growing_;
    else ++holders_;
    used_ += w->bytes;
    w->granted = true;
    if (w->on_grant) calls.push_back(std::move(w->on_grant));
  }
  cv_.notify_all();
}

void MemoryBudget::acquire(uint64_t bytes, bool growth, const cancel::Token& stop) {
  std::vector<std::function<void()>> calls;
  std::unique_lock l(mu_);
  Waiter w{bytes, growth, {}};
  enqueue_locked(&w);
  grant_locked(calls);
  while (!w.granted) {
    if (stop.stop_requested()) {
      erase_locked(&w);
      grant_locked(calls);
      l.unlock();
      run_all(calls);
      throw cancel::Stopped();
    }
    // Woken by every grant; the time-out only looks at the stop request again.
    cv_.wait_for(l, std::chrono::milliseconds(50));
  }
  l.unlock();
  run_all(calls);
}

void MemoryBudget::release(uint64_t bytes, bool holder) {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard l(mu_);
    used_ -= bytes;
    if (holder) --holders_;
    grant_locked(calls);
  }
  run_all(calls);
}

MemoryBudget::Reservation MemoryBudget::reserve(uint64_t bytes, const cancel::Token& stop) {
  acquire(bytes, false, stop);
  Reservation r;
  r.budget_ = this;
  r.bytes_ = bytes;
  return r;
}

MemoryBudget::Ticket MemoryBudget::request(uint64_t bytes, std::function<void()> granted) {
  Ticket t;
  t.budget_ = this;
  t.w_ = std::make_unique<Waiter>(Waiter{bytes, false, std::move(granted)});
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard l(mu_);
    enqueue_locked(t.w_.get());
    grant_locked(calls);
  }
  run_all(calls);
  return t;
}

uint64_t MemoryBudget::in_use() const {
  std::lock_guard l(mu_);
  return used_;
}

size_t MemoryBudget::waiting() const {
  std::lock_guard l(mu_);
  return queue_.size();
}

MemoryBudget::Reservation::Reservation(Reservation&& o) noexcept
    : budget_(std::exchange(o.budget_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}

MemoryBudget::Reservation& MemoryBudget::Reservation::operator=(Reservation&& o) noexcept {
  if (this != &o) {
    if (budget_) budget_->release(bytes_, true);
    budget_ = std::exchange(o.budget_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

MemoryBudget::Reservation::~Reservation() {
  if (budget_) budget_->release(bytes_, true);
}

void MemoryBudget::Reservation::grow(uint64_t bytes, const cancel::Token& stop) {
  if (!budget_) throw std::logic_error("growing a reservation that holds nothing");
  budget_->acquire(bytes, true, stop);
  bytes_ += bytes;
}

void MemoryBudget::Reservation::shrink_to(uint64_t bytes) {
  if (!budget_ || bytes >= bytes_) return;
  budget_->release(bytes_ - bytes, false);
  bytes_ = bytes;
}

MemoryBudget::Ticket::Ticket() = default;

MemoryBudget::Ticket::Ticket(Ticket&& o) noexcept : budget_(std::exchange(o.budget_, nullptr)), w_(std::move(o.w_)) {}

MemoryBudget::Ticket& MemoryBudget::Ticket::operator=(Ticket&& o) noexcept {
  if (this != &o) {
    drop();
    budget_ = std::exchange(o.budget_, nullptr);
    w_ = std::move(o.w_);
  }
  return *this;
}

MemoryBudget::Ticket::~Ticket() { drop(); }

void MemoryBudget::Ticket::drop() {
  if (!budget_ || !w_) return;
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard l(budget_->mu_);
    if (w_->granted) {
      budget_->used_ -= w_->bytes;
      --budget_->holders_;
    } else {
      budget_->erase_locked(w_.get());
    }
    budget_->grant_locked(calls);
  }
  w_.reset();
  budget_ = nullptr;
  run_all(calls);
}

bool MemoryBudget::Ticket::granted() const {
  if (!budget_ || !w_) return false;
  std::lock_guard l(budget_->mu_);
  return w_->granted;
}

MemoryBudget::Reservation MemoryBudget::Ticket::take() {
  if (!granted()) throw std::logic_error("taking a reservation that was not granted");
  Reservation r;
  r.budget_ = std::exchange(budget_, nullptr);
  r.bytes_ = w_->bytes;
  w_.reset();
  return r;
}

MemoryBudget& memory_budget() {
  static MemoryBudget b;
  return b;
}

const Limits& limits() { return limits_ref(); }
void set_limits_for_tests(const Limits& l) { limits_ref() = l; }

Work::Work(const cancel::Token& stop) : stop_(stop) {}

Work::Work(const cancel::Token& stop, double cpu_seconds)
    : Work(until(stop, cpu_now() + cpu_seconds, cpu_seconds)) {}

Work Work::until(const cancel::Token& stop, double deadline, double budget) {
  Work w(stop);
  w.deadline_ = deadline;
  w.budget_ = budget;
  return w;
}

double Work::cpu_now() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void Work::check() const { check_after(0); }

void Work::check_reading(uint64_t faces) const {
  check_after(limits().conversion_cpu_seconds_per_face * static_cast<double>(faces));
}

void Work::check_after(double more) const {
  stop_.throw_if_stopped();
  if (deadline_ > 0 && cpu_now() > deadline_ + more) {
    char secs[32];
    std::snprintf(secs, sizeof secs, "%.3g", budget_ + more);
    throw WorkLimit(std::string("the mesh takes more than ") + secs + " s of work to convert");
  }
}

namespace {

// The box of a section's curves in its frame: {min u, min v, max u, max v}.
std::array<double, 4> box_of(const Outline& o) {
  std::array<double, 4> b = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (const auto* curves : {&o.rings, &o.chains})
    for (const auto& c : *curves)
      for (const P2& p : c) b = {std::min(b[0], p[0]), std::min(b[1], p[1]), std::max(b[2], p[0]), std::max(b[3], p[1])};
  return b;
}

// What the faces seen along `axis` cover at least once over, from above or below: exact
// for a mesh that every line along the axis crosses twice, more where it crosses more often.
double seen_area_bound(const Mesh& m, int axis) {
  const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
  double up = 0, down = 0;
  for (const auto& f : m.faces) {
    const auto &a = m.vertices[f[0]], &b = m.vertices[f[1]], &c = m.vertices[f[2]];
    const double cr = ((b[u] - a[u]) * (c[v] - a[v]) - (b[v] - a[v]) * (c[u] - a[u])) / 2;
    (cr > 0 ? up : down) += std::fabs(cr);
  }
  return std::max(up, down);
}

// The word for a section through the middle that is not what the mesh shows seen along the
// axis: smaller in its box (a part lying tilted, a cone) or in its area (a blind pocket cut
// open). `projected` computes the outline seen along the axis, only when the cheap bounds
// leave it open. Empty when they agree.
std::string section_note(const Mesh& m, const Outline& cut, int axis, const double lo[3], const double hi[3],
                         const std::function<std::optional<Outline>()>& projected) {
  static const char* names[] = {"X", "Y", "Z"};
  const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
  const std::array<double, 4> b = box_of(cut);
  const double sw = b[2] - b[0], sh = b[3] - b[1], mw = hi[u] - lo[u], mh = hi[v] - lo[v];
  auto apart = [](double a, double want) { return std::fabs(a - want) > std::max(0.01, 1e-3 * want); };
  const std::string lead = std::string("The outline is the mesh's section through its middle across the ") +
                           names[axis] + " axis";
  const std::string tail = ": a part that does not lie flat is cut at that section.";
  if (apart(sw, mw) || apart(sh, mh))
    return fmt::format("{}, {:.1f} x {:.1f}, not its outline seen along that axis, {:.1f} x {:.1f}{}", lead, sw, sh,
                       mw, mh, tail);
  if (seen_area_bound(m, axis) <= cut.area * 1.01) return {};
  const std::optional<Outline> seen = projected();
  if (!seen || !(seen->area > cut.area * 1.01)) return {};
  return fmt::format("{}, of area {:.1f}, not its outline seen along that axis, of area {:.1f}{}", lead, cut.area,
                     seen->area, tail);
}

}  // namespace

bool convert_mesh_to_dxf(const std::string& input_path, const std::string& output_dxf_path,
                         const cancel::Token& stop, MemoryBudget::Reservation* given, std::string* note) {
  if (note) note->clear();
  std::error_code ec;
  if (!fs::exists(input_path, ec)) throw MeshConversionError("Input file not found: " + input_path);
  try {
    const double started = Work::cpu_now();
    MemoryBudget::Reservation own;
    const bool ahead = given && given->held();
    if (!ahead) own = memory_budget().reserve(reading_estimate(input_path), stop);
    MemoryBudget::Reservation& held = ahead ? *given : own;
    // What the projections add goes back once the conversion ends, however it ends.
    struct GiveBackGrowth {
      MemoryBudget::Reservation& r;
      uint64_t keep;
      ~GiveBackGrowth() { r.shrink_to(keep); }
    } give_back{held, held.bytes()};
    // One allowance for the whole conversion, counted from the start: the reading, linear
    // in the file, earns its share per face as it goes.
    const double base = limits().max_conversion_cpu_seconds;
    Mesh mesh = load(input_path, Work::until(stop, started + base, base));
    const double allowance = limits().max_conversion_cpu_seconds +
                             limits().conversion_cpu_seconds_per_face * static_cast<double>(mesh.faces.size());
    const Work work = Work::until(stop, started + allowance, allowance);
    work.check();
    double lo[3], hi[3];
    for (int k = 0; k < 3; ++k) lo[k] = std::numeric_limits<double>::infinity(), hi[k] = -lo[k];
    for (const auto& f : mesh.faces)
      for (uint32_t i : f)
        for (int k = 0; k < 3; ++k) {
          lo[k] = std::min(lo[k], mesh.vertices[i][k]);
          hi[k] = std::max(hi[k], mesh.vertices[i][k]);
        }
    const std::array<int, 3> axes = {2, 0, 1};  // Z, X, Y: the order breaks ties
    std::optional<Outline> best;
    double max_area = -1;
    size_t best_rank = axes.size();
    auto consider = [&](const std::array<int, 3>& order, auto&& make) {
      for (int axis : order) {
        try {
          std::optional<Outline> o = make(axis);
          const size_t rank = static_cast<size_t>(std::find(axes.begin(), axes.end(), axis) - axes.begin());
          if (o && std::isfinite(o->area) && o->area > kMinArea &&
              (o->area > max_area || (o->area == max_area && rank < best_rank))) {
            max_area = o->area;
            best_rank = rank;
            best = std::move(*o);
          }
        } catch (const WorkLimit&) {
          throw;  // the other views of such faces cost as much
        } catch (...) {
          // A candidate that fails is skipped; a stop request is no failure of it.
        }
        work.check();
      }
    };
    consider(axes, [&](int axis) { return std::optional(section(mesh, axis, lo[axis] / 2 + hi[axis] / 2, work)); });
    const bool sectioned = best.has_value();
    const int best_axis = sectioned ? axes[best_rank] : -1;
    uint64_t before = 0;
    auto reserve = [&](uint64_t bytes) {
      if (before + bytes > held.bytes()) held.grow(before + bytes - held.bytes(), stop);
    };
    auto make_room = [&] {
      held.grow(kProjectionBytesPerFace * mesh.faces.size(), stop);
      before = held.bytes();
    };
    if (!best) {
      make_room();
      // The covered region lies inside the mesh's box seen along the axis: the largest
      // boxes go first, and a projection whose box holds less than the best area so far
      // cannot win, so its union is not needed.
      auto bound = [&](int axis) {
        const int u = axis == 0 ? 1 : 0, v = axis == 2 ? 1 : 2;
        return (hi[u] - lo[u]) * (hi[v] - lo[v]);
      };
      std::array<int, 3> order = axes;
      std::stable_sort(order.begin(), order.end(), [&](int a, int b) { return bound(a) > bound(b); });
      consider(order, [&](int axis) -> std::optional<Outline> {
        if (bound(axis) * (1 + 1e-9) < max_area) return std::nullopt;
        GiveBackGrowth union_memory{held, before};  // each union's, before the next
        return projection(mesh, axis, work, reserve);
      });
    }
    if (!best) throw MeshConversionError(kNoProfile);
    work.check();
    write_dxf(*best, output_dxf_path, target_layer());
    // Only a word: what it costs stays within the conversion's allowance, and a check that
    // cannot finish says nothing rather than failing an import that succeeded.
    if (note && sectioned) {
      try {
        *note = section_note(mesh, *best, best_axis, lo, hi, [&]() -> std::optional<Outline> {
          make_room();
          GiveBackGrowth union_memory{held, before};
          return projection(mesh, best_axis, work, reserve);
        });
      } catch (const cancel::Stopped&) {
        throw;
      } catch (...) {
        note->clear();
      }
    }
    return true;
  } catch (const MeshConversionError&) {
    throw;
  } catch (const cancel::Stopped&) {
    throw;
  } catch (const std::exception& e) {
    throw MeshConversionError(std::string("Mesh conversion failed: ") + e.what());
  }
}

}  // namespace mesh_converter
