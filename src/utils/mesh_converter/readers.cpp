// STL (binary and ASCII) and 3MF (zip with an XML model part) into indexed meshes.
#include <expat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cctype>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "utils/mesh_converter/mesh_converter.h"
#include "platform/files/regular_file.h"

namespace mesh_converter {

namespace fs = std::filesystem;

namespace {

// SipHash-1-3 over whole 64-bit words, keyed once per process from the system's random
// source: a file cannot aim its points or faces at one slot of the tables below without
// knowing the key, so their lookups stay a few probes each whatever the file holds.
struct SipKey {
  uint64_t k0, k1;
};
// The key is drawn once, on first use, and then shared: an index must hash to the same value when
// it is stored, looked up and moved to a bigger table. Two 32-bit draws make up each word.
const SipKey& process_key() {
  static const SipKey key = [] {
    std::random_device rd;
    auto word = [&rd] { return uint64_t(rd()) << 32 | rd(); };
    return SipKey{word(), word()};
  }();
  return key;
}
// One object hashes one message: chain word() calls, then call finish() once, since finish()
// itself mixes into the state.
class Sip {
 public:
  explicit Sip(const SipKey& k)
      : v0_(k.k0 ^ 0x736f6d6570736575ull), v1_(k.k1 ^ 0x646f72616e646f6dull),
        v2_(k.k0 ^ 0x6c7967656e657261ull), v3_(k.k1 ^ 0x7465646279746573ull) {}
  Sip& word(uint64_t m) {
    v3_ ^= m;
    round();
    v0_ ^= m;
    ++words_;
    return *this;
  }
  uint64_t finish() {
    // Each word is 8 bytes, so shifting the word count by 59 equals shifting the byte count by 56:
    // 3 words are 24 bytes, and 3 << 59 == 24 << 56.
    word(words_ << 59);  // the message length in bytes, in the top byte
    v2_ ^= 0xff;
    round(), round(), round();
    return v0_ ^ v1_ ^ v2_ ^ v3_;
  }

