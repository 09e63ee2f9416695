// Unit display filters, link and form globals, configuration view and page rendering.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/templating/template_helpers.h"

namespace fs = std::filesystem;
using namespace app::templating;
using templates::Value;

namespace {

// Only "in", after trimming and lower-casing, means inches. Spelled-out forms such as "inch" give
// mm, just like unknown, empty or non-text values.
TEST(DisplayUnits, NormalisesToInOrMm) {
  for (const char* in : {"in", " IN ", "In"}) EXPECT_EQ(_normalize_display_units(in), "in") << in;
  for (Json mm : {Json("inch"), Json("inches"), Json("in."), Json("cm"), Json("MM"), Json(""), Json(nullptr), Json(3)})
    EXPECT_EQ(_normalize_display_units(mm), "mm") << mm.dump();
}

TEST(DisplayUnits, ConvertsLengthsAndSpeeds) {
  EXPECT_EQ(_convert_for_display(25.4, "in"), Json(1.0));
  // Numeric text is accepted, and unit and kind ignore case: 50.8 / 25.4 is 2.0.
  EXPECT_EQ(_convert_for_display("50.8", " IN ", "Speed"), Json(2.0));
  EXPECT_EQ(_convert_for_display(10, "mm"), Json(10.0));
  // Even without a conversion an integer comes back as a float, which is why the template test
  // below expects 10.0.
  EXPECT_TRUE(_convert_for_display(10).is_number_float());
  // A kind that is neither length nor speed leaves the number unscaled, though still a float.
  EXPECT_EQ(_convert_for_display(10, "in", "area"), Json(10.0));
  // A null or empty kind means the default and is converted. Two blanks are not empty, so they
  // count as an unknown kind and the value stays 10.0.
  EXPECT_EQ(_convert_for_display(10, "in", nullptr), Json(10 / 25.4));
  EXPECT_EQ(_convert_for_display(10, "in", ""), Json(10 / 25.4));
  EXPECT_EQ(_convert_for_display(10, "in", "  "), Json(10.0));
  EXPECT_EQ(_convert_for_display(100, "in"), Json(3.937007874015748));
  EXPECT_EQ(_convert_for_display(" 7 "), Json(7.0));
  // A boolean counts as a number, true being 1, as in Python.
  EXPECT_EQ(_convert_for_display(true, "in"), Json(1 / 25.4));
  // What cannot be read as a number comes back unchanged, type included.
  for (Json passthrough : {Json(nullptr), Json(""), Json("abc"), Json::array({1}), Json::object()})
    EXPECT_EQ(_convert_for_display(passthrough, "in"), passthrough) << passthrough.dump();
}

TEST(DisplayUnits, Labels) {
  EXPECT_EQ(_unit_label(), "mm");
  EXPECT_EQ(_unit_label("in"), "in");
  // The kind is trimmed and lower-cased like the unit; an unknown kind gets the plain length
  // label.
  EXPECT_EQ(_unit_label("in", " SPEED "), "in/min");
  EXPECT_EQ(_unit_label("mm", "speed"), "mm/min");
  EXPECT_EQ(_unit_label("in", "area"), "in");
  EXPECT_EQ(_unit_label("inch", "speed"), "mm/min");
}

TEST(Config, SecretsNeverReachTemplates) {
  Json cfg = {{"APP_VERSION", "3.4.1"}, {"CAMERA_BACKEND_API_KEY", "s3cret"}, {"DEBUG", false}};
  Json pub = public_config(cfg);
  // The key has to be gone, not blanked, so that a template sees it as undefined.
  EXPECT_FALSE(pub.contains("CAMERA_BACKEND_API_KEY"));
  EXPECT_EQ(pub["APP_VERSION"], "3.4.1");
}

// Gives each test an environment over its own views folder, with the helpers installed. Reverse
// routing is a stub that knows one endpoint and records the parameters it was given.
class PageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    base_ = fs::temp_directory_path() / ("tv_app_templating_" + std::to_string(::getpid()));
    fs::create_directories(base_ / "views" / "templates");
    env_ = make_environment(base_, false);
    // The configuration is passed as a callback, not as a value, so a later change to config_ can
    // reach the templates.
    install_template_helpers(*env_, [this] { return config_; }, [this](const std::string& ep, const Json& params) {
      if (ep != "views-NestView.get_nesting_input") throw std::runtime_error("no route " + ep);
      calls_.push_back(params);
      return "/input/" + params.value("job_id", std::string());
    });
  }
  void TearDown() override { fs::remove_all(base_); }
  std::string render(const std::string& source, const templates::Vars& vars = {}) {
    return env_->from_string(source, "templates/t.j2")->render(vars);
  }

  fs::path base_;
  Json config_ = {{"APP_VERSION", "3.4.1"}, {"DEBUG", false}, {"CAMERA_BACKEND_API_KEY", "s3cret"}};
  std::vector<Json> calls_;
  // Declared last and so destroyed first: the helpers in it hold callbacks that use config_ and
  // calls_.
  std::unique_ptr<templates::Environment> env_;
};

