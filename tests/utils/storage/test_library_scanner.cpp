/*
 * Checks the library scan, the resolving of a part's path and the quantity read from a file name.
 * The tests build a small library below the fixture's folder, scan it and compare the JSON,
 * including its order. The scan and the resolver have to agree: a path that the scan lists must
 * not be refused by the resolver as leaving the library. Links are therefore tested on both sides.
 */
#include "storage_fixture.h"
#include "utils/library_scanner/library_scanner.h"

using namespace library_scanner;

namespace {
// Keeps the order of the list, so comparing the result checks the sorting too.
std::vector<std::string> names_of(const Json& list) {
  std::vector<std::string> v;
  for (const auto& e : list) v.push_back(e["name"].get<std::string>());
  return v;
}
}  // namespace

TEST(LibraryScanner, DefaultQuantityFromFileNames) {
  // The number counts when the name without folder and last extension ends in _ or -, then xN or
  // Nx in either case. bracket_x007.svg gives 7 and bracket_x0.svg falls back to 1.
  // bracket_x4.tar.svg gives 1, because just .svg is removed and the rest ends in .tar.
  const std::pair<const char*, int> cases[] = {
      {"bracket_x4.svg", 4},  {"bracket-X12.dxf", 12}, {"bracket_4x.svg", 4},   {"bracket-10X.png", 10},
      {"bracket_x007.svg", 7}, {"bracket_x0.svg", 1},  {"bracketx4.svg", 1},    {"bracket_x4_v2.svg", 1},
      {"bracket_x4.tar.svg", 1}, {"", 1},              {"dir/gear_x3.svg", 3},
  };
  for (auto [name, want] : cases) EXPECT_EQ(parse_default_quantity(name), want) << name;
}

TEST_F(StorageTest, ScanListsPartsInOrderWithTreeAndBoms) {
  fs::path lib = root / "lib";
  for (const char* f : {"C.svg", "b.svg", "A.svg", "notes.txt", ".svg", "gear.vars.json", "Kit.BOM.CSV",
                        "beta/p_x2.dxf", "Alpha/Part.SVG", "gamma/g.stl", "gamma/deep/d.3mf", "empty/x.txt"})
    write(lib / f, "x");
  // The blanks around " width " are trimmed, and the entry with a blank key and the bare 5 are
  // dropped. One field is left, with its key as label and null for the limits not given.
  write(lib / "b.vars.json", R"({"fields": [{"key": " width ", "type": "number", "min": 10}, {"key": " "}, 5]})");
  // A linked folder is not entered; otherwise p_x2.dxf would be listed a second time below zlink.
  fs::create_directory_symlink(lib / "beta", lib / "zlink");

  Json r = scan_library(lib.string());
  // Names sort without regard to case, so b comes between A and C. The flat list gives the files
  // of a folder before those of its subfolders, while the tree below puts folders first and leaves
  // out "empty", which holds no part.
  EXPECT_EQ(names_of(r["files"]),
            (std::vector<std::string>{"A.svg", "b.svg", "C.svg", "Part.SVG", "p_x2.dxf", "g.stl", "d.3mf"}));
  EXPECT_EQ(r["files"][4]["path"], "beta/p_x2.dxf");
  EXPECT_EQ(r["files"][4]["default_qty"], 2);
  EXPECT_EQ(names_of(r["tree"]), (std::vector<std::string>{"Alpha", "beta", "gamma", "A.svg", "b.svg", "C.svg"}));
  EXPECT_EQ(r["tree"][2]["children"][0]["path"], "gamma/deep");
  // Comparing the dumped text also pins the order of the keys.
  EXPECT_EQ(r["boms"].dump(), R"([{"name":"Kit.BOM.CSV","path":"Kit.BOM.CSV"}])");
  EXPECT_EQ(r["files"][1]["vars"].dump(),
            R"([{"key":"width","label":"width","type":"number","default":"","min":10,"max":null,"max_length":null,"options":null}])");
  EXPECT_EQ(r["files"][1]["has_vars"], true);
  EXPECT_EQ(r["file_count"], 7);
  EXPECT_EQ(r["truncated"], false);

  Json flat = scan_library(lib.string(), false);
  EXPECT_EQ(names_of(flat["tree"]), (std::vector<std::string>{"A.svg", "b.svg", "C.svg"}));

  // The limit cuts the list to two of the seven parts and is reported as a warning; the scan does
  // not fail.
  Json lim = scan_library(lib.string(), true, 2);
  EXPECT_EQ(lim["file_count"], 2);
  EXPECT_EQ(lim["truncated"], true);
  EXPECT_EQ(lim["warnings"][0], "Library scan limit reached (2 files).");

  Json missing = scan_library((root / "nope").string());
  EXPECT_EQ(missing["warnings"][0], "Library path does not exist or is not a directory.");
  EXPECT_EQ(missing["file_count"], 0);
}

