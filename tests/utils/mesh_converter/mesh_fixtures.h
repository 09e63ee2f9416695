#pragma once
// Meshes for tests and benchmarks, written as ASCII STL, binary STL or 3MF.
#include <zip.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

namespace mesh_fixtures {

using V = std::array<double, 3>;
struct Tri {
  V a, b, c;
};
using Soup = std::vector<Tri>;

inline void quad(Soup& s, V a, V b, V c, V d) {
  s.push_back({a, b, c});
  s.push_back({a, c, d});
}

inline Soup box(V lo, V hi) {
  Soup s;
  auto p = [&](int x, int y, int z) { return V{x ? hi[0] : lo[0], y ? hi[1] : lo[1], z ? hi[2] : lo[2]}; };
  quad(s, p(0, 0, 0), p(0, 1, 0), p(1, 1, 0), p(1, 0, 0));
  quad(s, p(0, 0, 1), p(1, 0, 1), p(1, 1, 1), p(0, 1, 1));
  quad(s, p(0, 0, 0), p(1, 0, 0), p(1, 0, 1), p(0, 0, 1));
  quad(s, p(0, 1, 0), p(0, 1, 1), p(1, 1, 1), p(1, 1, 0));
  quad(s, p(0, 0, 0), p(0, 0, 1), p(0, 1, 1), p(0, 1, 0));
  quad(s, p(1, 0, 0), p(1, 1, 0), p(1, 1, 1), p(1, 0, 1));
  return s;
}

// A tube along Z: outer radius R, inner r, height h, n sides, centred on (R, R).
inline Soup tube(double R, double r, double h, int n) {
  Soup s;
  auto pt = [&](double rad, int i, double z) {
    double a = 2 * M_PI * i / n;
    return V{R + rad * std::cos(a), R + rad * std::sin(a), z};
  };
  for (int i = 0; i < n; ++i) {
    int j = (i + 1) % n;
    quad(s, pt(R, i, 0), pt(R, j, 0), pt(R, j, h), pt(R, i, h));
    quad(s, pt(r, i, 0), pt(r, i, h), pt(r, j, h), pt(r, j, 0));
    quad(s, pt(r, i, h), pt(R, i, h), pt(R, j, h), pt(r, j, h));
    quad(s, pt(r, i, 0), pt(r, j, 0), pt(R, j, 0), pt(R, i, 0));
  }
  return s;
}

// A closed UV sphere of radius r centred on (r, r, r): `rings` bands of `sides` quads, the
// bands at the poles triangles; 2 * sides * (rings - 1) triangles.
inline Soup sphere(double r, int rings, int sides) {
  Soup s;
  auto pt = [&](int i, int j) {
    double th = M_PI * i / rings, ph = 2 * M_PI * j / sides;
    if (i == 0) return V{r, r, 2 * r};
    if (i == rings) return V{r, r, 0};
    return V{r + r * std::sin(th) * std::cos(ph), r + r * std::sin(th) * std::sin(ph), r + r * std::cos(th)};
  };
  for (int i = 0; i < rings; ++i)
    for (int j = 0; j < sides; ++j) {
      int k = (j + 1) % sides;
      if (i == 0) s.push_back({pt(0, 0), pt(1, j), pt(1, k)});
      else if (i == rings - 1) s.push_back({pt(i, j), pt(rings, 0), pt(i, k)});
      else quad(s, pt(i, j), pt(i + 1, j), pt(i + 1, k), pt(i, k));
    }
  return s;
}

// n triangles with corners drawn uniformly in a cube of edge `size` (a fixed seed): a soup
// of overlapping faces that share no edge.
inline Soup random_triangles(int n, double size, uint64_t seed = 1) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&]() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return size * static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  Soup s;
  for (int i = 0; i < n; ++i) {
    Tri t;
    for (V* v : {&t.a, &t.b, &t.c}) *v = {next(), next(), next()};
    s.push_back(t);
  }
  return s;
}

// n long thin triangles in a cube of edge `size` (a fixed seed): two corners drawn
// uniformly, the third within `width` of the second. Seen along any axis about half of
// their pairs cross, and no section of them encloses anything.
inline Soup crossing_slivers(int n, double size, double width, uint64_t seed = 1) {
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  auto next = [&]() {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<double>(x >> 11) / 9007199254740992.0;
  };
  Soup s;
  for (int i = 0; i < n; ++i) {
    Tri t;
    for (V* v : {&t.a, &t.b}) *v = {size * next(), size * next(), size * next()};
    t.c = {t.b[0] + width * next(), t.b[1] + width * next(), t.b[2] + width * next()};
    s.push_back(t);
  }
  return s;
}

