// The overlay of VantrelColor: the window it draws (recorded from its OpenGL calls), which pair
// of corners it works on, picking, and corner drags that follow the pen for every image origin.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "color_support.h"
#include "testsupport/gl_recorder.h"

namespace {

using namespace color_test;
using vtest::gl::Number;
using vtest::gl::Script;
using vtest::gl::Vertices;
using Points = std::vector<std::vector<double>>;

// The effect with window match on, clip 1 connected (its corners on its edges) and the overlay
// created.
struct Rig {
  Effect e;
  std::unique_ptr<standin::Overlay> overlay;
  explicit Rig(HostProfile profile, int imageOrigin = -1, const char* clip1 = "Target",
               int width = 200, int height = 100)
      : e(std::move(profile)) {
    if (!e.ok()) return;
    if (imageOrigin >= 0) e.set("imageOrigin", {double(imageOrigin)});
    e.connect(clip1, Image(width, height));
    e.set("windowMatch", {1});
    OfxStatus status = kOfxStatFailed;
    overlay = e.instance->createOverlay(&status);
    EXPECT_EQ(status, kOfxStatOK);
    vtest::gl::Clear();
  }
  bool ok() const { return overlay != nullptr; }
  void setOffset(double x, double y) {
    e.instance->properties().declareDouble(kOfxImageEffectPropProjectOffset, {x, y}, true);
  }
  std::string drawn(double time = 0, double scale = 1.0) {
    vtest::gl::Clear();
    EXPECT_EQ(overlay->draw(time, scale), kOfxStatOK);
    return Script(vtest::gl::Calls());
  }
};

std::string Handle(const char* colour, double x, double y) {
  return std::string("colour ") + colour + " push translate " + Number(x) + "," + Number(y) +
         " lines[4] loop[360] pop";
}

TEST(ColorOverlay, DrawsTheWindowOnScreen) {
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.overlay->properties().strings(kOfxInteractPropSlaveToParam),
            (std::vector<std::string>{"targetTopLeft", "targetBottomRight", "sourceBottomLeft",
                                      "sourceTopRight"}));
  // The target window: its two corners and the rectangle they span.
  EXPECT_EQ(r.drawn(), Handle("1,1,0", 0, 99) + " " + Handle("1,1,0", 199, 0) + " lines[8]");
  const auto calls = vtest::gl::Calls();
  EXPECT_EQ(Vertices(calls, 0), (Points{{-5, 0}, {5, 0}, {0, -5}, {0, 5}}));
  EXPECT_EQ(Vertices(calls, 4),
            (Points{{0, 99}, {199, 99}, {199, 99}, {199, 0}, {199, 0}, {0, 0}, {0, 0}, {0, 99}}));
  // Handles keep five screen pixels: at half resolution a screen pixel is 4 canvas units.
  r.drawn(0, 0.5);
  EXPECT_EQ(Vertices(vtest::gl::Calls(), 0), (Points{{-20, 0}, {20, 0}, {0, -20}, {0, 20}}));
  // While the colour source is shown, its window.
  ASSERT_EQ(r.e.set("transferMethod", {6}), kOfxStatOK);
  EXPECT_EQ(r.drawn(), Handle("1,1,0", 0, 0) + " " + Handle("1,1,0", 199, 99) + " lines[8]");
}

TEST(ColorOverlay, NothingIsDrawnOrPickedWhileTheOverlayIsOff) {
  for (const char* off : {"windowMatch", "drawOverlay"}) {
    SCOPED_TRACE(off);
    Rig r(HostProfile::Nuke());
    ASSERT_TRUE(r.ok());
    ASSERT_EQ(r.e.set(off, {0}), kOfxStatOK);
    EXPECT_EQ(r.drawn(), "");
    EXPECT_EQ(r.overlay->penDown(0, 99), kOfxStatOK);
    EXPECT_EQ(r.overlay->penMotion(50, 50), kOfxStatOK);
    EXPECT_EQ(r.overlay->penUp(50, 50), kOfxStatOK);
    EXPECT_EQ(r.e.value("targetTopLeft"), (std::vector<double>{0, 99}));
    EXPECT_EQ(r.overlay->keyDown('a', "a"), kOfxStatReplyDefault);
  }
}

