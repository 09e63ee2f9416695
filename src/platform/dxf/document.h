#pragma once
// ASCII DXF: group-code tokenizer, a document model that keeps every section, table and
// entity it does not understand as tags (so a drawing saves back unchanged), the entity
// kinds of part drawings as paths with exact bounding boxes, and new R2010 drawings.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dxf/geom.h"

namespace dxf {

struct DXFError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// An entity kind whose path or transformation is refused (meshes, polyface meshes, ...).
struct DXFTypeError : DXFError {
  using DXFError::DXFError;
};

struct Tag {
  int code = 0;
  std::string value;
};
using Tags = std::vector<Tag>;

// A stored tag: its code and a view of its value, valid while its list is unchanged.
struct TagView {
  int code = 0;
  std::string_view value;
};

// Tags kept compactly: every value in one text, each tag its code and the end of its value
// (8 bytes a tag beside its text, where a Tag costs 40 and a long value a block of its own).
class TagList {
 public:
  TagList() = default;
  explicit TagList(const Tags& tags);

  std::size_t size() const { return recs_.size(); }
  bool empty() const { return recs_.empty(); }
  TagView operator[](std::size_t i) const {
    std::size_t from = i == 0 ? 0 : recs_[i - 1].end;
    return {recs_[i].code, std::string_view(text_).substr(from, recs_[i].end - from)};
  }
  // DXFError past 4 GiB of values.
  void push_back(int code, std::string_view value);
  void set_value(std::size_t i, std::string_view value);
  // Tags [from, to) replaced by `with`.
  void replace(std::size_t from, std::size_t to, const Tags& with);
  Tags to_tags() const;
  void shrink_to_fit();

  class const_iterator {
   public:
    const_iterator(const TagList* l, std::size_t i) : l_(l), i_(i) {}
    TagView operator*() const { return (*l_)[i_]; }
    const_iterator& operator++() {
      ++i_;
      return *this;
    }
    bool operator==(const const_iterator& o) const { return i_ == o.i_; }
    bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

   private:
    const TagList* l_;
    std::size_t i_;
  };
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, recs_.size()}; }

 private:
  struct Rec {
    int32_t code;
    uint32_t end;
  };
  std::vector<Rec> recs_;
  std::string text_;
};

// Splits DXF text into (group code, value) pairs; values keep their text (line ends
// removed; the names after code 0 trimmed). Throws DXFError on a group code that is not a
// number.
Tags tokenize(std::string_view text);

class Entity {
 public:
  Entity(std::string type, TagList tags) : type_(std::move(type)), tags_(std::move(tags)) {}
  Entity(std::string type, const Tags& tags) : Entity(std::move(type), TagList(tags)) {}

  const std::string& dxftype() const { return type_; }
  // Layer name as stored; nullopt when the entity has none.
  std::optional<std::string> layer() const;
  bool in_paperspace() const;

  const TagList& tags() const { return tags_; }
  void set_tags(const Tags& tags) { tags_ = TagList(tags); }
  // VERTEX entities and the closing SEQEND of a POLYLINE.
  const std::vector<Entity>& children() const { return children_; }
  std::vector<Entity>& children() { return children_; }
  void add_child(Entity e) { children_.push_back(std::move(e)); }

  // First value of a group code.
  std::optional<std::string_view> find(int code) const;
  double get_double(int code, double def) const;
  int get_int(int code, int def) const;
  Vec3 get_vec(int code, const Vec3& def = {}) const;
  Vec3 extrusion() const { return get_vec(210, {0, 0, 1}); }

 private:
  std::string type_;
  TagList tags_;
  std::vector<Entity> children_;
};

// Most entities (VERTEX records included) a drawing may hold: as many as an outline may
// have points, two a line; past it a drawing is refused before it takes its memory.
constexpr std::size_t kMaxEntities = 1'000'000;

// Largest coordinate a drawing may use (and a curve's radius), in its own units.
constexpr double kMaxCoordinate = 1e8;
// DXFError when a point or control point of `p` is not finite or beyond kMaxCoordinate.
void check_drawing_size(const Path& p);

// The path of an entity in world coordinates (curves as Bezier segments). Throws
// DXFTypeError for kinds without a path, DXFError for coordinates beyond kMaxCoordinate;
// entities that are not drawing kinds give an empty path from their first point.
Path make_path(const Entity& e);
// At least the number of points make_path(e).flattening(distance) gives, counted from the
// entity without making its path or any point (Path::flattening_bound); throws what
// make_path throws for the entity's kind and parameters.
std::size_t flattening_bound(const Entity& e, double distance);
// Exact 2-D bounding box of an entity (curves measured on the curve).
Box2 entity_bbox(const Entity& e);

class Document {
 public:
  // A new, empty R2010 (AC1024) drawing with the standard tables and objects.
  static Document new_r2010();
  // DXFError for text that is not a drawing, or one of more than kMaxEntities entities.
  // A stop asked for through `stop` ends the reading with cancel::Stopped.
  static Document read_text(std::string_view text, const cancel::Token& stop = {});
  static Document readfile(const std::string& path, const cancel::Token& stop = {});

  // Model space entities in stored order (valid until entities are added).
  std::vector<const Entity*> modelspace() const;
  // The same for edits in place; everything else of the drawing is written back unchanged.
  std::vector<Entity*> modelspace();

  // Header variable: the tags after its 9-code name, or nullopt.
  std::optional<Tags> header_var(std::string_view name) const;
  int header_int(std::string_view name, int def) const;
  void set_header_int(std::string_view name, int code, int value);

  bool has_layer(std::string_view name) const;
  // Adds a layer table entry; throws DXFError when the name exists or is not allowed.
  void add_layer(std::string_view name);
  // One LWPOLYLINE (2-D vertices, open) in model space.
  void add_lwpolyline(const std::vector<Vec3>& vertices, std::string_view layer);
  // Each path with at least one segment becomes one LWPOLYLINE of its flattened vertices.
  void render_lwpolylines(const std::vector<Path>& paths, double distance,
                          std::string_view layer);

  std::string to_text() const;
  void saveas(const std::string& path) const;

 private:
  struct Section {
    std::string name;
    TagList tags;                  // everything between "2 NAME" and ENDSEC (other sections)
    std::vector<Entity> entities;  // ENTITIES only
  };
  std::vector<Section> sections_;
  long next_handle_ = 1;
  std::string model_space_record_;  // handle of *Model_Space's block record
  std::string plot_style_;          // the "Normal" plot style placeholder of new drawings

  const Section* section(std::string_view name) const;
  Section* section(std::string_view name);
  std::string new_handle();
  void parse_sections(std::string_view text, const cancel::Token& stop);
  void fix_handseed();
};

}  // namespace dxf
