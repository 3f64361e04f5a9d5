// Host images into library images, in process: the in-place wrap of the output, the copies of
// the inputs, premultiplication, the Nuke alpha fix-up, field rules, the clip questions, every
// failure path's release of the host image, and the abort-carrying progress object.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "framework/HostContext.h"
#include "framework/QVOfxHelper.h"
#include "host/ImageEffect.h"
#include "host/StandInHost.h"
#include "image/core/PLImage.h"
#include "image/core/QVMem.h"
#include "testsupport/bundles.h"

namespace {

using vtest::Pattern;
using qvofx::QVOfxHelper;
using standin::Clip;
using standin::Host;
using standin::HostProfile;
using standin::ImageBuffer;
using standin::ImageEffect;

// A host, the framework's view of it, and an effect instance with a clip "Source".
struct Fixture {
  // The order of these members carries the lifetimes: the helper points at the context and the
  // effect at the host, so both are declared after what they point at and destroyed before it.
  Host host;
  HostContext context;
  QVOfxHelper helper{&context};
  ImageEffect effect{&host, true};
  // Points at the clip that defineClip made in the effect; the fixture does not delete it.
  Clip* source = nullptr;
  explicit Fixture(HostProfile profile = HostProfile::Unknown()) : host(std::move(profile)) {
    // An EXPECT, since the fatal ASSERT macros return from the function and cannot be used in a
    // constructor. A failure here is reported and the test body still runs.
    EXPECT_EQ(context.acquireSuites(host.ofxHost()), kOfxStatOK);
    source = effect.defineClip("Source");
    // Tests start with a clip that exists but has no image, which is itself one of the cases
    // below; a test that wants pixels connects its own buffer.
    source->disconnect();
  }
  OfxImageEffectHandle handle() const { return effect.handle(); }
  // The clip's image at a time, fetched the way an effect fetches it.
  OfxPropertySetHandle fetch(double time = 0.0) {
    // An image fetched here is counted as live by the host until release() gives it back, so a
    // test that calls this pairs it with a release. Copies made through getClipImageCopy need no
    // such pairing.
    OfxPropertySetHandle image = nullptr;
    EXPECT_EQ(standin::ImageEffectSuite()->clipGetImage(source->handle(), time, nullptr, &image),
              kOfxStatOK);
    return image;
  }
  void release(OfxPropertySetHandle image) {
    EXPECT_EQ(standin::ImageEffectSuite()->clipReleaseImage(image), kOfxStatOK);
  }
};

// Takes over the raw pointer that getClipImageCopy hands out, so the image is also deleted when a
// later ASSERT leaves the test early.
std::unique_ptr<PLImage> Own(PLImage* image) { return std::unique_ptr<PLImage>(image); }

// Channel c of the host's pixel (x, y) as a float.
float HostValue(const ImageBuffer& b, int x, int y, int c) {
  // Samples are not normalised: a full byte reads as 255 and a full short as 65535. x and y are
  // host coordinates, so they start at the buffer's own x1 and y1, not at zero.
  if (b.depth == kOfxBitDepthByte) return *b.at<uint8_t>(x, y, c);
  if (b.depth == kOfxBitDepthShort) return *b.at<uint16_t>(x, y, c);
  return *b.at<float>(x, y, c);
}

float LibraryValue(const PLImage& image, int64_t x, int64_t y, int c) {
  // Finds the sample by address: the start of the pixel plus c channels of bytesPerChannel each.
  // The value comes back in the type's own range, as in HostValue, so the two can be compared
  // directly. Here x and y count from zero.
  const uint8_t* p = image.RawPixelAddress(x, y) + c * image.bytesPerChannel;
  if (image.pixelType == kPLPixel8) return *p;
  if (image.pixelType == kPLPixel16) return *reinterpret_cast<const uint16_t*>(p);
  return *reinterpret_cast<const float*>(p);
}

// Covers each host layout in the table, with its padding and row direction. The proof of wrapping
// is equal addresses and not equal values, since a copy would have equal values too.
TEST(HostImageWrap, WrapsTheHostPixelsInPlaceRowForRow) {
  for (const vtest::HostLayout& l : vtest::kHostLayouts) {
    Fixture f;
    // The bounds start at (-2, 4), so an implementation that forgot to subtract the origin would
    // give other addresses. Library pixel (0, 0) must be host pixel (-2, 4), and (4, 2) must be
    // (2, 6).
    auto buffer = Pattern(5, 3, l.depth, l.components, l.padding, l.negative, -2, 4);
    f.source->connect(buffer);
    OfxPropertySetHandle image = f.fetch();
    PLImage wrapped;
    // The outputs start at values the call must change, such as a depth of -1 and missing set to
    // true, so one that is left unwritten fails its check.
    int width = 0, height = 0, depth = -1;
    bool colour = false, premultiplied = false, missing = true;
    ASSERT_EQ(f.helper.getQVImage(&wrapped, image, &width, &height, &depth, &colour, &premultiplied,
                                  &missing),
              kOfxStatOK)
        << l.depth << " " << l.components;
    const bool rgba = std::string(l.components) == kOfxImageComponentRGBA;
    EXPECT_EQ(width, 5);
    EXPECT_EQ(height, 3);
    EXPECT_EQ(depth, QVOfxHelper::pixelDepthFromName(l.depth));
    EXPECT_EQ(colour, rgba);
    EXPECT_TRUE(premultiplied);
    EXPECT_FALSE(missing);
    // A wrapped alpha image keeps its single channel, because the host's memory has no room for
    // more. The copy made by getClipImageCopy widens it to four.
    EXPECT_EQ(wrapped.channels, rgba ? 4 : 1);
    // The pixels belong to the host, so the wrapper's destructor must not free them.
    EXPECT_EQ(wrapped.ownsPixels, 0);
    // Row y of the library image is the host's row y1 + y, at the host's own address.
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        EXPECT_EQ(wrapped.RawPixelAddress(x, y), buffer->pixel(-2 + x, 4 + y))
            << l.depth << " " << l.components << " " << x << "," << y;
      }
    }
    // Released only after the address checks; the wrapped image points into the host's pixels and
    // has no claim on them afterwards.
    f.release(image);
  }
}

