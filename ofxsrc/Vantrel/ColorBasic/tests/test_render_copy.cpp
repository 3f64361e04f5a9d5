// The two copy renders of VantrelColorBasic: "None" copies the Source as it is, "Show image used
// to get color from" shows the reference clip at the reference time, resized to the Output.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "colorbasic_support.h"
#include "image/core/PLImage.h"
#include "image/filtering/Resize.h"
#include "testsupport/host_images.h"

namespace {

using namespace colorbasic_test;

// The PLImage is built on the buffer's own memory and row stride, not on a copy. The resize test
// relies on this: PLResize writes into Wrap(*expected), and expected itself is then compared. The
// buffer must therefore outlive its wrapper.
std::unique_ptr<PLImage> Wrap(const ImageBuffer& image) {
  return std::make_unique<PLImage>(image.data, image.width, image.height, image.rowBytes,
                                   image.channels(), vtest::LibraryPixelType(image.depth), 0);
}

// Rows are compared one at a time, each from its own image's origin and stride, so different
// bounds or row padding do not count as a difference. The match is bit for bit, with no tolerance
// for float. The row length is taken from a alone, so both images must have the same components.
bool SamePixels(const ImageBuffer& a, const ImageBuffer& b) {
  if (a.width != b.width || a.height != b.height || a.depth != b.depth) return false;
  for (int y = 0; y < a.height; ++y) {
    if (std::memcmp(a.pixel(a.x1, a.y1 + y), b.pixel(b.x1, b.y1 + y),
                    static_cast<size_t>(a.width * a.bytesPerPixel())) != 0) {
      return false;
    }
  }
  return true;
}

TEST(ColorBasicCopy, RenderTimesSnapToHalfFrames) {
  struct Case {
    double time;
    double frame;
  };
  const Case cases[] = {{7.2, 7.0}, {7.4995, 7.5}, {-0.3, -0.5}, {-0.0004, 0.0}};
  std::map<double, std::shared_ptr<ImageBuffer>> frames;
  // Red depends on the frame time (0.05, 0.1, 0.8 and 0.85), so a render that fetched a
  // neighbouring frame gives different pixels.
  for (double f : {-0.5, 0.0, 7.0, 7.5}) {
    frames[f] = MakeImage(3, 2, Flat({float(f + 1) / 10, 0.5f, 0.25f, 1.0f}));
  }
  Effect e;
  ASSERT_TRUE(e.ok());
  e.setValue("transferMethod", 0);
  e.instance->clip("Source")->connectFrames(frames);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.time);
    ASSERT_EQ(e.render(c.time, MakeImage(3, 2, Flat({0, 0, 0, 0}))), kOfxStatOK);
    // Halves are exact in a double, so the lookup finds its key. Each expected frame must be among
    // those built above, since operator[] would insert a null pointer for a missing one.
    EXPECT_TRUE(SamePixels(e.output(), *frames[c.frame]));
  }
}

TEST(ColorBasicCopy, NoneCopiesTheSourceIntoEveryDepth) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    SCOPED_TRACE(depth);
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 0);
    auto source = vtest::Pattern(5, 3, depth, kOfxImageComponentRGBA, 4, true);
    e.instance->clip("Source")->connect(source);
    ASSERT_EQ(e.render(0, ImageBuffer::Create(5, 3, depth, kOfxImageComponentRGBA)), kOfxStatOK);
    EXPECT_TRUE(SamePixels(e.output(), *source));
    EXPECT_TRUE(e.host.messages().empty());
  }
}

