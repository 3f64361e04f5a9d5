// The Source and Reference displays of VantrelColorPlus through its bundle: a window masks the
// pixels the overlay outlines whatever the host's image origin, the Reference is shown fitted to
// the output frame with its shape, a matte's alpha reaches an 8-bit view scaled, the filter shows
// what it keeps; and vantrel-render renders the effect on image files.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "render_support.h"
#include "testsupport/gl_recorder.h"
#include "testsupport/render_tool.h"

namespace {

using namespace colorplus_render_test;

constexpr Pixel kSourceColour{0.8f, 0.2f, 0.4f, 1.0f};
// The half-bright grey the views show outside a shape: the mean of R, G and B, halved.
constexpr float kSourceGrey = (0.8f + 0.2f + 0.4f) / 3.0f * 0.5f;

TEST(ColorPlusViews, WindowMasksThePixelsTheOverlayOutlinesForEveryOrigin) {
  // The same window, pixels 20..60 by 10..30 of a 100 x 50 Source, in each host convention.
  struct Case {
    const char* label;
    HostProfile profile;
    int imageOrigin; // -1: the host's own
    std::vector<double> topLeft, bottomRight;
  };
  const Case cases[] = {
      {"lower left", HostProfile::Unknown(), 0, {20, 30}, {60, 10}},
      {"upper left", HostProfile::Unknown(), 1, {20, 20}, {60, 40}},
      {"centre", HostProfile::Unknown(), 2, {-30, 5}, {10, -15}},
      {"toxik", Toxik(), -1, {-30, 5}, {10, -15}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    RenderRig r(c.profile);
    ASSERT_TRUE(r.ok());
    r.connect("Source", MakeImage(100, 50, Flat(kSourceColour)));
    OfxStatus status = kOfxStatFailed;
    auto overlay = r.instance->createOverlay(&status);
    ASSERT_NE(overlay, nullptr);
    if (c.imageOrigin >= 0) r.set("imageOrigin", {double(c.imageOrigin)});
    r.set("display", {1});
    r.set("srcShape", {2});
    r.set("srcTopLeft", c.topLeft);
    r.set("srcBottomRight", c.bottomRight);
    vtest::gl::Clear();
    ASSERT_EQ(overlay->draw(0), kOfxStatOK);
    // The outline is the last line list drawn; Toxik centres the Source in its project.
    std::vector<std::vector<double>> outline;
    for (const auto& call : vtest::gl::Calls()) {
      if (call.name == "glBegin") outline.clear();
      if (call.name == "glVertex2d" || call.name == "glVertex2f") outline.push_back(call.args);
    }
    ASSERT_EQ(outline.size(), 8u);
    double size[2], offset[2] = {0, 0};
    size[0] = r.instance->properties().doubleValue(kOfxImageEffectPropProjectSize, 0);
    size[1] = r.instance->properties().doubleValue(kOfxImageEffectPropProjectSize, 1);
    if (c.profile.name == "Autodesk Toxik") {
      offset[0] = (size[0] - 100) * 0.5;
      offset[1] = (size[1] - 50) * 0.5;
    }
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const auto& v : outline) {
      x0 = std::min(x0, v[0] - offset[0]);
      x1 = std::max(x1, v[0] - offset[0]);
      y0 = std::min(y0, v[1] - offset[1]);
      y1 = std::max(y1, v[1] - offset[1]);
    }
    EXPECT_EQ((std::vector<double>{x0, x1, y0, y1}), (std::vector<double>{20, 60, 10, 30}));
    overlay.reset();
    ASSERT_EQ(r.render(), kOfxStatOK);
    for (int y = 0; y < 50; ++y)
      for (int x = 0; x < 100; ++x) {
        const bool inside = x >= x0 && x <= x1 && y >= y0 && y <= y1;
        ASSERT_NEAR(Value(r.output(), x, y, 0), inside ? kSourceColour[0] : kSourceGrey, 1e-6)
            << x << "," << y;
      }
  }
}

TEST(ColorPlusViews, ReferenceIsShownFittedWithTheShapeTheMatchUses) {
  // A 40 x 20 output and an 80 x 20 Reference: shown at half size in rows 5..14, cleared
  // margins above and below. The window covers output rows 10..19: the Reference inside it,
  // its grey outside (the rows next to the edge mix the two as the view is scaled down).
  RenderRig r;
  ASSERT_TRUE(r.ok());
  r.connect("Source", MakeImage(40, 20, Flat({0.1f, 0.1f, 0.1f, 1})));
  r.connect("Reference", MakeImage(80, 20, Flat(kSourceColour)));
  r.setValue("display", 2);
  r.setValue("refShape", 2);
  r.setValue("refTopLeft", {0, 19});
  r.setValue("refBottomRight", {39, 10});
  ASSERT_EQ(r.render(), kOfxStatOK);
  for (int y = 0; y < 20; ++y) {
    SCOPED_TRACE(y);
    const Pixel p = PixelAt(r.output(), 20, y);
    if (y < 5 || y >= 15) {
      EXPECT_EQ(p, (Pixel{0, 0, 0, 0}));
    } else if (y != 9 && y != 10) {
      EXPECT_NEAR(p[0], y >= 10 ? kSourceColour[0] : kSourceGrey, 1e-6);
      EXPECT_NEAR(p[3], 1.0f, 1e-6);
    }
  }
}

TEST(ColorPlusViews, MatteAlphaReachesAnEightBitViewScaled) {
  // A float matte of alpha 0.5 over an 8-bit Source: the view's alpha becomes 128, so the
  // Source lies half over its grey (an alpha cut to 0 would show only the grey).
  RenderRig r;
  ASSERT_TRUE(r.ok());
  r.connect("Source", MakeImage(16, 8, Flat(kSourceColour), kOfxBitDepthByte));
  r.connect("SrcMatte", MakeImage(16, 8, Flat({0, 0, 0, 0.5f})));
  r.setValue("display", 1);
  r.setValue("srcShape", 4);
  ASSERT_EQ(r.render(), kOfxStatOK);
  const int source = 204; // 0.8 in 8 bits
  const int grey = int((204 + 51 + 102) / 3.0f / 255.0f * 0.5f * 255.0f + 0.5f);
  const float a = 128.0f / 255.0f;
  const float expected = grey * (1.0f - a) + source;
  EXPECT_NEAR(*r.output().at<uint8_t>(3, 3, 0), std::min(expected, 255.0f), 1.0);
}

TEST(ColorPlusViews, FilterWithoutShapeShowsWhatItKeepsOverDarkGrey) {
  // A ramp in x: the darkest fifth and the lightest fifth are cut and show the background.
  RenderRig r;
  ASSERT_TRUE(r.ok());
  r.connect("Source", MakeImage(100, 4, [](int x, int) {
              const float v = 0.05f + 0.009f * x;
              return Pixel{v, v, v, 1};
            }));
  r.setValue("display", 1);
  r.setValue("filter", 1);
  r.setValue("ignoreDarkest", 20);
  r.setValue("ignoreLightest", 80);
  ASSERT_EQ(r.render(), kOfxStatOK);
  for (int x : {0, 10, 90, 99})
    EXPECT_EQ(PixelAt(r.output(), x, 1), (Pixel{0.25f, 0.25f, 0.25f, 1}));
  for (int x : {30, 50, 70}) EXPECT_FLOAT_EQ(Value(r.output(), x, 1, 0), 0.05f + 0.009f * x);
}

TEST(ColorPlusRenderTool, MatchesAPngPairToTheReferenceMeans) {
  vtest::ExpectRenderToolMatchesThePngPair(VANTREL_RENDER_TOOL, VANTREL_COLORPLUS_BUNDLE,
                                           "--param \"matchMode=Every Frame\" --param "
                                           "transferMethod=0");
}

} // namespace