// Goes through inputs whose memory cannot be described as a library image. Each must be refused
// with a failure status, and missing tells the caller whether the reason was that there was no
// host image at all.
TEST(HostImageWrap, RefusesWhatItCannotAddressSafely) {
  Fixture f;
  PLImage target;
  bool missing = false;
  EXPECT_EQ(
      f.helper.getQVImage(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &missing),
      kOfxStatFailed);
  // With no target either, the call fails without reporting a missing image; the flag is raised
  // only in the next call, where the target is valid and the image is null.
  EXPECT_FALSE(missing);
  EXPECT_EQ(
      f.helper.getQVImage(&target, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &missing),
      kOfxStatFailed);
  EXPECT_TRUE(missing);

  auto noData = ImageBuffer::Create(4, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
  noData->data = nullptr;
  auto shortRows = ImageBuffer::Create(4, 2, kOfxBitDepthFloat, kOfxImageComponentRGBA);
  // A row of 4 pixels with 4 channels of 4 bytes needs 64 bytes. With 63 the rows would overlap by
  // one byte, so the smallest possible shortfall is tested.
  shortRows->rowBytes = 4 * 4 * 4 - 1;
  auto inverted = ImageBuffer::Create(4, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
  inverted->width = -1;
  auto threeChannels = ImageBuffer::Create(4, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
  // Only the name is changed to RGB; the memory still has room for four channels. The refusal
  // therefore comes from the component type and not from the size.
  threeChannels->components = kOfxImageComponentRGB;
  for (const auto& buffer : {noData, shortRows, inverted, threeChannels}) {
    f.source->connect(buffer);
    OfxPropertySetHandle image = f.fetch();
    EXPECT_EQ(
        f.helper.getQVImage(&target, image, nullptr, nullptr, nullptr, nullptr, nullptr, &missing),
        kOfxStatFailed);
    // The null image above left this flag true, so the first pass also shows that the call resets
    // it: here there is an image, just not a usable one.
    EXPECT_FALSE(missing);
    f.release(image);
  }
}

// An image of zero width or height (an empty render window) is an image with nothing to do:
// wrapped and copied as an empty image, with or without a data pointer.
TEST(HostImageWrap, EmptyImagesHaveNothingToDo) {
  Fixture f;
  struct Case {
    int width, height;
    const char* components;
    bool keepData;
  } cases[] = {{0, 3, kOfxImageComponentRGBA, false},
               {5, 0, kOfxImageComponentRGBA, false},
               {0, 0, kOfxImageComponentAlpha, false},
               {0, 2, kOfxImageComponentRGBA, true}};
  for (const Case& c : cases) {
    auto buffer = ImageBuffer::Create(c.width, c.height, kOfxBitDepthFloat, c.components);
    ASSERT_NE(buffer, nullptr);
    // There is no pixel to read in an empty image, so a single byte is enough to provide a data
    // pointer that is not null.
    uint8_t byte = 0;
    if (c.keepData) buffer->data = &byte;
    f.source->connect(buffer);
    OfxPropertySetHandle image = f.fetch();
    PLImage target;
    int width = -1, height = -1;
    EXPECT_EQ(
        f.helper.getQVImage(&target, image, &width, &height, nullptr, nullptr, nullptr, nullptr),
        kOfxStatOK)
        << c.width << "x" << c.height;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(target.width, c.width);
    EXPECT_EQ(target.height, c.height);
    // The wrapped image has no pixel pointer even in the row where the host supplied one, so code
    // that uses it must go by the size.
    EXPECT_EQ(target.pixels, nullptr);
    f.release(image);

    PLImage* copy = nullptr;
    // An empty image is a success and yields an image object, unlike the failures further down,
    // which leave the pointer null.
    EXPECT_EQ(f.helper.getClipImageCopy(&copy, f.handle(), "Source", 0.0, 0, false, false, 0,
                                        &width, &height, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              kOfxStatOK);
    ASSERT_NE(copy, nullptr);
    // The product is tested because either side may be the one that is zero: 0 by 3 and 5 by 0 are
    // both empty.
    EXPECT_EQ(copy->width * copy->height, 0);
    EXPECT_EQ(width, c.width);
    delete copy;
  }
  // Checked once after all rows, so it covers the wraps released by hand as well as the copies,
  // which must release the host image themselves.
  EXPECT_EQ(f.host.liveImages(), 0);
}

// The counterpart of the wrap test. Here the values must match and not the addresses, and the
// result has four channels of the host's depth whatever the host's components are.
TEST(HostImageCopy, CopiesEveryLayoutIntoAPackedImage) {
  for (const vtest::HostLayout& l : vtest::kHostLayouts) {
    Fixture f;
    // Starts at (7, -1), so both a positive and a negative origin have to be subtracted before
    // host pixels line up with library pixels.
    auto buffer = Pattern(5, 3, l.depth, l.components, l.padding, l.negative, 7, -1);
    f.source->connect(buffer);
    PLImage* raw = nullptr;
    int width = 0, height = 0, field = 0;
    bool colour = false, premultiplied = false, connected = false, missing = true;
    ASSERT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Source", 0.0, 0, false, false, 0, &width,
                                        &height, &field, &colour, &premultiplied, &connected,
                                        &missing),
              kOfxStatOK)
        << l.depth << " " << l.components;
    auto copy = Own(raw);
    const bool rgba = std::string(l.components) == kOfxImageComponentRGBA;
    EXPECT_EQ(width, 5);
    EXPECT_EQ(height, 3);
    EXPECT_EQ(field, qvofx::kFieldWholeFrame);
    EXPECT_EQ(colour, rgba);
    EXPECT_TRUE(premultiplied);
    EXPECT_TRUE(connected);
    EXPECT_FALSE(missing);
    ASSERT_EQ(copy->channels, 4);
    EXPECT_EQ(copy->ownsPixels, 1);
    // The depth code from the host's name and the library's pixel type are compared directly, so
    // the two numberings have to stay in step.
    EXPECT_EQ(copy->pixelType, QVOfxHelper::pixelDepthFromName(l.depth));
    for (int y = 0; y < 3; ++y) {
      for (int x = 0; x < 5; ++x) {
        for (int c = 0; c < 4; ++c) {
          // An alpha-only image widens to its coverage in every channel.
          const float expected = HostValue(*buffer, 7 + x, -1 + y, rgba ? c : 0);
          EXPECT_EQ(LibraryValue(*copy, x, y, c), expected)
              << l.depth << " " << l.components << " " << x << "," << y << "," << c;
        }
      }
    }
    // The copy is still held at this point and the host already has its image back, so the copy
    // cannot depend on host memory.
    EXPECT_EQ(f.host.liveImages(), 0);
  }
}

// A kept image handed back for the next copy: where its pixels have the copy's layout they take
// the copy, under a header as a new image has it (whatever the last user left in it); any other
// kept image is freed and a new one made. The copies match a fresh copy byte for byte, and every
// image is freed once (the sanitiser checks the rest).
TEST(HostImageCopy, ReuseImageTakesTheCopyAsANewImageWould) {
  // The plain copy made first is the reference: its type, row length and bytes decide what counts
  // as the same layout and what the reused images must look like afterwards.
  for (const vtest::HostLayout& l : vtest::kHostLayouts) {
    Fixture f;
    auto buffer = Pattern(5, 3, l.depth, l.components, l.padding, l.negative, 7, -1);
    f.source->connect(buffer);
    // Whatever is passed as reuse belongs to the call from then on, which is why the callers below
    // use release(). The image that comes back is owned by the returned pointer, whether it is the
    // kept one or a new one.
    auto copyWith = [&](PLImage* reuse) {
      PLImage* raw = nullptr;
      EXPECT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Source", 0.0, 0, false, false, 0,
                                          nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                          nullptr, reuse),
                kOfxStatOK);
      return Own(raw);
    };
    const auto fresh = copyWith(nullptr);
    ASSERT_NE(fresh, nullptr);
    const int32_t type = fresh->pixelType;
    const size_t bytes = static_cast<size_t>(fresh->rowBytes) * 3;

    // The same layout, its pixels and header state as a render leaves them.
    auto kept = std::make_unique<PLImage>(5, 3, 4, type, 0);
    // Fills the kept pixels with a byte pattern so that any byte the copy fails to write shows in
    // the memcmp at the end, which covers the full length of the rows.
    std::memset(kept->pixels, 0xA5, bytes);
    // Leaves unusual header values behind as well. They are compared with the fresh copy's below,
    // so reusing the pixels without resetting the header would fail.
    kept->alphaState = 1;
    kept->maxValue = 7.0f;
    // Remembered as an address before the image is given away; finding it again in the result
    // shows that the memory was reused.
    const uint8_t* keptPixels = kept->pixels;
    // Other layouts, and an image that does not own its pixels.
    std::vector<uint8_t> foreign(bytes);
    std::vector<std::unique_ptr<PLImage>> others;
    // Each of these differs from the wanted layout in one respect: width, height, pixel type,
    // channel count, row direction, and finally ownership, where the layout fits but the pixels
    // belong to the vector. A single missed comparison in the reuse check would let one of them
    // through.
    others.push_back(std::make_unique<PLImage>(6, 3, 4, type, 0));
    others.push_back(std::make_unique<PLImage>(5, 2, 4, type, 0));
    others.push_back(
        std::make_unique<PLImage>(5, 3, 4, type == kPLPixel8 ? kPLPixel16 : kPLPixel8, 0));
    others.push_back(std::make_unique<PLImage>(5, 3, 1, type, 0));
    others.push_back(std::make_unique<PLImage>(5, 3, 4, type, 1));
    others.push_back(std::make_unique<PLImage>(foreign.data(), 5, 3, 4, type, 0));

    auto reused = copyWith(kept.release());
    ASSERT_NE(reused, nullptr);
    EXPECT_EQ(reused->pixels, keptPixels) << l.depth << " " << l.components;
    std::vector<std::unique_ptr<PLImage>> copies;
    for (auto& other : others) {
      // Read before release() passes the image on. Afterwards it serves only for comparing
      // addresses and is not followed, since the old pixels may be freed by then.
      const uint8_t* otherPixels = other->pixels;
      copies.push_back(copyWith(other.release()));
      ASSERT_NE(copies.back(), nullptr);
      EXPECT_NE(copies.back()->pixels, otherPixels) << l.depth << " " << l.components;
    }
    // The reused copy joins the others so that one loop holds them all to the same header and the
    // same bytes.
    copies.push_back(std::move(reused));
    for (const auto& copy : copies) {
      SCOPED_TRACE(std::string(l.depth) + " " + l.components);
      EXPECT_EQ(copy->width, 5);
      EXPECT_EQ(copy->height, 3);
      EXPECT_EQ(copy->channels, 4);
      EXPECT_EQ(copy->pixelType, type);
      EXPECT_EQ(copy->bottomUp, 0);
      EXPECT_EQ(copy->rowBytes, fresh->rowBytes);
      EXPECT_EQ(copy->ownsPixels, 1);
      EXPECT_EQ(copy->alphaState, fresh->alphaState);
      EXPECT_EQ(copy->maxValue, fresh->maxValue);
      EXPECT_EQ(copy->rowStep, fresh->rowStep);
      EXPECT_EQ(std::memcmp(copy->pixels, fresh->pixels, bytes), 0);
    }
    EXPECT_EQ(f.host.liveImages(), 0);
  }
}