// On Nuke an input marked opaque with alpha zero everywhere is read as opaque, and the host's
// pixels of it are left as the host lent them.
TEST(ColorBasicCopy, NukeOpaqueSourceIsReadOpaqueAndLeftAsLent) {
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat}) {
    SCOPED_TRACE(depth);
    Effect e(HostProfile::Nuke());
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 0);
    auto source = vtest::Pattern(5, 3, depth, kOfxImageComponentRGBA, 4, true);
    // Alpha is the fourth channel, hence the offset of three channels. Zero bytes mean zero in all
    // three depths, float included, so one memset serves them all.
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x)
        std::memset(source->pixel(source->x1 + x, source->y1 + y) + 3 * source->bytesPerChannel(),
                    0, static_cast<size_t>(source->bytesPerChannel()));
    source->premultiplication = kOfxImageOpaque;
    // The clip is handed the same buffer that source points to, so comparing source with itself
    // would prove nothing. The separate copy, taken before the render, is what reveals a write
    // into the host's pixels.
    auto lent = ImageBuffer::Create(5, 3, depth, kOfxImageComponentRGBA);
    for (int y = 0; y < 3; ++y)
      std::memcpy(lent->pixel(lent->x1, lent->y1 + y), source->pixel(source->x1, source->y1 + y),
                  static_cast<size_t>(5 * source->bytesPerPixel()));
    e.instance->clip("Source")->connect(source);
    ASSERT_EQ(e.render(0, ImageBuffer::Create(5, 3, depth, kOfxImageComponentRGBA)), kOfxStatOK);
    EXPECT_TRUE(SamePixels(*source, *lent));
    const ImageBuffer& out = e.output();
    // Opaque is the top level of each depth, and the alpha read below stays in those native units
    // instead of being scaled to 0..1.
    const float full = out.depth == kOfxBitDepthByte    ? 255.0f
                       : out.depth == kOfxBitDepthShort ? 65535.0f
                                                        : 1.0f;
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 5; ++x) {
        const uint8_t* a = out.pixel(out.x1 + x, out.y1 + y) + 3 * out.bytesPerChannel();
        float alpha = 0.0f;
        if (out.depth == kOfxBitDepthByte)
          alpha = *a;
        else if (out.depth == kOfxBitDepthShort)
          alpha = *reinterpret_cast<const uint16_t*>(a);
        else
          std::memcpy(&alpha, a, sizeof alpha);
        EXPECT_EQ(alpha, full) << x << "," << y;
      }
  }
}

TEST(ColorBasicCopy, FailuresAnswerAndPaintAsTheHostExpects) {
  // The Outputs in the failure cases start at zero, so this colour can only come from the effect
  // painting it.
  const Pixel signal = {0.5f, 0.0f, 0.0f, 0.5f};
  {
    // Sizes that differ where no resize is allowed: the message, the signal colour, status 0.
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 0);
    e.instance->clip("Source")->connect(Image(4, 4));
    // The render still answers OK after this failure; the user learns of it from the single
    // message and the painted Output.
    ASSERT_EQ(e.render(0, MakeImage(5, 5, Flat({0, 0, 0, 0}))), kOfxStatOK);
    EXPECT_EQ(PixelAt(e.output(), 2, 2), signal);
    ASSERT_EQ(e.host.messages().size(), 1u);
  }
  {
    // An input the host cannot give.
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 0);
    e.instance->clip("Source")->connect(Image(4, 4));
    // The clip stays connected and only the fetch of its image fails. That is reported differently
    // from a missing Source, which answers kOfxStatFailed and paints nothing.
    e.instance->clip("Source")->fetchStatus = kOfxStatErrBadHandle;
    ASSERT_EQ(e.render(0, MakeImage(4, 4, Flat({0, 0, 0, 0}))), kOfxStatOK);
    EXPECT_EQ(PixelAt(e.output(), 0, 3), signal);
    ASSERT_EQ(e.host.messages().size(), 1u);
    EXPECT_EQ(e.host.messages()[0].text,
              "VantrelColorBasicPlugin::renderCopy(): getQVImage failed for Source.");
  }
  {
    // No Source: nothing to copy, nothing fetched.
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 0);
    EXPECT_EQ(e.render(0, MakeImage(4, 4, Flat({0, 0, 0, 0}))), kOfxStatFailed);
    EXPECT_EQ(PixelAt(e.output(), 1, 1), (Pixel{0, 0, 0, 0}));
  }
  {
    // A Source without pixels leaves the Output as it is.
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 0);
    e.instance->clip("Source")->connect(Image(0, 0));
    // The Output starts at a colour that is neither zero nor the signal, so both clearing it and
    // painting it would show.
    ASSERT_EQ(e.render(0, MakeImage(4, 4, Flat({0.25f, 0, 0, 1}))), kOfxStatOK);
    EXPECT_EQ(PixelAt(e.output(), 1, 1), (Pixel{0.25f, 0, 0, 1}));
    EXPECT_TRUE(e.host.messages().empty());
  }
}