inline Soup plate(double w, double d) {
  Soup s;
  quad(s, {0, 0, 0}, {w, 0, 0}, {w, d, 0}, {0, d, 0});
  return s;
}

// Triangles on the x axis whose corners a table hashed by the fixed, invertible murmur
// finaliser of the coordinate bits (y and z zero) puts all in one slot of any size up to
// 2^24: a file built against a hash that files can aim at.
inline Soup slot_aimed_triangles(int n) {
  auto inverse = [](uint64_t c) {
    uint64_t x = c;
    for (int i = 0; i < 6; ++i) x *= 2 - c * x;
    return x;
  };
  auto unmix = [&](uint64_t h) {
    h ^= h >> 33;
    h *= inverse(0xC4CEB9FE1A85EC53ull);
    h ^= h >> 33;
    h *= inverse(0xFF51AFD7ED558CCDull);
    return h ^ (h >> 33);
  };
  std::vector<double> xs;
  for (uint64_t i = 1; xs.size() < 3 * size_t(n); ++i) {
    const uint64_t bits = unmix(i << 24);
    double x;
    std::memcpy(&x, &bits, sizeof x);
    if (std::isfinite(x) && x != 0) xs.push_back(x);
  }
  Soup s;
  for (size_t i = 0; i + 2 < xs.size(); i += 3) s.push_back({{xs[i], 0, 0}, {xs[i + 1], 0, 0}, {xs[i + 2], 0, 0}});
  return s;
}

inline std::string ascii_stl(const Soup& s) {
  std::string out = "solid test\n";
  char buf[200];
  for (const auto& t : s) {
    out += " facet normal 0 0 0\n  outer loop\n";
    for (const V* v : {&t.a, &t.b, &t.c}) {
      std::snprintf(buf, sizeof buf, "   vertex %.17g %.17g %.17g\n", (*v)[0], (*v)[1], (*v)[2]);
      out += buf;
    }
    out += "  endloop\n endfacet\n";
  }
  return out + "endsolid test\n";
}

// `header` fills the 80-byte header (binary files that begin with "solid" exist).
inline std::string binary_stl(const Soup& s, const std::string& header = "binary") {
  std::string out(84 + 50 * s.size(), '\0');
  std::memcpy(out.data(), header.data(), std::min<size_t>(header.size(), 80));
  uint32_t n = static_cast<uint32_t>(s.size());
  std::memcpy(out.data() + 80, &n, 4);
  char* p = out.data() + 84;
  for (const auto& t : s) {
    float f[12] = {0, 0, 0};
    int k = 3;
    for (const V* v : {&t.a, &t.b, &t.c})
      for (int c = 0; c < 3; ++c) f[k++] = static_cast<float>((*v)[c]);
    std::memcpy(p, f, 48);
    p += 50;
  }
  return out;
}

// A 3MF package with one object per soup; `padding` blanks after the objects.
inline std::string three_mf(const std::vector<Soup>& objects, const std::string& path, size_t padding = 0) {
  std::string model =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<model unit=\"millimeter\" "
      "xmlns=\"http://schemas.microsoft.com/3dmanufacturing/core/2015/02\"><resources>";
  int id = 1;
  char buf[200];
  for (const auto& s : objects) {
    model += "<object id=\"" + std::to_string(id++) + "\" type=\"model\"><mesh><vertices>";
    for (const auto& t : s)
      for (const V* v : {&t.a, &t.b, &t.c}) {
        std::snprintf(buf, sizeof buf, "<vertex x=\"%.17g\" y=\"%.17g\" z=\"%.17g\"/>", (*v)[0], (*v)[1], (*v)[2]);
        model += buf;
      }
    model += "</vertices><triangles>";
    for (size_t i = 0; i < s.size(); ++i)
      model += "<triangle v1=\"" + std::to_string(3 * i) + "\" v2=\"" + std::to_string(3 * i + 1) + "\" v3=\"" +
               std::to_string(3 * i + 2) + "\"/>";
    model += "</triangles></mesh></object>";
  }
  model.append(padding, ' ');
  model += "</resources><build/></model>";
  std::string rels =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
      "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship Target=\"/3D/3dmodel.model\" "
      "Id=\"rel0\" Type=\"http://schemas.microsoft.com/3dmanufacturing/2013/01/3dmodel\"/></Relationships>";
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  auto add = [&](const char* name, const std::string& text) {
    zip_source_t* src = zip_source_buffer(z, text.data(), text.size(), 0);
    zip_file_add(z, name, src, ZIP_FL_OVERWRITE);
  };
  add("_rels/.rels", rels);
  add("3D/3dmodel.model", model);
  zip_close(z);
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace mesh_fixtures