// A reuse image is taken over on the failure paths too: disconnected, and an image the host
// cannot give.
TEST(HostImageCopy, ReuseImageIsFreedWhenNoCopyIsMade) {
  // The clip starts disconnected, so the first call fails on a clip that exists and the second on
  // a name the effect has not defined. The images passed in are not deleted here: the call owns
  // them even when it makes no copy, and deleting them as well would free them twice.
  Fixture f;
  PLImage* raw = nullptr;
  EXPECT_NE(f.helper.getClipImageCopy(&raw, f.handle(), "Source", 0.0, 0, false, false, 0, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      new PLImage(5, 3, 4, kPLPixelFloat, 0)),
            kOfxStatOK);
  EXPECT_EQ(raw, nullptr);
  EXPECT_NE(f.helper.getClipImageCopy(&raw, f.handle(), "Nothing", 0.0, 0, false, false, 0, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                      new PLImage(5, 3, 4, kPLPixelFloat, 0)),
            kOfxStatOK);
  EXPECT_EQ(raw, nullptr);
}

// Combines picking one channel with converting the depth. The buffers are a byte RGBA image with
// padded rows and a short alpha image, so a conversion upwards and one downwards both occur.
TEST(HostImageCopy, SingleChannelsAndForcedDepths) {
  Fixture f;
  auto rgba = Pattern(3, 2, kOfxBitDepthByte, kOfxImageComponentRGBA, 1, true);
  auto alpha = Pattern(3, 2, kOfxBitDepthShort, kOfxImageComponentAlpha);
  struct Case {
    std::shared_ptr<ImageBuffer> buffer;
    bool single;
    int channel;
    int forcedDepth; // -1: the host's
  };
  const Case cases[] = {
      {rgba, true, 1, -1},
      {rgba, true, 3, qvofx::kDepthFloat},
      {rgba, false, 0, qvofx::kDepthFloat},
      {alpha, true, 0, -1},
      {alpha, true, 0, qvofx::kDepthByte},
  };
  for (const Case& c : cases) {
    f.source->connect(c.buffer);
    PLImage* raw = nullptr;
    // Starts as true because a single channel must be reported as not colour, even when it was
    // taken from an RGBA image.
    bool colour = true;
    // The flag that forces a depth is true only for values from 0 up, so the -1 in the table means
    // that the depth argument is to be ignored.
    ASSERT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Source", 0.0, c.forcedDepth,
                                        c.forcedDepth >= 0, c.single, c.channel, nullptr, nullptr,
                                        nullptr, &colour, nullptr, nullptr, nullptr),
              kOfxStatOK);
    auto copy = Own(raw);
    const ImageBuffer& b = *c.buffer;
    const int hostDepth = QVOfxHelper::pixelDepthFromName(b.depth.c_str());
    const int depth = c.forcedDepth >= 0 ? c.forcedDepth : hostDepth;
    ASSERT_EQ(copy->channels, c.single ? 1 : 4);
    EXPECT_EQ(copy->pixelType, depth);
    if (c.single) {
      EXPECT_FALSE(colour);
    }
    // Only byte and short need a maximum here, since no buffer in the table has float samples.
    const float hostMax = hostDepth == qvofx::kDepthByte ? 255.0f : 65535.0f;
    const float max = depth == qvofx::kDepthByte    ? 255.0f
                      : depth == qvofx::kDepthShort ? 65535.0f
                                                    : 1.0f;
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) {
        for (int k = 0; k < copy->channels; ++k) {
          // A host image with one channel supplies that channel to each output channel; otherwise
          // the chosen channel is read, or the matching one when all four are copied.
          const int hostChannel = b.channels() == 1 ? 0 : (c.single ? c.channel : k);
          const float v = HostValue(b, x, y, hostChannel);
          // Values move between types by the ratio of the maximum values, integers rounded.
          float expected = v;
          // Byte 51 becomes 51 / 255, about 0.2, as float. Short 2049 becomes 2049 * 255 / 65535,
          // about 7.97, as byte, and adding 0.5 before the cut gives 8. Without a change of depth
          // the sample must arrive unaltered.
          if (depth != hostDepth) {
            expected = v * (max / hostMax);
            if (depth != qvofx::kDepthFloat) expected = float(int(expected + 0.5f));
          }
          EXPECT_FLOAT_EQ(LibraryValue(*copy, x, y, k), expected)
              << "case depth " << depth << " at " << x << "," << y << "," << k;
        }
      }
    }
  }
  EXPECT_EQ(f.host.liveImages(), 0);
}

