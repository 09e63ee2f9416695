#include <sys/stat.h>

#include "storage_fixture.h"
#include "utils/part_persistence/part_persistence.h"
#include "utils/project_store/project_store.h"

using namespace part_persistence;

TEST_F(StorageTest, PathsAndMissingFiles) {
  EXPECT_EQ(get_parts_json_path(), (root / "active" / "parts.json").string());
  EXPECT_EQ(get_parts_json_path(std::string("")), (root / "active" / "parts.json").string());
  EXPECT_EQ(get_parts_json_path(std::string("/x/y")), "/x/y/parts.json");
  std::string parts = project_store::parts_dir().string();
  EXPECT_EQ(get_gcode_result_path(parts), parts + "/gcode_result.json");
  EXPECT_EQ(load_parts(), Json::array());
  EXPECT_EQ(load_raster_map(), Json::object());
  EXPECT_EQ(load_gcode_result(parts), Json::array());
}

TEST_F(StorageTest, WrittenFormsAreExact) {
  save_parts(std::nullopt, Json::array({Json::object({{"id", "a1"}, {"quantity", 2}})}));
  EXPECT_EQ(read(get_parts_json_path()), "[\n  {\n    \"id\": \"a1\",\n    \"quantity\": 2\n  }\n]");
  std::string parts = project_store::parts_dir().string();
  save_gcode_result(parts, Json::array({Json::object(
                               {{"name", "Laser-bed combined setup"}, {"gcode", "M5\nM2"}, {"toolpath_svg", ""}})}));
  EXPECT_EQ(read(get_gcode_result_path(parts)),
            "[{\"name\": \"Laser-bed combined setup\", \"gcode\": \"M5\\nM2\", \"toolpath_svg\": \"\"}]");
  save_text_map(std::nullopt, Json::object({{"p", "caf\xc3\xa9"}}));
  EXPECT_EQ(read(get_text_map_path()), "{\n  \"p\": \"caf\xc3\xa9\"\n}");
  EXPECT_EQ(load_text_map()["p"], "caf\xc3\xa9");
  save_raster_map();
  EXPECT_EQ(read(get_raster_map_path()), "{}");
  save_parts();
  EXPECT_EQ(read(get_parts_json_path()), "[]");
  EXPECT_EQ(count_tmp(root / "active"), 0);
}

TEST_F(StorageTest, DamagedFilesFailAndMissingFoldersAreNotCreated) {
  for (const char* bad : {"", "[", "[] x", "\xEF\xBB\xBF[]"}) {
    write(get_parts_json_path(), bad);
    EXPECT_THROW(load_parts(), std::invalid_argument) << bad;
  }
  write(get_vector_map_path(), "null");
  EXPECT_TRUE(load_vector_map().is_null());
  std::string missing = (root / "nope").string();
  EXPECT_THROW(save_gcode_result(missing, Json::array()), std::exception);
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_EQ(load_gcode_result(missing), Json::array());
}

TEST_F(StorageTest, NestingResultStoresPostedSheets) {
  Json sheets = Json::array({"<svg>A</svg>", "  ", Json::object({{"svg", "<svg>C</svg>"}})});
  save_nesting_result(sheets);
  Json got = load_nesting_result();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0]["name"], "Sheet 1");
  EXPECT_EQ(got[0]["file"], "sheet_0.svg");
  EXPECT_EQ(got[1]["name"], "Sheet 3");
  EXPECT_EQ(got[1]["toolpath_svg"], "<svg>C</svg>");

  Json meta = Json::array({Json::object({{"file", "evil/../x"}, {"name", nullptr}, {"offcut_mode", "laser_bed"}})});
  save_nesting_result(Json::array({Json::object({{"toolpath_svg", "<svg>\r\nT</svg>"}, {"svg", "<svg>S</svg>"}}),
                                   "<svg>B</svg>"}),
                      meta);
  got = load_nesting_result();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].dump(), R"({"name":null,"file":"sheet_0.svg","offcut_mode":"laser_bed","toolpath_svg":"<svg>\nT</svg>"})");
  EXPECT_EQ(got[1].dump(), R"({"name":"Sheet 2","file":"sheet_1.svg","toolpath_svg":"<svg>B</svg>"})");

  clear_nesting_result();
  write(project_store::nesting_sheets_dir() / "keep.txt", "x");
  EXPECT_EQ(load_nesting_result(), Json::array());
  EXPECT_TRUE(fs::exists(project_store::nesting_sheets_dir() / "keep.txt"));
}

TEST_F(StorageTest, NestingResultFallsBackToSheetFiles) {
  fs::path dir = project_store::nesting_sheets_dir();
  for (int i = 0; i <= 10; ++i) write(dir / ("sheet_" + std::to_string(i) + ".svg"), "<svg/>");
  write(dir / "sheet_bad.svg", "\xff\xfe");
  write(get_nesting_result_meta_path(), "{\"not\": \"a list\"}");
  Json got = load_nesting_result();
  ASSERT_EQ(got.size(), 11u);
  EXPECT_EQ(got[0]["file"], "sheet_0.svg");
  EXPECT_EQ(got[1]["file"], "sheet_1.svg");
  EXPECT_EQ(got[2]["file"], "sheet_10.svg");
  EXPECT_EQ(got[2]["name"], "Sheet 3");
  // Metadata naming only missing files: nothing, no fallback.
  write(get_nesting_result_meta_path(), R"([{"file": "gone.svg"}, {"file": "/etc/passwd"}])");
  EXPECT_EQ(load_nesting_result(), Json::array());
  // An entry without "file" at position 3 reads sheet_3.svg.
  write(get_nesting_result_meta_path(), R"([1, 2, 3, {"name": "x"}])");
  got = load_nesting_result();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].dump(), R"({"name":"x","toolpath_svg":"<svg/>"})");
}

TEST_F(StorageTest, NewFileTakesDefaultPermissionsUnderUmask) {
  mode_t old = ::umask(022);
  save_parts(std::nullopt, Json::array());
  ::umask(old);
  EXPECT_EQ(fs::status(get_parts_json_path()).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
}
