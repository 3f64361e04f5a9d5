// The parameters of VantrelStereo onto the arguments of the match: each row renders two views
// through the bundle and compares the output, bit for bit, with the library's match of the same
// views under the arguments the row expects.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "render_support.h"

namespace {

using namespace stereo_test;

struct Row {
  const char* label;
  std::vector<std::pair<const char*, double>> params;
  std::function<void(StereoMatchOptions&)> expected; // changes from the defaults
  int gammaSpace = 0;
  double scale = 1.0;
  HostProfile profile = HostProfile::Unknown();
  bool alpha = false; // views with transparent areas
};

// A view with alpha falling from full at the left to 0 at the right quarter.
std::shared_ptr<ImageBuffer> WithAlpha(std::shared_ptr<ImageBuffer> image) {
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const int a = std::max(0, 255 - x * 12);
      *image->at<uint8_t>(x, y, 3) = static_cast<uint8_t>(a);
      // Colour premultiplied by that alpha.
      for (int c = 0; c < 3; ++c) {
        uint8_t& v = *image->at<uint8_t>(x, y, c);
        v = static_cast<uint8_t>(v * a / 255);
      }
    }
  return image;
}

void CheckRows(const std::vector<Row>& rows) {
  std::vector<uint8_t> first;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    auto target = TexturedView(40, 24);
    auto matchTo = TexturedView(40, 24, 2.0, {0.8, 1.0, 1.2});
    if (row.alpha) {
      target = WithAlpha(target);
      matchTo = WithAlpha(matchTo);
    }
    StereoRender r(row.profile);
    ASSERT_TRUE(r.ok());
    r.connect(target, matchTo);
    for (const auto& [name, value] : row.params) r.setParam(name, value);
    ASSERT_EQ(r.render(0.0, row.scale), kOfxStatOK);
    EXPECT_TRUE(r.messages().empty());

    StereoMatchOptions o;
    row.expected(o);
    const int hostAlphaMode = row.profile.name.rfind("Autodesk Toxik", 0) == 0 ? 1 : 2;
    const std::vector<uint8_t> expected =
        DirectMatch(*target, *matchTo, o, row.gammaSpace, nullptr, hostAlphaMode);
    const std::vector<uint8_t> got = Pixels(r.output());
    EXPECT_EQ(got, expected);
    // Every row makes a picture of its own: a row whose arguments were read wrongly would not
    // hide behind one that looks the same.
    if (first.empty()) {
      first = got;
    } else {
      EXPECT_NE(got, first);
    }
  }
}

TEST(StereoRenderMapping, GlobalModesGammaAndAlpha) {
  using namespace stereo;
  auto keep = [](StereoMatchOptions&) {};
  const std::vector<Row> rows = {
      {"defaults: gain and offset", {}, keep},
      {"none", {{kGlobalMode, kGlobalNone}}, [](StereoMatchOptions& o) { o.globalKind = 0; }},
      {"mean shift",
       {{kGlobalMode, kGlobalMeanShift}},
       [](StereoMatchOptions& o) { o.globalKind = 2; }},
      {"RGB histogram",
       {{kGlobalMode, kGlobalRGBHistogram}},
       [](StereoMatchOptions& o) { o.globalKind = 4; }},
      {"LAB histogram",
       {{kGlobalMode, kGlobalLABHistogram}},
       [](StereoMatchOptions& o) {
         o.globalKind = 4;
         o.colourSpace = 2;
       }},
      {"RGB histogram wider baseline",
       {{kGlobalMode, kGlobalRGBHistogramWide}},
       [](StereoMatchOptions& o) { o.globalKind = 7; }},
      {"LAB histogram wider baseline",
       {{kGlobalMode, kGlobalLABHistogramWide}},
       [](StereoMatchOptions& o) {
         o.globalKind = 7;
         o.colourSpace = 2;
       }},
      {"delinearize", {{kGammaSpace, kGammaDelinearize}}, keep, kGammaDelinearize},
      {"linearize", {{kGammaSpace, kGammaLinearize}}, keep, kGammaLinearize},
      // Nuke delinearizes unless told otherwise.
      {"nuke", {}, keep, kGammaDelinearize, 1.0, HostProfile::Nuke()},
      {"transparent areas", {}, keep, 0, 1.0, HostProfile::Unknown(), true},
      // On Toxik an alpha of unknown meaning is straight.
      {"transparent areas on toxik", {}, keep, 0, 1.0, Toxik(), true},
      {"transparent areas, target's alpha kept",
       {{kLocalModeFunction, kLocalKeepAlpha}},
       [](StereoMatchOptions& o) { o.keepTargetAlpha = 1; },
       0,
       1.0,
       HostProfile::Unknown(),
       true},
  };
  CheckRows(rows);
}