TEST_F(PageTest, FiltersInTemplates) {
  // An empty text prints nothing and none prints None, because the filter hands both through
  // unchanged.
  EXPECT_EQ(render("{{ 25.4|to_display_units('in') }} {{ '50.8'|to_display_units(' IN ', 'Speed') }} "
                   "{{ 10|to_display_units }} [{{ ''|to_display_units('in') }}] {{ 'abc'|to_display_units('in') }} "
                   "{{ none|to_display_units('in') }}"),
            "1.0 2.0 10.0 [] abc None");
  EXPECT_EQ(render("{{ 'in'|unit_label }} {{ 'in'|unit_label('speed') }} {{ u|unit_label(kind='speed') }}",
                   {{"u", Value::from_string("mm")}}),
            "in in/min mm/min");
}

TEST_F(PageTest, UrlForGoesThroughReverseRouting) {
  EXPECT_EQ(render("{{ url_for('views-NestView.get_nesting_input', job_id='ab12') }}"), "/input/ab12");
  ASSERT_EQ(calls_.size(), 1u);
  EXPECT_EQ(calls_[0], Json({{"job_id", "ab12"}}));
  // The stub's runtime_error for an unknown endpoint has to surface as a TemplateError.
  EXPECT_THROW(render("{{ url_for('nope.handler') }}"), templates::TemplateError);
  using P = std::vector<std::pair<std::string, std::string>>;
  // Values become text for the URL, with a boolean in Python's spelling: true gives "True".
  EXPECT_EQ(url_params({{"job_id", "ab"}, {"n", 7}, {"x", 1.5}, {"on", true}}),
            (P{{"job_id", "ab"}, {"n", "7"}, {"x", "1.5"}, {"on", "True"}}));
}

TEST_F(PageTest, CsrfInputAndResourceUrl) {
  // The helper yields empty text but still takes exactly one argument; none or two make the render
  // fail.
  EXPECT_EQ(render("[{{ csrf_input(request) }}][{{ resourceUrl }}]", {{"request", Value::from_string("r")}}), "[][/]");
  EXPECT_THROW(render("{{ csrf_input() }}"), templates::TemplateError);
  EXPECT_THROW(render("{{ csrf_input(1, 2) }}"), templates::TemplateError);
}

TEST_F(PageTest, ConfigIsLiveAndWithoutSecrets) {
  // The secret prints as undefined, and get returns its default, so the key looks absent by both
  // ways of access.
  EXPECT_EQ(render("{{ config.APP_VERSION }} {{ config.DEBUG }} [{{ config.CAMERA_BACKEND_API_KEY }}] "
                   "{{ config.get('CAMERA_BACKEND_API_KEY', 'hidden') }}"),
            "3.4.1 False [] hidden");
  // Changed after the helpers were installed: the next render must show it. The text form of the
  // whole configuration must not hold the secret either.
  config_["DEBUG"] = true;
  EXPECT_EQ(render("{{ config.DEBUG }} {{ 's3cret' in (config|string) }}"), "True False");
}

TEST_F(PageTest, StartGlobals) {
  set_start_globals(*env_, config_, 1700000000);
  EXPECT_EQ(render("{{ debug }} {{ baseUrl }} {{ assetVersion }} {{ resourceUrl }}"), "False / 3.4.1 /");
  // In debug the asset version is the start time passed in, otherwise APP_VERSION.
  config_["DEBUG"] = true;
  set_start_globals(*env_, config_, 1700000000);
  EXPECT_EQ(render("{{ debug }} {{ assetVersion }}"), "True 1700000000");
}

TEST_F(PageTest, EnvironmentReadsTheViewsFolderWithPageSettings) {
  EXPECT_EQ(views_folder(base_), base_ / "views");
  std::ofstream(base_ / "views/templates/list.j2") << "<ul>\n  {% for v in vs %}\n  <li>{{ v }}</li>\n  {% endfor %}\n</ul>\n";
  Json vs = {"a<b", "c"};
  // Lines that hold only a block tag leave no blank line, the final newline is dropped, and values
  // are escaped for HTML. Value::borrow refers to vs, which therefore has to outlive the render.
  EXPECT_EQ(env_->render("templates/list.j2", {{"vs", Value::borrow(vs)}}), "<ul>\n  <li>a&lt;b</li>\n  <li>c</li>\n</ul>");
}

TEST_F(PageTest, RequestValuesBelongToTheirRender) {
  std::ofstream(base_ / "views/templates/page.j2") << "{{ request }} {{ general_settings.units }} {{ debug }}";
  set_start_globals(*env_, config_, 0);
  RequestValues one{Value::from_string("GET /a"), {{"units", "in"}}};
  RequestValues two{Value::from_string("GET /b"), {{"units", "mm"}}};
  EXPECT_EQ(render_page(*env_, "templates/page.j2", one, {}), "GET /a in False");
  // A value passed for this render wins over the global debug, which is False here.
  EXPECT_EQ(render_page(*env_, "templates/page.j2", two, {{"debug", Value(Json(true))}}), "GET /b mm True");
  // After both renders the environment itself must hold no request, or one visitor's values could
  // show up in another's page.
  EXPECT_EQ(env_->from_string("[{{ request }}]", "x.j2")->render(), "[]");
}

}  // namespace