 private:
  // b must lie in 1..63, as a shift by 64 is undefined; round() passes 13, 16, 17, 21 and 32.
  static uint64_t rotl(uint64_t x, int b) { return x << b | x >> (64 - b); }
  void round() {
    v0_ += v1_, v1_ = rotl(v1_, 13), v1_ ^= v0_, v0_ = rotl(v0_, 32);
    v2_ += v3_, v3_ = rotl(v3_, 16), v3_ ^= v2_;
    v0_ += v3_, v3_ = rotl(v3_, 21), v3_ ^= v0_;
    v2_ += v1_, v1_ = rotl(v1_, 17), v1_ ^= v2_, v2_ = rotl(v2_, 32);
  }
  uint64_t v0_, v1_, v2_, v3_;
  uint64_t words_ = 0;
};

// Merges equal points so that faces share their edges, and drops a face that repeats the
// corners of an earlier one: a copy adds nothing to a section or a projection, and piles
// of copies would only multiply the work. The lookups are open-addressing tables of
// indices into the mesh itself, a few bytes per entry, so a large file costs little more
// than its mesh. The reading is held to the conversion's allowance as it goes: the faces
// read so far (`faces_before` of them read elsewhere) each add their share.
class Builder {
 public:
  // `work` is kept by reference and must outlive the builder. `expected_faces` only reserves
  // memory, so a wrong guess changes no result.
  explicit Builder(const Work& work, size_t expected_faces = 0, uint64_t faces_before = 0)
      : work_(work), faces_before_(faces_before) {
    mesh.faces.reserve(expected_faces);
    // A closed triangle mesh has about half as many points as faces: a cube of 12 triangles has 8
    // corners, and 12 / 2 + 4 reserves 10.
    mesh.vertices.reserve(expected_faces / 2 + 4);
  }
  // Returns the index of the point, storing it only if no bitwise equal point is there yet. Points
  // that differ in the last bit stay apart, as there is no tolerance.
  uint32_t vertex(double x, double y, double z) {
    tick();
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z))
      throw std::runtime_error("the mesh has a point whose coordinates are not all finite numbers");
    // This must come before hashing and comparing, which both work on the bits, where the two
    // zeros differ.
    x += 0.0, y += 0.0, z += 0.0;  // -0.0 and 0.0 are one point
    const std::array<double, 3> p{x, y, z};
    // Growing first keeps the table at most half full, so the probe below is sure to meet a free
    // slot and end. The 513th point, for instance, gives 2 * 513 > 1024 and moves the table to
    // 2048 slots.
    if (2 * (mesh.vertices.size() + 1) > vertex_slots_.size()) grow(vertex_slots_, [&](uint32_t i) { return vertex_hash(mesh.vertices[i]); });
    // The mask stands in for a modulo, which holds only while the table size is a power of two: it
    // starts at 1024 and doubles.
    const size_t mask = vertex_slots_.size() - 1;
    for (size_t at = vertex_hash(p) & mask;; at = (at + 1) & mask) {
      uint32_t& slot = vertex_slots_[at];
      if (slot == kEmpty) {
        // The index is the size before the push, so the slot has to be set first.
        slot = static_cast<uint32_t>(mesh.vertices.size());
        mesh.vertices.push_back(p);
        return slot;
      }
      const auto& q = mesh.vertices[slot];
      if (bits(q[0]) == bits(x) && bits(q[1]) == bits(y) && bits(q[2]) == bits(z)) return slot;
    }
  }
  // Stores the face with its corners in the given order, which keeps its orientation; the sorted
  // key serves only to find repeats. Faces (5,2,9) and (9,2,5) share the key (2,5,9), so the
  // second is dropped although it faces the other way.
  void face(uint32_t a, uint32_t b, uint32_t c) {
    tick();
    const std::array<uint32_t, 3> key = sorted({a, b, c});
    // The stored faces are unsorted, so the rehash has to sort them again; otherwise an entry
    // would move to a slot where its key is not looked for.
    if (2 * (mesh.faces.size() + 1) > face_slots_.size()) grow(face_slots_, [&](uint32_t i) { return face_hash(sorted(mesh.faces[i])); });
    const size_t mask = face_slots_.size() - 1;
    size_t at = face_hash(key) & mask;
    for (;; at = (at + 1) & mask) {
      uint32_t slot = face_slots_[at];
      if (slot == kEmpty) break;
      if (sorted(mesh.faces[slot]) == key) return;
    }
    // Checked after the search, so a repeated face is dropped without counting towards the limit.
    if (mesh.faces.size() >= limits().max_triangles)
      throw std::runtime_error("the mesh has more than " + std::to_string(limits().max_triangles) + " triangles");
    // The search stopped at this free slot, and nothing has touched the table since, so the
    // position is still right.
    face_slots_[at] = static_cast<uint32_t>(mesh.faces.size());
    mesh.faces.push_back({a, b, c});
  }
  // The readers move the mesh out when they are done. The builder is of no use after that, because
  // its tables hold indices into this mesh.
  Mesh mesh;

 private:
  // Marks a free slot, so no point or face may have this index.
  static constexpr uint32_t kEmpty = UINT32_MAX;
  static uint64_t bits(double d) {
    uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
  }
  // Three compare-and-swap steps are enough for three values: (9,5,2) becomes (5,9,2), then
  // (5,2,9), then (2,5,9).
  static std::array<uint32_t, 3> sorted(std::array<uint32_t, 3> f) {
    if (f[0] > f[1]) std::swap(f[0], f[1]);
    if (f[1] > f[2]) std::swap(f[1], f[2]);
    if (f[0] > f[1]) std::swap(f[0], f[1]);
    return f;
  }
  void tick() {
    // Calls are counted rather than stored faces, so input made of repeats or of loose points
    // still reaches the check. A binary STL record makes four calls, so the check comes every 1024
    // records.
    if (++ticks_ % 4096 == 0) work_.check_reading(faces_before_ + mesh.faces.size());
  }
  static size_t vertex_hash(const std::array<double, 3>& p) {
    return static_cast<size_t>(Sip(process_key()).word(bits(p[0])).word(bits(p[1])).word(bits(p[2])).finish());
  }
  static size_t face_hash(const std::array<uint32_t, 3>& f) {
    // Two indices fill one word without overlap, so different sorted faces give different
    // messages.
    return static_cast<size_t>(Sip(process_key()).word(uint64_t(f[0]) << 32 | f[1]).word(f[2]).finish());
  }
  // Doubles the table (at least 1024 slots) and puts every entry back.
  template <typename Hash>
  static void grow(std::vector<uint32_t>& slots, Hash hash) {
    std::vector<uint32_t> old = std::move(slots);
    slots.assign(std::max<size_t>(1024, 2 * old.size()), kEmpty);
    const size_t mask = slots.size() - 1;
    for (uint32_t i : old) {
      if (i == kEmpty) continue;
      // The entries are known to differ from one another, so the first free slot will do and
      // nothing is compared.
      size_t at = hash(i) & mask;
      while (slots[at] != kEmpty) at = (at + 1) & mask;
      slots[at] = i;
    }
  }
  const Work& work_;
  uint64_t faces_before_;
  uint64_t ticks_ = 0;
  std::vector<uint32_t> vertex_slots_;
  std::vector<uint32_t> face_slots_;
};