TEST(ColorBasicCopy, ShownReferenceIsResizedToTheOutput) {
  struct Case {
    const char* label;
    int width, height;
    // A filter of -1 marks the case without a resize, where the reference must arrive bit for bit.
    int32_t filter; // the filter a direct resize uses
  };
  // Narrower references are enlarged with the box filter, wider ones reduced with the triangle.
  const Case cases[] = {{"half width", 8, 6, kPLFilterBox},
                        {"twice as wide", 32, 6, kPLFilterTriangle},
                        {"same size", 16, 6, -1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Effect e;
    ASSERT_TRUE(e.ok());
    e.setValue("transferMethod", 6);
    e.instance->clip("Source")->connect(Image(16, 6));
    auto reference = MakeImage(c.width, c.height, Picture(3));
    e.instance->clip("Reference")->connect(reference);
    ASSERT_EQ(e.render(0, ImageBuffer::Create(16, 6, kOfxBitDepthFloat, kOfxImageComponentRGBA)),
              kOfxStatOK);
    if (c.filter < 0) {
      EXPECT_TRUE(SamePixels(e.output(), *reference));
      continue;
    }
    // The expected picture comes from calling the library's resize directly, so the effect must
    // use the same filter and settings to match exactly. Heights are equal throughout; only the
    // width changes.
    auto expected = ImageBuffer::Create(16, 6, kOfxBitDepthFloat, kOfxImageComponentRGBA);
    ASSERT_EQ(PLResize(*Wrap(*reference), *Wrap(*expected), c.filter, 1.0f), 0);
    EXPECT_TRUE(SamePixels(e.output(), *expected));
  }
}

TEST(ColorBasicCopy, ShownReferenceOfAnotherDepthKeepsItsValues) {
  // An 8-bit reference resized into a float Output: the values come in as fractions of full
  // scale, as in every other copy.
  Effect e;
  ASSERT_TRUE(e.ok());
  e.setValue("transferMethod", 6);
  e.instance->clip("Source")->connect(Image(8, 4));
  e.instance->clip("Reference")
      ->connect(MakeImage(4, 2, Flat({0.6f, 0.4f, 0.2f, 1.0f}), kOfxBitDepthByte));
  ASSERT_EQ(e.render(0, ImageBuffer::Create(8, 4, kOfxBitDepthFloat, kOfxImageComponentRGBA)),
            kOfxStatOK);
  // The reference is one flat colour, so enlarging it cannot alter its values. In 8 bits 0.6 is
  // stored as 153, 0.4 as 102 and 0.2 as 51. Pixel (5, 2) lies outside the 4 x 2 reference, so an
  // unscaled copy into the corner would fail as well.
  const Pixel p = PixelAt(e.output(), 5, 2);
  EXPECT_FLOAT_EQ(p[0], 153.0f / 255.0f);
  EXPECT_FLOAT_EQ(p[1], 102.0f / 255.0f);
  EXPECT_FLOAT_EQ(p[2], 51.0f / 255.0f);
  EXPECT_FLOAT_EQ(p[3], 1.0f);
}

TEST(ColorBasicCopy, WithoutAReferenceTheSourceIsShownAtTheReferenceFrame) {
  std::map<double, std::shared_ptr<ImageBuffer>> frames;
  // Red is 0.15 in frame 3 and 0.6 in frame 12, which tells the two apart.
  for (double f : {3.0, 12.0}) frames[f] = MakeImage(4, 4, Flat({float(f) / 20, 0, 0, 1}));
  Effect e;
  ASSERT_TRUE(e.ok());
  e.setValue("transferMethod", 6);
  e.setValue("matchMode", 1);
  e.setValue("referenceFrame", 12);
  e.instance->clip("Source")->connectFrames(frames);
  // The render time is 3 but the expected frame is 12: with these settings the reference frame
  // decides what is fetched, even when the Source stands in for the missing reference.
  ASSERT_EQ(e.render(3, MakeImage(4, 4, Flat({0, 0, 0, 0}))), kOfxStatOK);
  EXPECT_TRUE(SamePixels(e.output(), *frames[12.0]));
}

} // namespace