// The view copies a render keeps for the next one: renders of one instance, one after another,
// with the size, the depth, the gamma pre-pass and transparent areas (both rewrite the copies)
// changing in between, each give the library's match of their own views, bit for bit.
TEST(StereoRenderMapping, ViewsKeptFromEarlierRendersLeaveNoTrace) {
  using namespace stereo;
  const struct {
    int w, h;
    const char* depth;
    int gammaSpace;
    bool alpha;
  } renders[] = {
      {40, 24, kOfxBitDepthByte, kGammaDelinearize, false},
      {40, 24, kOfxBitDepthByte, kGammaIgnore, true},
      {40, 24, kOfxBitDepthByte, kGammaIgnore, false},
      {40, 24, kOfxBitDepthFloat, kGammaIgnore, false},
      {33, 27, kOfxBitDepthByte, kGammaIgnore, false},
      {40, 24, kOfxBitDepthByte, kGammaLinearize, true},
      {40, 24, kOfxBitDepthByte, kGammaIgnore, false},
  };
  StereoRender r;
  ASSERT_TRUE(r.ok());
  r.setParam(kLocalMatchMode, kLocalLessDetailed);
  for (const auto& c : renders) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " " << c.depth << " gamma "
                                    << c.gammaSpace << (c.alpha ? " alpha" : ""));
    auto target = TexturedView(c.w, c.h);
    auto matchTo = TexturedView(c.w, c.h, 2.0, {0.8, 1.0, 1.2});
    if (c.alpha) {
      target = WithAlpha(target);
      matchTo = WithAlpha(matchTo);
    }
    const bool bytes = std::string(c.depth) == kOfxBitDepthByte;
    if (!bytes) {
      // The same pictures as floats, to have the kept copies replaced by float ones.
      auto toFloat = [](const ImageBuffer& image) {
        auto f = ImageBuffer::Create(image.width, image.height, kOfxBitDepthFloat,
                                     kOfxImageComponentRGBA);
        for (int y = 0; y < image.height; ++y)
          for (int x = 0; x < image.width; ++x)
            for (int ch = 0; ch < 4; ++ch)
              *f->at<float>(x, y, ch) = *image.at<uint8_t>(x, y, ch) / 255.0f;
        return f;
      };
      target = toFloat(*target);
      matchTo = toFloat(*matchTo);
    }
    r.connect(target, matchTo, ImageBuffer::Create(c.w, c.h, c.depth, kOfxImageComponentRGBA));
    r.setParam(kGammaSpace, c.gammaSpace);
    ASSERT_EQ(r.render(), kOfxStatOK);
    EXPECT_TRUE(r.messages().empty());
    if (!bytes) continue;
    StereoMatchOptions o;
    o.globalKind = kPLTransferGainOffset;
    o.localLevel = kLocalLevelRefine;
    o.blockRadius = 0.5f;
    EXPECT_EQ(Pixels(r.output()), DirectMatch(*target, *matchTo, o, c.gammaSpace));
  }
}

} // namespace