// Copied byte by byte because the 50-byte records leave most floats at unaligned addresses.
float read_f32(const char* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}

// `p` must point to count * 50 readable bytes; the callers make sure of it.
void add_binary_records(Builder& bld, const char* p, size_t count) {
  for (size_t i = 0; i < count; ++i, p += 50) {
    uint32_t v[3];
    for (int k = 0; k < 3; ++k) {
      // A record is a 12-byte normal, three corners of 12 bytes and 2 closing bytes. Corner 2
      // starts at byte 36 and ends at 48; the normal and the closing bytes are not used.
      const char* q = p + 12 + 12 * k;
      v[k] = bld.vertex(read_f32(q), read_f32(q + 4), read_f32(q + 8));
    }
    bld.face(v[0], v[1], v[2]);
  }
}

// Relies on the caller having matched the length to 84 + 50 * n; nothing is checked again here.
Mesh read_binary_stl(std::string_view b, uint32_t n, const Work& work) {
  Builder bld(work, n);
  add_binary_records(bld, b.data() + 84, n);
  // A member is not moved implicitly on return, so without std::move the whole mesh would be
  // copied.
  return std::move(bld.mesh);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// Reads the text as a stream of words. After the opening word only "vertex" and its three numbers
// count, and each three vertices in a row make a face, whatever facet or loop words lie between
// them.
Mesh read_ascii_stl(std::string_view s, const Work& work) {
  size_t pos = 0;
  auto next = [&]() -> std::string_view {
    while (pos < s.size() && is_space(s[pos])) ++pos;
    size_t start = pos;
    while (pos < s.size() && !is_space(s[pos])) ++pos;
    // Words are views into the text, so nothing is allocated for them; an empty one means the end
    // of the text.
    return s.substr(start, pos - start);
  };
  if (next() != "solid") throw std::runtime_error("not an STL file");
  Builder bld(work);
  uint32_t corner[3];
  int have = 0;
  for (std::string_view tok = next(); !tok.empty(); tok = next()) {
    if (tok != "vertex") continue;
    double c[3];
    for (double& v : c) {
      std::string_view t = next();
      auto r = std::from_chars(t.data(), t.data() + t.size(), v);
      // The whole word must be a number, so "1.5abc" is refused, and so is the empty word of a
      // text that ends early. "nan" and "inf" do parse, and are refused by Builder::vertex.
      if (r.ec != std::errc() || r.ptr != t.data() + t.size())
        throw std::runtime_error("invalid number in ASCII STL: " + std::string(t.substr(0, 40)));
    }
    corner[have++] = bld.vertex(c[0], c[1], c[2]);
    if (have == 3) {
      bld.face(corner[0], corner[1], corner[2]);
      have = 0;
    }
  }
  if (have != 0) throw std::runtime_error("ASCII STL ends inside a facet");
  return std::move(bld.mesh);
}

// --- 3MF ---

std::string_view local_name(const char* name) {
  // Cuts at the last separator, as the namespace before it may contain the same character. A name
  // without a namespace comes back whole.
  std::string_view n = name;
  auto sep = n.rfind('|');  // the namespace separator we asked Expat for
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

const char* attr(const char** atts, std::string_view name) {
  // Expat passes names and values in turn, ended by a null pointer. The value returned lives only
  // as long as the handler call.
  for (int i = 0; atts[i]; i += 2)
    if (local_name(atts[i]) == name) return atts[i + 1];
  return nullptr;
}

double number(const char* v) {
  if (!v) throw std::runtime_error("3MF vertex without a coordinate");
  double d;
  auto r = std::from_chars(v, v + std::strlen(v), d);
  if (r.ec != std::errc()) throw std::runtime_error(std::string("invalid 3MF number: ") + std::string(v).substr(0, 40));
  return d;
}

// Builds one mesh per "mesh" element from Expat's events: start() opens a builder and feeds it,
// end() moves the finished mesh into `out`. Between the two, `current` is set and `in_mesh` is
// true.
struct ModelParser {
  explicit ModelParser(const Work& w) : work(w) {}
  const Work& work;
  Loaded out;
  std::string object_name;
  bool in_mesh = false;
  Builder* bld = nullptr;
  std::unique_ptr<Builder> current;
  // Triangles count the vertices as written, while the builder merges equal ones: vertices A, B, A
  // give ids 0, 1, 0, so a triangle naming vertex 2 gets point 0.
  std::vector<uint32_t> ids;  // file vertex index -> merged index
  // An exception must not unwind through Expat's C code, so the handlers park it here and read_3mf
  // throws it again once XML_Parse has returned.
  std::exception_ptr error;
  // Counts over all meshes of the model, repeats included.
  uint64_t triangles = 0;

  void start(const char* name, const char** atts) {
    std::string_view n = local_name(name);
    if (n == "object") {
      const char* nm = attr(atts, "name");
      const char* id = attr(atts, "id");
      // An unnamed object with id 7 becomes "object_7".
      object_name = nm ? nm : std::string("object_") + (id ? id : "");
    } else if (n == "mesh") {
      // Passing on the triangles of the earlier meshes makes the allowance cover the whole model,
      // not each mesh anew.
      current = std::make_unique<Builder>(work, 0, triangles);
      // Vertex numbers start from zero again in each mesh.
      ids.clear();
      in_mesh = true;
    } else if (in_mesh && n == "vertex") {
      ids.push_back(current->vertex(number(attr(atts, "x")), number(attr(atts, "y")), number(attr(atts, "z"))));
    } else if (in_mesh && n == "triangle") {
      uint32_t v[3];
      const char* names[3] = {"v1", "v2", "v3"};
      for (int k = 0; k < 3; ++k) {
        const char* s = attr(atts, names[k]);
        unsigned long long i = 0;
        // A triangle can only name vertices already read. The unsigned parse also refuses "-1" and
        // numbers that do not fit.
        if (!s || std::from_chars(s, s + std::strlen(s), i).ec != std::errc() || i >= ids.size())
          throw std::runtime_error("3MF triangle refers to a missing vertex");
        v[k] = ids[i];
      }
      // Counted before the builder drops repeats, so here, unlike in Builder::face, copies use up
      // the limit too.
      if (++triangles > limits().max_triangles)
        throw std::runtime_error("the mesh has more than " + std::to_string(limits().max_triangles) + " triangles");
      current->face(v[0], v[1], v[2]);
    }
  }
  void end(const char* name) {
    if (local_name(name) == "mesh" && in_mesh) {
      in_mesh = false;
      out.meshes.emplace_back(object_name, std::move(current->mesh));
      current.reset();
    }
  }
};

using Zip = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// Gives an empty string on every failure: a missing entry, one above `cap`, one that does not open
// or a short read. The caller treats them all as an absent entry.
std::string read_small_entry(zip_t* z, const char* name, size_t cap) {
  zip_stat_t st;
  if (zip_stat(z, name, 0, &st) != 0 || st.size > cap) return "";
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen(z, name, 0), zip_fclose);
  if (!f) return "";
  std::string out(st.size, '\0');
  if (zip_fread(f.get(), out.data(), st.size) != static_cast<zip_int64_t>(st.size)) return "";
  return out;
}

// The model part named by the package relationships, else the usual name.
std::string model_part(zip_t* z) {
  std::string rels = read_small_entry(z, "_rels/.rels", 1 << 20);
  std::string target;
  if (!rels.empty()) {
    XML_Parser p = XML_ParserCreateNS(nullptr, '|');
    XML_SetUserData(p, &target);
    XML_SetStartElementHandler(p, [](void* ud, const char* name, const char** atts) {
      auto* t = static_cast<std::string*>(ud);
      // The first matching relationship wins; once the target is set, later ones are passed over.
      if (!t->empty() || local_name(name) != "Relationship") return;
      const char* type = attr(atts, "Type");
      const char* tgt = attr(atts, "Target");
      if (type && tgt && std::string_view(type).ends_with("/3dmodel")) *t = tgt;
    });
    XML_Parse(p, rels.data(), static_cast<int>(rels.size()), 1);
    XML_ParserFree(p);
  }
  while (!target.empty() && target[0] == '/') target.erase(0, 1);
  // The target is written from the package root, "/3D/a.model", but zip entry names have no
  // leading slash, hence the stripping above.
  return target.empty() ? "3D/3dmodel.model" : target;
}

// What the model part may unpack to: a model whose text repeats itself that much is
// padding, and inflating and parsing it would cost seconds of CPU for a small upload. The
// first MiB is always allowed, so a small model never meets the ratio.
constexpr uint64_t kMaxModelRatio = 100, kRatioFloor = 1 << 20;
// A part packed to 5,000 bytes may unpack to 1,048,576, as 100 times its size is less than the
// floor; one of 20,000 bytes may unpack to 2,000,000.
uint64_t unpacked_cap(uint64_t packed) { return std::max(kRatioFloor, kMaxModelRatio * packed); }

std::string too_packed(uint64_t packed) {
  return "the 3MF model unpacks to more than " + std::to_string(kMaxModelRatio) + " times its packed size (" +
         std::to_string(packed) + " bytes)";
}

Loaded read_3mf(zip_t* z, const Work& work) {
  std::string part = model_part(z);
  zip_int64_t idx = zip_name_locate(z, part.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) throw std::runtime_error("3MF package has no model part (" + part + ")");
  zip_stat_t st;
  zip_stat_init(&st);
  // libzip flags which fields it filled in; both sizes are needed for the limits that follow.
  if (zip_stat_index(z, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) ||
      !(st.valid & ZIP_STAT_COMP_SIZE))
    throw std::runtime_error(std::string("cannot read the 3MF model: ") + zip_strerror(z));
  // Both size limits come before the part is opened, so a refused model is never inflated.
  // estimate_3mf applies the same two, and they have to change together.
  if (st.size > limits().max_file_bytes) throw std::runtime_error("the 3MF model is too large");
  if (st.size > unpacked_cap(st.comp_size)) throw std::runtime_error(too_packed(st.comp_size));
  std::unique_ptr<zip_file_t, decltype(&zip_fclose)> f(zip_fopen_index(z, static_cast<zip_uint64_t>(idx), 0), zip_fclose);
  if (!f) throw std::runtime_error(std::string("cannot open the 3MF model: ") + zip_strerror(z));
  ModelParser mp(work);
  std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> p(XML_ParserCreateNS(nullptr, '|'), XML_ParserFree);
  XML_SetUserData(p.get(), &mp);
  XML_SetElementHandler(
      p.get(),
      [](void* ud, const char* name, const char** atts) {
        auto* m = static_cast<ModelParser*>(ud);
        // Expat goes on through the rest of the buffer after a failure, so later events are
        // ignored and the first error is the one kept.
        if (m->error) return;
        try {
          m->start(name, atts);
        } catch (...) {
          m->error = std::current_exception();
        }
      },
      [](void* ud, const char* name) {
        auto* m = static_cast<ModelParser*>(ud);
        if (!m->error) m->end(name);
      });
  std::vector<char> buf(1 << 16);
  uint64_t total = 0;
  for (;;) {
    // Checked for each buffer as well, since text without vertices or triangles never reaches the
    // builder's own check.
    work.check_reading(mp.triangles);
    zip_int64_t n = zip_fread(f.get(), buf.data(), buf.size());
    if (n < 0) throw std::runtime_error("cannot read the 3MF model");
    total += static_cast<uint64_t>(n);
    // The sizes above are only what the package claims: the inflated bytes are counted.
    if (total > st.size) throw std::runtime_error("the 3MF model is larger than its package says");
    // The empty read at the end is passed on as the final piece, which lets Expat report a
    // document that stops with elements still open. An error kept by a handler takes precedence
    // over Expat's own.
    if (XML_Parse(p.get(), buf.data(), static_cast<int>(n), n == 0) != XML_STATUS_OK && !mp.error)
      throw std::runtime_error(std::string("invalid 3MF model: ") + XML_ErrorString(XML_GetErrorCode(p.get())));
    if (mp.error) {
      XML_StopParser(p.get(), XML_FALSE);
      std::rethrow_exception(mp.error);
    }
    if (n == 0) break;
  }
  mp.out.scene = true;
  return std::move(mp.out);
}

}  // namespace