// Walks through the failures in the order in which a copy can meet them: no connection, no such
// clip, no frame, a refused fetch, no pixel data, and no memory. The counts of fetched and live
// images show how far each one got and that nothing is left behind.
TEST(HostImageCopy, FailuresAnswerWithoutAnImageAndReleaseTheHostImage) {
  Fixture f;
  // Any pointer that is not null will do, since it is only compared. The failed call must replace
  // it with null, or a caller could delete something that is not an image.
  PLImage* raw = reinterpret_cast<PLImage*>(&f); // must be cleared
  bool connected = true, missing = true;
  int field = 0;
  auto copy = [&]() {
    return f.helper.getClipImageCopy(&raw, f.handle(), "Source", 1.0, 0, false, false, 0, nullptr,
                                     nullptr, &field, nullptr, nullptr, &connected, &missing);
  };
  // A disconnected clip, and a clip the effect does not have.
  EXPECT_EQ(copy(), kOfxStatFailed);
  EXPECT_EQ(raw, nullptr);
  EXPECT_FALSE(connected);
  EXPECT_EQ(field, qvofx::kFieldWholeFrame);
  EXPECT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Nothing", 1.0, 0, false, false, 0, nullptr,
                                      nullptr, nullptr, nullptr, nullptr, &connected, nullptr),
            kOfxStatFailed);
  EXPECT_FALSE(connected);

  // No image at that time: the host's answer.
  f.source->connectFrames({{0.0, Pattern(2, 2, kOfxBitDepthByte, kOfxImageComponentRGBA)}});
  EXPECT_EQ(copy(), kOfxStatFailed);
  // The clip has a frame at time 0.0 and the lambda asks for 1.0. Being connected is a fact about
  // the clip, so it stays true although this frame cannot be had.
  EXPECT_TRUE(connected);
  EXPECT_FALSE(missing);
  // A host that refuses the fetch is answered with its own status.
  f.source->connect(Pattern(2, 2, kOfxBitDepthByte, kOfxImageComponentRGBA));
  // The memory status differs from the general failure the other cases return, so it shows that
  // the host's own answer is passed through and not replaced.
  f.source->fetchStatus = kOfxStatErrMemory;
  EXPECT_EQ(copy(), kOfxStatErrMemory);
  // Reset so that the cases that follow get past the fetch and reach their own failure.
  f.source->fetchStatus = kOfxStatOK;
  // An image without pixel data.
  auto noData = Pattern(2, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
  noData->data = nullptr;
  f.source->connect(noData);
  EXPECT_EQ(copy(), kOfxStatFailed);
  EXPECT_EQ(raw, nullptr);
  // Of the calls so far only the one without pixel data received an image from the host; the
  // earlier ones stopped at the clip or at the fetch. That one image must have been released.
  EXPECT_EQ(f.host.imagesFetched(), 1);
  EXPECT_EQ(f.host.liveImages(), 0);

  // Out of memory reaches the host as such.
  f.source->connect(Pattern(2, 2, kOfxBitDepthByte, kOfxImageComponentRGBA));
  // The hooks apply to the whole process, so the failing allocator is installed for a single copy,
  // after the host's buffer has been made.
  QVMemInstallHooks(
      nullptr, [](void*, uint32_t) -> void* { return nullptr; }, nullptr);
  // The result is kept so that the normal allocator is back in place before any check runs.
  const OfxStatus status = copy();
  QVMemInstallHooks(nullptr, nullptr, nullptr);
  EXPECT_EQ(status, kOfxStatErrMemory);
  EXPECT_EQ(raw, nullptr);
  // The count has risen by one: the host image was fetched before the allocation failed, so the
  // error path had something to release.
  EXPECT_EQ(f.host.imagesFetched(), 2);
  EXPECT_EQ(f.host.liveImages(), 0);
}