TEST(ColorOverlay, PickingIsWithinFourScreenPixels) {
  Rig r(HostProfile::Nuke());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.overlay->penDown(4, 99), kOfxStatReplyDefault);
  EXPECT_EQ(r.overlay->penDown(0, 95), kOfxStatReplyDefault);
  // The source window's corners are not on screen.
  EXPECT_EQ(r.overlay->penDown(0, 0), kOfxStatReplyDefault);
  EXPECT_EQ(r.overlay->penMotion(9, 9), kOfxStatReplyDefault);
  EXPECT_EQ(r.overlay->penDown(3, 96), kOfxStatOK);
  // A picked corner is white.
  EXPECT_EQ(r.drawn(), Handle("1,1,1", 0, 99) + " " + Handle("1,1,0", 199, 0) + " lines[8]");
  EXPECT_EQ(r.overlay->penUp(3, 96), kOfxStatOK);
  EXPECT_EQ(r.overlay->penDown(197, -2), kOfxStatOK);
  // The rectangle takes the second corner's colour.
  EXPECT_EQ(r.drawn(), Handle("1,1,0", 0, 99) + " " + Handle("1,1,1", 199, 0) + " lines[8]");
  EXPECT_EQ(r.overlay->penUp(0, 0), kOfxStatOK);
  EXPECT_EQ(r.overlay->penUp(0, 0), kOfxStatReplyDefault);
}

// A drag of the target window's top left corner from where it is drawn: the corner follows the
// pen exactly and is drawn where the pen let go, for each image origin.
TEST(ColorOverlay, CornerDragRoundTripsForEveryOrigin) {
  struct Case {
    const char* label;
    HostProfile profile;
    int imageOrigin;
    const char* clip1;
    double offset[2];
    std::vector<double> start; // the corner's value after window match put it on the edges
    double from[2], to[2];     // canvas
    std::vector<double> stored;
  };
  const Case cases[] = {
      {"lower left",
       HostProfile::Nuke(),
       -1,
       "Target",
       {10, 20},
       {0, 99},
       {10, 119},
       {60, 150},
       {50, 130}},
      // Upper left, y down: the corner at (0, 0) is drawn at the frame's top, y 100.
      {"upper left",
       HostProfile::Unknown(),
       1,
       "Target",
       {0, 0},
       {0, 0},
       {0, 100},
       {100, 80},
       {100, 20}},
      {"centre",
       HostProfile::Unknown(),
       2,
       "Target",
       {5, 5},
       {-99, 49},
       {6, 104},
       {105, 55},
       {0, 0}},
      // Toxik centres the frame in the project (1920 x 1080).
      {"toxik", Toxik(), -1, "Source", {0, 0}, {-99, 49}, {861, 589}, {1000, 600}, {40, 60}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Rig r(c.profile, c.imageOrigin, c.clip1);
    ASSERT_TRUE(r.ok());
    r.setOffset(c.offset[0], c.offset[1]);
    ASSERT_EQ(r.e.value("targetTopLeft"), c.start);
    EXPECT_NE(r.drawn().find("translate " + Number(c.from[0]) + "," + Number(c.from[1])),
              std::string::npos);
    // Pressed three screen pixels off the handle: still picked.
    EXPECT_EQ(r.overlay->penDown(c.from[0] + 3, c.from[1] - 3), kOfxStatOK);
    EXPECT_EQ(r.overlay->penMotion(c.to[0], c.to[1]), kOfxStatOK);
    EXPECT_EQ(r.overlay->penUp(c.to[0], c.to[1]), kOfxStatOK);
    EXPECT_EQ(r.e.value("targetTopLeft"), c.stored);
    EXPECT_NE(r.drawn().find("translate " + Number(c.to[0]) + "," + Number(c.to[1])),
              std::string::npos)
        << Script(vtest::gl::Calls());
    // The drag was one edit of the parameters, and it is closed.
    EXPECT_EQ(r.e.instance->effect().params().editDepth, 0);
    EXPECT_EQ(r.e.instance->effect().params().edits,
              std::vector<std::string>{"VantrelColor view interaction"});
    EXPECT_EQ(r.e.host.liveImages(), 0);
  }
}

} // namespace