Mesh read_stl(std::string_view bytes, const Work& work) {
  if (bytes.size() >= 84) {
    uint32_t n;
    std::memcpy(&n, bytes.data() + 80, 4);
    // The exact length decides, not the first word, because a binary header may also begin with
    // "solid". With 12 triangles the length must be 684. The 50ull keeps the product in 64 bits,
    // where a large count cannot wrap.
    if (bytes.size() == 84 + 50ull * n) return read_binary_stl(bytes, n, work);
  }
  return read_ascii_stl(bytes, work);
}

Mesh read_stl_file(const std::string& path, const Work& work) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  if (ec) throw std::runtime_error("cannot read " + path + ": " + ec.message());
  if (size > limits().max_file_bytes)
    throw std::runtime_error("the file is larger than " + std::to_string(limits().max_file_bytes) + " bytes");
  regular_file::Stream f(path);
  if (!f) throw std::runtime_error("cannot read " + path);
  char head[84];
  uint32_t n = 0;
  if (size >= 84 && f.read(head, 84)) std::memcpy(&n, head + 80, 4);
  // The match also ties the count to the real file size, so a false count in the header cannot
  // make the builder reserve memory for faces that are not there.
  if (size >= 84 && size == 84 + 50ull * n) {
    // Binary: read in pieces, so the file's bytes are never all in memory at once.
    Builder bld(work, n);
    std::vector<char> buf(50 * 8192);
    // The header read has left the stream at byte 84, where the records begin. 20,000 records are
    // read as 8192, 8192 and 3616.
    for (uint64_t left = n; left > 0;) {
      size_t count = static_cast<size_t>(std::min<uint64_t>(left, 8192));
      if (!f.read(buf.data(), static_cast<std::streamsize>(50 * count))) throw std::runtime_error("cannot read " + path);
      add_binary_records(bld, buf.data(), count);
      left -= count;
    }
    return std::move(bld.mesh);
  }
  std::string bytes(size, '\0');
  // Back to the start, as the attempt to read a binary header has moved the position.
  f.seekg(0);
  if (!f.read(bytes.data(), static_cast<std::streamsize>(size))) throw std::runtime_error("cannot read " + path);
  return read_ascii_stl(bytes, work);
}