// Premultiplied and opaque images count as premultiplied. An unpremultiplied image does too when
// every alpha is full, since multiplying by full alpha changes nothing. On Nuke the answer is true
// whatever the image says.
TEST(HostImagePremultiplication, WhatCountsAsPremultiplied) {
  struct Case {
    HostProfile profile;
    const char* premultiplication;
    bool fullAlpha;
    bool expected;
  };
  const Case cases[] = {
      {HostProfile::Unknown(), kOfxImagePreMultiplied, false, true},
      {HostProfile::Unknown(), kOfxImageOpaque, false, true},
      {HostProfile::Unknown(), kOfxImageUnPreMultiplied, true, true},
      {HostProfile::Unknown(), kOfxImageUnPreMultiplied, false, false},
      {HostProfile::Nuke(), kOfxImageUnPreMultiplied, false, true},
  };
  for (const Case& c : cases) {
    Fixture f(c.profile);
    auto buffer = Pattern(3, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
    for (int y = 0; y < 2; ++y) {
      for (int x = 0; x < 3; ++x) *buffer->at<uint8_t>(x, y, 3) = 255;
    }
    // Lowers only the last pixel of the last row, and only by one, so the alpha scan has to reach
    // the end of the image and compare exactly.
    if (!c.fullAlpha) *buffer->at<uint8_t>(2, 1, 3) = 254;
    buffer->premultiplication = c.premultiplication;
    f.source->connect(buffer);
    PLImage* raw = nullptr;
    // Starts as the opposite of the expected answer, so a call that leaves it unwritten fails.
    bool premultiplied = !c.expected;
    ASSERT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Source", 0.0, 0, false, false, 0,
                                        nullptr, nullptr, nullptr, nullptr, &premultiplied, nullptr,
                                        nullptr),
              kOfxStatOK);
    delete raw;
    EXPECT_EQ(premultiplied, c.expected) << c.profile.name << " " << c.premultiplication;
  }
}

