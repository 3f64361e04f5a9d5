// The overlay of VantrelColorPlus: what it draws for each shape (recorded from its OpenGL
// calls), and pen drags that move corners and circles by the pen's displacement for every
// image origin.
#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "colorplus_support.h"
#include "testsupport/gl_recorder.h"

namespace {

using namespace colorplus_test;
using vtest::gl::Call;
using vtest::gl::Number;
using vtest::gl::Script;
using vtest::gl::Vertices;

// The effect with its overlay created and the recorder emptied.
struct Rig {
  Effect e;
  std::unique_ptr<standin::Overlay> overlay;
  explicit Rig(HostProfile profile, int sourceWidth = 200, int sourceHeight = 100) : e(profile) {
    if (!e.ok()) return;
    if (sourceWidth > 0) {
      e.instance->clip("Source")->connect(Image(sourceWidth, sourceHeight));
    }
    OfxStatus status = kOfxStatFailed;
    overlay = e.instance->createOverlay(&status);
    EXPECT_EQ(status, kOfxStatOK);
    vtest::gl::Clear();
  }
  bool ok() const { return overlay != nullptr; }
  void setOffset(double x, double y) {
    e.instance->properties().declareDouble(kOfxImageEffectPropProjectOffset, {x, y}, true);
  }
};

constexpr const char* kHandle = "lines[4] loop[360] pop";

TEST(ColorPlusOverlay, CircleIsACrossAndALoopAtTheCentre) {
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  r.e.set("srcShape", {1});
  vtest::gl::Clear();
  ASSERT_EQ(r.overlay->draw(0), kOfxStatOK);
  const auto calls = vtest::gl::Calls();
  // Centre (0.5, 0.5) of the 200 x 100 Source, radius 0.3 of its larger side.
  EXPECT_EQ(Script(calls), "push translate 100,50 colour 1,0,0 lines[4] loop[360] pop");
  EXPECT_EQ(Vertices(calls, 0),
            (std::vector<std::vector<double>>{{-60, 0}, {60, 0}, {0, -60}, {0, 60}}));
  // The loop, computed in single precision with a step a little below one degree.
  float step;
  const uint32_t bits = 0x3C8EFA2D;
  std::memcpy(&step, &bits, sizeof step);
  EXPECT_EQ(step, 0.017453277f);
  const auto loop = Vertices(calls, 1);
  ASSERT_EQ(loop.size(), 360u);
  for (int i = 0; i < 360; ++i) {
    const float a = static_cast<float>(i) * step;
    EXPECT_EQ(loop[i], (std::vector<double>{std::cos(a) * 60.0f, std::sin(a) * 60.0f})) << i;
  }
}

TEST(ColorPlusOverlay, WindowAndRegionDrawTheirHandlesAndOutline) {
  struct Case {
    const char* label;
    int shape;
    int display;
    double scale;
    std::string script;
    std::vector<std::vector<double>> outline;
  };
  const std::string yellow = "push colour 1,1,0 translate ";
  const Case cases[] = {
      // The window: two handles and the rectangle they span.
      {"window",
       2,
       0,
       1.0,
       yellow + "10,90 " + kHandle + " " + yellow + "150,20 " + kHandle +
           " push colour 1,0,0 lines[8] pop",
       {{10, 90}, {150, 90}, {150, 90}, {150, 20}, {150, 20}, {10, 20}, {10, 20}, {10, 90}}},
      // The region: four handles, outline through the corners in order.
      {"region",
       3,
       0,
       1.0,
       yellow + "10,90 " + kHandle + " " + yellow + "180,80 " + kHandle + " " + yellow + "150,20 " +
           kHandle + " " + yellow + "30,5 " + kHandle + " push colour 1,0,0 lines[8] pop",
       {{10, 90}, {180, 80}, {180, 80}, {150, 20}, {150, 20}, {30, 5}, {30, 5}, {10, 90}}},
      // The Reference view draws the Reference shape in its colour.
      {"reference",
       2,
       2,
       1.0,
       yellow + "1,2 " + kHandle + " " + yellow + "3,4 " + kHandle +
           " push colour 1,1,0 lines[8] pop",
       {{1, 2}, {3, 2}, {3, 2}, {3, 4}, {3, 4}, {1, 4}, {1, 4}, {1, 2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r(HostProfile::Nuke());
    ASSERT_TRUE(r.ok());
    r.e.set("display", {double(c.display)});
    r.e.set(c.display == 2 ? "refShape" : "srcShape", {double(c.shape)});
    r.e.set("srcTopLeft", {10, 90});
    r.e.set("srcTopRight", {180, 80});
    r.e.set("srcBottomRight", {150, 20});
    r.e.set("srcBottomLeft", {30, 5});
    r.e.set("refTopLeft", {1, 2});
    r.e.set("refBottomRight", {3, 4});
    vtest::gl::Clear();
    ASSERT_EQ(r.overlay->draw(0, c.scale), kOfxStatOK);
    const auto calls = vtest::gl::Calls();
    EXPECT_EQ(Script(calls), c.script);
    const int handles = c.shape == 2 ? 2 : 4;
    EXPECT_EQ(Vertices(calls, 2 * handles), c.outline);
    // A handle is a cross of five screen pixels.
    EXPECT_EQ(Vertices(calls, 0),
              (std::vector<std::vector<double>>{{-5, 0}, {5, 0}, {0, -5}, {0, 5}}));
  }
}

TEST(ColorPlusOverlay, HandleSizeFollowsTheScreenPixel) {
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  r.e.set("srcShape", {2});
  vtest::gl::Clear();
  // At half resolution a screen pixel is 4 canvas units (pixel scale 2 over render scale 0.5).
  ASSERT_EQ(r.overlay->draw(0, 0.5), kOfxStatOK);
  EXPECT_EQ(Vertices(vtest::gl::Calls(), 0),
            (std::vector<std::vector<double>>{{-20, 0}, {20, 0}, {0, -20}, {0, 20}}));
}

TEST(ColorPlusOverlay, NothingDrawnOrPickedForOffMatteOrHiddenOverlays) {
  for (int shape : {0, 4}) {
    Rig r(HostProfile::Nuke());
    ASSERT_TRUE(r.ok());
    r.e.set("srcShape", {double(shape)});
    vtest::gl::Clear();
    EXPECT_EQ(r.overlay->draw(0), kOfxStatOK);
    EXPECT_EQ(r.overlay->penDown(0, 100), kOfxStatReplyDefault);
    EXPECT_EQ(r.overlay->penMotion(10, 100), kOfxStatReplyDefault);
    EXPECT_EQ(r.overlay->penUp(10, 100), kOfxStatReplyDefault);
    EXPECT_TRUE(vtest::gl::Calls().empty()) << shape;
  }
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  r.e.set("srcShape", {2});
  r.e.set("displayOverlays", {0});
  vtest::gl::Clear();
  EXPECT_EQ(r.overlay->draw(0), kOfxStatOK);
  EXPECT_EQ(r.overlay->penDown(0, 100), kOfxStatOK);
  EXPECT_EQ(r.overlay->penMotion(30, 30), kOfxStatOK);
  EXPECT_TRUE(vtest::gl::Calls().empty());
  EXPECT_EQ(r.e.value("srcTopLeft"), (std::vector<double>{0, 100}));
  // Other interact actions are left to the host.
  EXPECT_EQ(r.overlay->keyDown('a', "a"), kOfxStatReplyDefault);
  EXPECT_EQ(r.overlay->gainFocus(), kOfxStatReplyDefault);
}

TEST(ColorPlusOverlay, NonSquarePixelsDisableTheOverlayWithOneWarning) {
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  r.e.set("srcShape", {2});
  auto wide = Image(200, 100);
  wide->pixelAspectRatio = 2.0;
  r.e.instance->clip("Source")->connect(wide);
  r.e.host.clearMessages();
  vtest::gl::Clear();
  EXPECT_EQ(r.overlay->draw(0), kOfxStatOK);
  EXPECT_EQ(r.overlay->draw(1), kOfxStatOK);
  EXPECT_EQ(r.overlay->penDown(0, 100), kOfxStatOK);
  EXPECT_TRUE(vtest::gl::Calls().empty());
  auto messages = r.e.host.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0].text, "VantrelColorPlusOverlay::updateInputDimensions(): Overlay "
                              "disabled because Source pixel aspect ratio is not square\n\n\n");
  // Square again: the overlay works without another message.
  r.e.instance->clip("Source")->connect(Image(200, 100));
  EXPECT_EQ(r.overlay->draw(2), kOfxStatOK);
  EXPECT_FALSE(vtest::gl::Calls().empty());
  EXPECT_EQ(r.e.host.messages().size(), 1u);
  EXPECT_EQ(r.e.host.liveImages(), 0);
}

TEST(ColorPlusOverlay, ImageScalePerHost) {
  struct Case {
    const char* label;
    HostProfile profile;
    double drawScale;
    std::string translate; // of the circle's centre after a half-resolution render
  };
  const Case cases[] = {
      // Nuke draws in full-resolution units: the half-resolution render doubles the frame.
      {"nuke", HostProfile::Nuke(), 1.0, "translate 200,100"},
      // Resolve's Color page draws in render units.
      {"resolve color page", HostProfile::Resolve(), 1.0, "translate 50,25"},
      {"resolve fusion page", HostProfile::Resolve(standin::ResolvePage::kFusion), 1.0,
       "translate 200,100"},
      // Baselight tells the scale with each draw.
      {"baselight", HostProfile::Baselight(), 0.5, "translate 200,100"},
      {"natron", HostProfile::Natron(), 0.5, "translate 100,50"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r(c.profile);
    ASSERT_TRUE(r.ok());
    r.e.set("srcShape", {1});
    r.e.instance->render(0, nullptr, 0.5);
    vtest::gl::Clear();
    ASSERT_EQ(r.overlay->draw(0, c.drawScale), kOfxStatOK);
    EXPECT_NE(Script(vtest::gl::Calls()).find(c.translate), std::string::npos)
        << Script(vtest::gl::Calls());
  }
}

// A drag of a corner handle from where it is drawn: the corner follows the pen exactly, and is
// drawn where the pen let go, for each image origin.
TEST(ColorPlusOverlay, CornerDragRoundTripsForEveryOrigin) {
  struct Case {
    const char* label;
    HostProfile profile;
    int imageOrigin; // -1: the host's own
    int width, height;
    double offset[2];
    const char* corner;
    std::vector<double> start;
    double from[2], to[2];
    std::vector<double> stored;
  };
  const Case cases[] = {
      {"lower left",
       HostProfile::Nuke(),
       -1,
       200,
       100,
       {10, 20},
       "srcTopLeft",
       {0, 100},
       {10, 120},
       {60, 150},
       {50, 130}},
      // Upper left: a corner at (0, 0) is drawn at (0, 1080); dragged to (100, 980) it holds
      // (100, 100).
      {"upper left",
       HostProfile::Unknown(),
       1,
       1920,
       1080,
       {0, 0},
       "srcBottomLeft",
       {0, 0},
       {0, 1080},
       {100, 980},
       {100, 100}},
      {"centre",
       HostProfile::Unknown(),
       2,
       200,
       100,
       {5, 5},
       "srcTopRight",
       {100, 100},
       {205, 155},
       {105, 55},
       {0, 0}},
      // Toxik centres the Source in the project (1920 x 1080).
      {"toxik",
       Toxik(),
       -1,
       200,
       100,
       {0, 0},
       "srcTopLeft",
       {0, 100},
       {960, 640},
       {1000, 600},
       {40, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r(c.profile, c.width, c.height);
    ASSERT_TRUE(r.ok());
    if (c.imageOrigin >= 0) r.e.set("imageOrigin", {double(c.imageOrigin)});
    r.setOffset(c.offset[0], c.offset[1]);
    r.e.set("srcShape", {3});
    ASSERT_EQ(r.e.value(c.corner), c.start);
    // Pressed three screen pixels off the handle: still picked.
    EXPECT_EQ(r.overlay->penDown(c.from[0] + 3, c.from[1] - 3), kOfxStatOK);
    EXPECT_EQ(r.overlay->penMotion(c.to[0], c.to[1]), kOfxStatOK);
    EXPECT_EQ(r.overlay->penUp(c.to[0], c.to[1]), kOfxStatOK);
    EXPECT_EQ(r.e.value(c.corner), c.stored);
    vtest::gl::Clear();
    ASSERT_EQ(r.overlay->draw(0), kOfxStatOK);
    EXPECT_NE(
        Script(vtest::gl::Calls()).find("translate " + Number(c.to[0]) + "," + Number(c.to[1])),
        std::string::npos)
        << Script(vtest::gl::Calls());
    // The drag was one edit of the parameters, and it is closed.
    EXPECT_EQ(r.e.instance->effect().params().editDepth, 0);
    EXPECT_EQ(r.e.instance->effect().params().edits,
              std::vector<std::string>{"VantrelColorPlus view interaction"});
    // Nothing is being dragged any more.
    EXPECT_EQ(r.overlay->penMotion(0, 0), kOfxStatReplyDefault);
    EXPECT_EQ(r.overlay->penUp(0, 0), kOfxStatReplyDefault);
  }
}

TEST(ColorPlusOverlay, PickedCornerIsWhiteAndMissesPickNothing) {
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  r.e.set("srcShape", {2});
  // Four screen pixels away on one axis is a miss.
  EXPECT_EQ(r.overlay->penDown(4, 100), kOfxStatReplyDefault);
  // The window's top right corner is no handle.
  EXPECT_EQ(r.overlay->penDown(100, 100), kOfxStatReplyDefault);
  EXPECT_EQ(r.overlay->penDown(100, 0), kOfxStatOK);
  vtest::gl::Clear();
  r.overlay->draw(0);
  EXPECT_EQ(Script(vtest::gl::Calls()).substr(0, 60),
            "push colour 1,1,0 translate 0,100 lines[4] loop[360] pop pus");
  EXPECT_NE(Script(vtest::gl::Calls()).find("push colour 1,1,1 translate 100,0"),
            std::string::npos);
}

// The Source's circle is drawn where it masks the Source, in the Source's own frame, whatever the
// Reference's aspect: centre (0.25, 0.5) of the 200 x 100 Source, radius 0.3 of its larger side.
TEST(ColorPlusOverlay, SourceCircleIsDrawnWhereItMasksWithAReferenceOfAnotherAspect) {
  for (int referenceSide : {0, 150}) {
    SCOPED_TRACE(referenceSide);
    Rig r(HostProfile::Nuke());
    ASSERT_TRUE(r.ok());
    if (referenceSide > 0) {
      r.e.instance->clip("Reference")->connect(Image(referenceSide, referenceSide));
    }
    r.e.set("srcShape", {1});
    r.e.set("srcCenterX", {0.25});
    vtest::gl::Clear();
    ASSERT_EQ(r.overlay->draw(0), kOfxStatOK);
    const auto calls = vtest::gl::Calls();
    EXPECT_EQ(Script(calls), "push translate 50,50 colour 1,0,0 lines[4] loop[360] pop");
    EXPECT_EQ(Vertices(calls, 0),
              (std::vector<std::vector<double>>{{-60, 0}, {60, 0}, {0, -60}, {0, 60}}));
  }
}

TEST(ColorPlusOverlay, CircleMovesWithThePenAndResizesByItsRim) {
  struct Case {
    const char* label;
    HostProfile profile;
    int imageOrigin;
    int width, height;
    double offset[2];
    double centre[2]; // canvas centre of the circle before the drag
    double radius;    // canvas radius
  };
  const Case cases[] = {
      {"lower left", HostProfile::Nuke(), -1, 200, 100, {10, 20}, {110, 70}, 60},
      {"upper left", HostProfile::Unknown(), 1, 200, 100, {0, 0}, {100, 50}, 60},
      {"centre", HostProfile::Unknown(), 2, 200, 100, {7, 3}, {7, 3}, 60},
      {"toxik", Toxik(), -1, 200, 100, {0, 0}, {860, 490}, 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r(c.profile, c.width, c.height);
    ASSERT_TRUE(r.ok());
    if (c.imageOrigin >= 0) r.e.set("imageOrigin", {double(c.imageOrigin)});
    r.setOffset(c.offset[0], c.offset[1]);
    r.e.set("srcShape", {1});
    r.e.set("srcCenterY", {0.4});
    const double cy = c.centre[1] + (c.imageOrigin == 1 ? 10 : -10); // y moved by 0.1 x 100
    // A press far inside moves: the centre follows the pen's displacement.
    EXPECT_EQ(r.overlay->penDown(c.centre[0] + 20, cy), kOfxStatOK);
    EXPECT_EQ(r.overlay->penMotion(c.centre[0] + 50, cy + 15), kOfxStatOK);
    EXPECT_EQ(r.overlay->penUp(c.centre[0] + 50, cy + 15), kOfxStatOK);
    vtest::gl::Clear();
    r.overlay->draw(0);
    const std::string moved = "translate " + Number(c.centre[0] + 30) + "," + Number(cy + 15);
    EXPECT_NE(Script(vtest::gl::Calls()).find(moved), std::string::npos)
        << moved << " in " << Script(vtest::gl::Calls());
    // A press three pixels outside the rim resizes: the radius becomes the pen's distance.
    const double x = c.centre[0] + 30 + c.radius + 3;
    EXPECT_EQ(r.overlay->penDown(x, cy + 15), kOfxStatOK);
    EXPECT_EQ(r.overlay->penMotion(c.centre[0] + 30, cy + 15 + 100), kOfxStatOK);
    EXPECT_EQ(r.overlay->penUp(0, 0), kOfxStatOK);
    EXPECT_DOUBLE_EQ(r.e.value("srcRadius")[0], 0.5); // 100 over the frame's side of 200
  }
}

} // namespace