namespace {

// A face of a mesh costs about 40 bytes with shared corners, more in a soup; the buffers
// of the reading add a little.
constexpr uint64_t kPerFace = 64, kBuffers = 1 << 20;

// The model is read as it unpacks; its meshes are joined into a copy. A model part the
// reader refuses from its sizes costs nothing.
uint64_t estimate_3mf(zip_t* z, uint64_t package_size) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (!z || zip_stat(z, model_part(z).c_str(), ZIP_FL_NOCASE, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return kBuffers + package_size;
  // These are the refusals of read_3mf, tested on the same claimed sizes.
  const bool refused = st.size > limits().max_file_bytes ||
                       ((st.valid & ZIP_STAT_COMP_SIZE) && st.size > unpacked_cap(st.comp_size));
  // One share for the meshes as read and one for the joined copy: a model of 10 MiB is put at 21
  // MiB.
  return refused ? kBuffers : kBuffers + 2 * st.size;
}

// `head`: the file's first 84 bytes or fewer.
uint64_t estimate_stl(uint64_t size, std::string_view head) {
  uint32_t n = 0;
  if (head.size() >= 84) std::memcpy(&n, head.data() + 80, 4);
  // 1000 triangles in a file of 50,084 bytes come to 1,048,576 + 64,000 bytes.
  if (size >= 84 && size == 84 + 50ull * n) return kBuffers + kPerFace * n;
  // ASCII: the whole text, and a face for each 80 bytes of it.
  return kBuffers + size + size / 80 * kPerFace;
}

}  // namespace

uint64_t reading_estimate(const std::string& path) {
  std::error_code ec;
  const uint64_t size = fs::file_size(path, ec);
  // Without a size there is nothing to scale by; the error itself is left to the reader.
  if (ec) return kBuffers;
  std::string ext = fs::path(path).extension().string();
  // Lower-cased so that ".3MF" is matched too; the unsigned char parameter matters because tolower
  // is undefined for negative values.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  if (ext == ".3mf") {
    int err = 0;
    // A failed open leaves a null pointer, which estimate_3mf accepts and for which unique_ptr
    // does not call the deleter.
    Zip z(zip_open(path.c_str(), ZIP_RDONLY, &err), zip_discard);
    return estimate_3mf(z.get(), size);
  }
  regular_file::Stream f(path);
  char head[84];
  // If the header cannot be read the view is empty, and the file is estimated as ASCII.
  const size_t got = size >= 84 && f.read(head, 84) ? 84 : 0;
  return estimate_stl(size, std::string_view(head, got));
}