// The fix-up needs three things together: the host is Nuke, the image is marked opaque, and no
// pixel has any alpha. The last three rows each take one of them away and expect the zero alpha to
// stay.
TEST(HostImageNukeAlpha, OpaqueImagesWithZeroAlphaBecomeOpaqueOnNuke) {
  struct Case {
    HostProfile profile;
    const char* depth;
    const char* premultiplication;
    bool anyAlpha; // one pixel's alpha is not zero
    bool fixed;
  };
  const Case cases[] = {
      {HostProfile::Nuke(), kOfxBitDepthByte, kOfxImageOpaque, false, true},
      {HostProfile::Nuke(), kOfxBitDepthShort, kOfxImageOpaque, false, true},
      {HostProfile::Nuke(), kOfxBitDepthFloat, kOfxImageOpaque, false, true},
      {HostProfile::Nuke(), kOfxBitDepthFloat, kOfxImageOpaque, true, false},
      {HostProfile::Nuke(), kOfxBitDepthFloat, kOfxImagePreMultiplied, false, false},
      {HostProfile::Unknown(), kOfxBitDepthFloat, kOfxImageOpaque, false, false},
  };
  for (const Case& c : cases) {
    Fixture f(c.profile);
    auto buffer = ImageBuffer::Create(3, 2, c.depth, kOfxImageComponentRGBA);
    buffer->premultiplication = c.premultiplication;
    // The row that uses this has float pixels, and setting the lowest byte of the float to 1 gives
    // the smallest positive value there is. Even that counts as alpha and stops the fix-up for the
    // whole image.
    if (c.anyAlpha) buffer->pixel(1, 1)[3 * buffer->bytesPerChannel()] = 1;
    f.source->connect(buffer);
    const float max = std::string(c.depth) == kOfxBitDepthByte    ? 255.0f
                      : std::string(c.depth) == kOfxBitDepthShort ? 65535.0f
                                                                  : 1.0f;
    // Full alpha depends on the type: 255 for byte, 65535 for short and 1.0 for float.
    const float expected = c.fixed ? max : 0.0f;

    // The copy gets the fix-up; the host's pixels stay as they are.
    PLImage* raw = nullptr;
    ASSERT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Source", 0.0, 0, false, false, 0,
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                        nullptr),
              kOfxStatOK);
    auto copy = Own(raw);
    EXPECT_EQ(LibraryValue(*copy, 0, 0, 3), expected) << c.profile.name << " " << c.depth;
    EXPECT_EQ(HostValue(*buffer, 0, 0, 3), 0.0f);

    // A wrapped input gets the fix-up in pixels of its own; the host's stay as they are.
    {
      OfxPropertySetHandle input = f.fetch();
      PLImage wrapped;
      // The last argument marks the image as an input. The wrap may then not write to the host's
      // pixels, so when a fix-up is needed the image gets its own.
      ASSERT_EQ(f.helper.getQVImage(&wrapped, input, nullptr, nullptr, nullptr, nullptr, nullptr,
                                    nullptr, true),
                kOfxStatOK);
      EXPECT_EQ(LibraryValue(wrapped, 2, 1, 3), expected) << c.profile.name << " " << c.depth;
      // Pixel (1, 1) is the one that may carry alpha. Without the fix-up it must keep that tiny
      // value, which the copy above has preserved and so can supply for comparison.
      EXPECT_EQ(LibraryValue(wrapped, 1, 1, 3),
                c.anyAlpha ? LibraryValue(*copy, 1, 1, 3) : expected);
      EXPECT_EQ(HostValue(*buffer, 0, 0, 3), 0.0f);
      EXPECT_EQ(HostValue(*buffer, 2, 1, 3), 0.0f);
      f.release(input);
    }

    // The wrapped output is fixed in place.
    OfxPropertySetHandle image = f.fetch();
    PLImage wrapped;
    // Comes last because it changes the buffer: without the input argument the image is treated as
    // the output and full alpha is written into the host's own pixels, which would spoil the
    // checks above.
    ASSERT_EQ(
        f.helper.getQVImage(&wrapped, image, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
        kOfxStatOK);
    EXPECT_EQ(HostValue(*buffer, 0, 0, 3), expected) << c.profile.name << " " << c.depth;
    f.release(image);
  }
}