TEST_F(StorageTest, ResolveRefusesPathsThatLeaveTheLibrary) {
  fs::path lib = root / "lib";
  write(lib / "sub" / "gear.svg", "x");
  write(lib / "kit.bom.csv", "x");
  // The name lib2 begins with lib, so a check by string prefix would let ../lib2/a.svg through.
  write(root / "lib2" / "a.svg", "x");
  fs::create_symlink(root / "lib2" / "a.svg", lib / "out.svg");
  EXPECT_EQ(resolve_library_part_path(lib.string(), "sub\\gear.svg"), lib / "sub" / "gear.svg");
  // A leading slash does not make the path absolute; it is dropped along with the empty and "."
  // parts.
  EXPECT_EQ(resolve_library_part_path(lib.string(), "/sub//./gear.svg"), lib / "sub" / "gear.svg");
  // Existence is checked before the extension: x.txt is not there and reports not found, while
  // kit.bom.csv exists and gets as far as the extension error.
  const std::pair<const char*, const char*> errors[] = {
      {"", "Missing part path."},           {"/", "Missing part path."},
      {"\\", "Missing part path."},         {".", "Library part not found."},
      {"../lib2/a.svg", "Invalid part path."}, {"out.svg", "Invalid part path."},
      {"kit.bom.csv", "Unsupported part extension."}, {"x.txt", "Library part not found."},
  };
  for (auto [rel, msg] : errors) {
    try {
      resolve_library_part_path(lib.string(), rel);
      // Without this a path that is wrongly accepted would pass unnoticed, as the message is
      // compared just in the handler.
      ADD_FAILURE() << rel;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), msg) << rel;
    }
  }
}

TEST_F(StorageTest, ScanListsNoLinkThatLeavesTheLibrary) {
  fs::path lib = root / "lib";
  write(lib / "sub" / "gear.svg", "x");
  write(root / "outside" / "secret.svg", "x");
  write(root / "outside" / "kit.bom.csv", "x");
  fs::create_symlink(root / "outside" / "secret.svg", lib / "out.svg");
  fs::create_symlink("../outside/secret.svg", lib / "rel_out.svg");
  fs::create_symlink(root / "outside" / "kit.bom.csv", lib / "out.bom.csv");
  fs::create_symlink(root / "outside" / "missing.svg", lib / "dangling_out.svg");
  fs::create_symlink("sub/gear.svg", lib / "in.svg");
  fs::create_symlink(lib / "out.svg", lib / "sub" / "chain.svg");  // inside, but on to outside
  // A broken link is judged by where it points. This one stays inside and is listed, while
  // dangling_out.svg points outside and is not.
  fs::create_symlink("sub/missing.svg", lib / "dangling_in.svg");
  // field lists: one linked from outside, one too large, one a device; none is read
  const std::string fields = R"({"fields": [{"key": "w"}]})";
  write(root / "outside" / "gear.vars.json", fields);
  fs::create_symlink(root / "outside" / "gear.vars.json", lib / "sub" / "gear.vars.json");
  write(lib / "sub" / "big.svg", "x");
  // Two MiB of trailing spaces are still valid JSON, so the size is the one reason to ignore this
  // list.
  write(lib / "sub" / "big.vars.json", fields + std::string(2u << 20, ' '));
  write(lib / "sub" / "zero.svg", "x");
  // The device never reaches an end of file, so reading it whole would not finish.
  fs::create_symlink("/dev/zero", lib / "sub" / "zero.vars.json");
  write(lib / "sub" / "ok.svg", "x");
  write(lib / "sub" / "ok.vars.json", fields);
  Json r = scan_library(lib.string());
  EXPECT_EQ(names_of(r["files"]),
            (std::vector<std::string>{"dangling_in.svg", "in.svg", "big.svg", "gear.svg", "ok.svg", "zero.svg"}));
  // The parts next to a refused field list are still listed, just without fields.
  for (const auto& f : r["files"]) EXPECT_EQ(f["has_vars"], f["name"] == "ok.svg") << f["name"];
  EXPECT_EQ(r["boms"], Json::array());
  // Every listed part resolves, or is simply not there; none is refused as leaving the library.
  for (const auto& f : r["files"]) {
    try {
      resolve_library_part_path(lib.string(), f["path"].get<std::string>());
    } catch (const std::exception& e) {
      // dangling_in.svg is the listed part that ends up here, since its target does not exist.
      EXPECT_STREQ(e.what(), "Library part not found.") << f["path"];
    }
  }
}
