#pragma once
// Triangle meshes (STL, 3MF) to a flat DXF outline: the largest section through the mesh
// centre along Z, X or Y, else the largest projection, moved to the origin and written as
// LWPOLYLINEs on the first cut layer of the general settings. Blocking; no state.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/cancel.h"

namespace mesh_converter {

// The message is shown to the operator.
struct MeshConversionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Limits {
  uint64_t max_file_bytes = 2ull << 30;    // STL file, 3MF model part (unpacked)
  uint64_t max_triangles = 40'000'000;     // all meshes together
  uint64_t memory_budget_bytes = 512ull << 20;  // all conversions at once
};
const Limits& limits();
void set_limits_for_tests(const Limits& l);

// Always true; every failure is a MeshConversionError, except a stop request, which ends
// the work with cancel::Stopped (checked while reading, between candidates and inside the
// polygon unions) and writes nothing.
bool convert_mesh_to_dxf(const std::string& input_path, const std::string& output_dxf_path,
                         const cancel::Token& stop = {});

// --- the pieces, for tests and fuzzing ---

struct Mesh {
  std::vector<std::array<double, 3>> vertices;  // shared by the faces (equal points merged)
  std::vector<std::array<uint32_t, 3>> faces;   // no two with the same three corners
};
// A file holds one mesh (STL) or a scene: a table of named meshes (3MF).
struct Loaded {
  bool scene = false;
  std::vector<std::pair<std::string, Mesh>> meshes;
};

// Binary when the size is 84 + 50 * (the count at byte 80), even if it begins with
// "solid"; else ASCII. Throws std::runtime_error on a file that is neither, and on a point
// that is not finite.
Mesh read_stl(std::string_view bytes, const cancel::Token& stop = {});
// The same from a file (the size cap first); a binary file is read in pieces.
Mesh read_stl_file(const std::string& path, const cancel::Token& stop = {});
Loaded read_3mf_file(const std::string& path, const cancel::Token& stop = {});
Loaded read_3mf_bytes(std::string_view bytes, const cancel::Token& stop = {});
Mesh join(const std::vector<std::pair<std::string, Mesh>>& meshes, const cancel::Token& stop = {});

using P2 = std::array<double, 2>;
struct Outline {
  std::vector<std::vector<P2>> rings;   // closed curves (first point not repeated)
  std::vector<std::vector<P2>> chains;  // open curves
  double area = 0;                      // rings nested even-odd
};
// Axis 2 (Z): frame (x, y); axis 0 (X): (y, z); axis 1 (Y): (x, z). A vertex on the plane
// counts as above it. Linear in the faces (an edge shared by many faces included); the
// even-odd nesting of the rings gives up past a work limit (std::runtime_error).
Outline section(const Mesh& m, int axis, double at, const cancel::Token& stop = {});
// The union of the faces projected along the axis, in the same frames.
Outline projection(const Mesh& m, int axis, const cancel::Token& stop = {});

}  // namespace mesh_converter