uint64_t reading_estimate(std::string_view bytes, std::string_view extension) {
  // The extension is compared as given, so the caller passes it in lower case and with its dot.
  if (extension != ".3mf") return estimate_stl(bytes.size(), bytes.substr(0, 84));
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* raw = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  // An opened archive owns its source; only after a failed open does it have to be freed here.
  if (src && !raw) zip_source_free(src);
  zip_error_fini(&ze);
  Zip z(raw, zip_discard);
  return estimate_3mf(z.get(), bytes.size());
}

Loaded read_3mf_file(const std::string& path, const Work& work) {
  int err = 0;
  Zip z(zip_open(path.c_str(), ZIP_RDONLY, &err), zip_discard);
  if (!z) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    // The text belongs to the error object, so it is copied into the message before
    // zip_error_fini.
    std::string msg = std::string("not a 3MF package: ") + zip_error_strerror(&ze);
    zip_error_fini(&ze);
    throw std::runtime_error(msg);
  }
  return read_3mf(z.get(), work);
}

Loaded read_3mf_bytes(std::string_view bytes, const Work& work) {
  zip_error_t ze;
  zip_error_init(&ze);
  // The source refers to the caller's bytes without copying them, so they must stay in place until
  // the archive is discarded.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  if (!src) throw std::runtime_error("cannot read the 3MF package");
  zip_t* raw = zip_open_from_source(src, ZIP_RDONLY, &ze);
  if (!raw) {
    zip_source_free(src);
    zip_error_fini(&ze);
    throw std::runtime_error("not a 3MF package");
  }
  Zip z(raw, zip_discard);
  return read_3mf(z.get(), work);
}

// Runs all points and faces through one new builder, so points shared between meshes merge, faces
// repeated across them are dropped, and the triangle limit applies to the joined mesh.
Mesh join(const std::vector<std::pair<std::string, Mesh>>& meshes, const Work& work) {
  uint64_t read = 0;
  // The source meshes stay in memory during the join, so their faces count towards the allowance
  // along with the new ones.
  for (const auto& [name, m] : meshes) read += m.faces.size();
  Builder bld(work, 0, read);
  for (const auto& [name, m] : meshes) {
    // Translates this mesh's indices into the joined ones: if its point 0 equals the joined point
    // 5, map[0] is 5.
    std::vector<uint32_t> map(m.vertices.size());
    for (size_t i = 0; i < m.vertices.size(); ++i) map[i] = bld.vertex(m.vertices[i][0], m.vertices[i][1], m.vertices[i][2]);
    for (const auto& f : m.faces) bld.face(map[f[0]], map[f[1]], map[f[2]]);
  }
  return std::move(bld.mesh);
}

}  // namespace mesh_converter