// When a Vegas image does not name its field, the clip's field order and the time decide: a whole
// frame time is the first field and a half is the second. With lower first, 10.0 gives lower and
// 10.5 gives upper. A field named by the image wins over the order, an order of none means the
// whole frame, and other hosts are not asked.
TEST(HostImageFields, VegasTellsTheFieldOfEachImage) {
  struct Case {
    HostProfile profile;
    const char* imageField;
    const char* fieldOrder;
    double time;
    int expected;
  };
  const Case cases[] = {
      {HostProfile::Vegas(), kOfxImageFieldNone, kOfxImageFieldLower, 10.0, qvofx::kFieldLower},
      {HostProfile::Vegas(), kOfxImageFieldNone, kOfxImageFieldLower, 10.5, qvofx::kFieldUpper},
      {HostProfile::Vegas(), kOfxImageFieldNone, kOfxImageFieldUpper, 10.0, qvofx::kFieldUpper},
      {HostProfile::Vegas(), kOfxImageFieldNone, kOfxImageFieldUpper, 10.5, qvofx::kFieldLower},
      {HostProfile::Vegas(), kOfxImageFieldNone, kOfxImageFieldNone, 10.5, qvofx::kFieldWholeFrame},
      {HostProfile::Vegas(), kOfxImageFieldLower, kOfxImageFieldUpper, 10.0, qvofx::kFieldLower},
      {HostProfile::Vegas(), kOfxImageFieldUpper, kOfxImageFieldLower, 10.0, qvofx::kFieldUpper},
      {HostProfile::Named("com.sonycreativesoftware.vegas.moviestudio.pe"), kOfxImageFieldNone,
       kOfxImageFieldLower, 3.0, qvofx::kFieldLower},
      {HostProfile::Unknown(), kOfxImageFieldLower, kOfxImageFieldLower, 10.0,
       qvofx::kFieldWholeFrame},
  };
  for (const Case& c : cases) {
    Fixture f(c.profile);
    auto buffer = Pattern(2, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
    buffer->field = c.imageField;
    f.source->connect(buffer);
    // The two sources of the answer are set apart: the field belongs to the image and the order to
    // the clip, so the rows can make them disagree.
    f.source->properties().declareString(kOfxImageClipPropFieldOrder, {c.fieldOrder});
    int field = 0;
    PLImage* raw = nullptr;
    ASSERT_EQ(f.helper.getClipImageCopy(&raw, f.handle(), "Source", c.time, 0, false, false, 0,
                                        nullptr, nullptr, &field, nullptr, nullptr, nullptr,
                                        nullptr),
              kOfxStatOK);
    delete raw;
    EXPECT_EQ(field, c.expected) << c.profile.name << " " << c.imageField << " " << c.fieldOrder
                                 << " " << c.time;
  }
}

// The clip stays disconnected throughout, so the field order has to come from the clip's
// properties and not from an image. Both fields at once count as no order.
TEST(HostImageFields, FieldOrderAndDepthNames) {
  Fixture f;
  const std::pair<const char*, int> orders[] = {{kOfxImageFieldLower, qvofx::kFieldOrderLowerFirst},
                                                {kOfxImageFieldUpper, qvofx::kFieldOrderUpperFirst},
                                                {kOfxImageFieldNone, qvofx::kFieldOrderNone},
                                                {kOfxImageFieldBoth, qvofx::kFieldOrderNone}};
  for (const auto& [name, code] : orders) {
    f.source->properties().declareString(kOfxImageClipPropFieldOrder, {name});
    EXPECT_EQ(f.helper.getClipFieldOrder(f.handle(), "Source"), code) << name;
  }
  // A clip that does not exist gives the same answer as one without fields, so a caller cannot
  // tell the two apart by this.
  EXPECT_EQ(f.helper.getClipFieldOrder(f.handle(), "Nothing"), qvofx::kFieldOrderNone);
  // An unknown name and a null one both give 0, the code for byte, so 0 does not prove that the
  // host named a byte depth.
  const std::pair<const char*, int> depths[] = {{kOfxBitDepthByte, 0},  {kOfxBitDepthShort, 1},
                                                {kOfxBitDepthFloat, 2}, {kOfxBitDepthHalf, 3},
                                                {kOfxBitDepthNone, 0},  {nullptr, 0}};
  for (const auto& [name, code] : depths) {
    EXPECT_EQ(QVOfxHelper::pixelDepthFromName(name), code) << (name ? name : "null");
  }
}

// A clip that exists without an image and a clip that does not exist both answer false, so the
// question can be asked by name without checking for the clip first.
TEST(HostImageClips, ConnectedAndOpaque) {
  Fixture f;
  EXPECT_FALSE(f.helper.isClipConnected(f.handle(), "Source"));
  EXPECT_FALSE(f.helper.isClipConnected(f.handle(), "Nothing"));
  auto buffer = Pattern(2, 2, kOfxBitDepthByte, kOfxImageComponentRGBA);
  buffer->premultiplication = kOfxImageOpaque;
  f.source->connect(buffer);
  EXPECT_TRUE(f.helper.isClipConnected(f.handle(), "Source"));
  OfxPropertySetHandle image = f.fetch();
  EXPECT_TRUE(f.helper.isOpaque(image));
  f.release(image);
  buffer->premultiplication = kOfxImagePreMultiplied;
  // Fetched again because opacity is read from the image's own properties, and the earlier handle
  // has been given back.
  image = f.fetch();
  EXPECT_FALSE(f.helper.isOpaque(image));
  f.release(image);
}

// The progress object is how a host's abort gets into the library's work: a report asks the host,
// and a yes becomes a thrown PLErr that unwinds the work. Code that runs under it has to expect an
// exception from any report.
TEST(IdleProgress, AHostAbortStopsTheWorkAtItsNextReport) {
  Fixture f;
  qvofx::QVOfxIdleProgress progress(f.context.imageEffectSuite, f.handle());
  // Reports while the host lets the work go on are dropped.
  EXPECT_NO_THROW(progress.SetProgress(0.25f));
  // The 0.25 is not stored: the report serves as a chance to ask the host about an abort, and the
  // host counted exactly one such question.
  EXPECT_EQ(progress.progress, 0.0f);
  EXPECT_EQ(progress.aborted, 0);
  EXPECT_EQ(f.host.abortPolls(), 1);
  f.host.setAbort(true);
  try {
    progress.SetProgress(0.5f);
    // Reached only when the report returned normally, which would mean that the abort was ignored.
    ADD_FAILURE() << "no abort";
  } catch (PLErr code) {
    EXPECT_EQ(code, kPLErrAborted);
  }
  // The flag outlives the exception, so code that catches it can still see afterwards that the
  // host asked for the stop.
  EXPECT_EQ(progress.aborted, 1);
  // The library's own abort points ask the same way.
  EXPECT_THROW(progress.Idle(), PLErr);
  // Without the suite there is nobody to ask.
  qvofx::QVOfxIdleProgress detached(nullptr, nullptr);
  // With a null suite there can be no abort, so reports just return and the work runs to its end.
  EXPECT_NO_THROW(detached.SetProgress(1.0f));
}

} // namespace
