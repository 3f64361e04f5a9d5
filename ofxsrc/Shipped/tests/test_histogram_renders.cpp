// The colour effects' histogram methods pinned to the bit on frames large enough for the
// histograms' sparse ends to take their sampled measure: every histogram method in every colour
// space at 8-bit, 16-bit and float, opaque and premultiplied with a soft edge, in the gamma spaces,
// mixed by an amount and against a reference of another size. The renders' working images and
// their order may change; a single moved bit fails here. Set VANTREL_PRINT_SAME_BITS=1 to print
// the table a build gives.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "host/StandInHost.h"
#include "testsupport/bundles.h"
#include "testsupport/host_images.h"
#include "testsupport/same_bits.h"

namespace {

using standin::HostProfile;
using standin::ImageBuffer;

constexpr int kWidth = 640;
constexpr int kHeight = 360;

using Settings = std::vector<std::pair<const char*, double>>;

// A textured scene seen shift pixels to the left and scaled to width x height, its colours scaled
// by gain.
vtest::PixelFormula Scene(int width, int height, int shift, std::array<float, 3> gain) {
  return [=](int x, int y) {
    const int u = x * kWidth / width + shift, v = y * kHeight / height;
    const std::array<float, 3> scene = vtest::TexturedScene(u, v);
    vtest::Pixel p{0, 0, 0, 1};
    for (int c = 0; c < 3; ++c) p[c] = std::fmin(1.0f, scene[c] * gain[c]);
    return p;
  };
}

// A frame of the scene, premultiplied under a soft edge with alpha. The effects' tests ask for
// the same frames, which the renders only read: each is made once.
std::shared_ptr<ImageBuffer> Frame(int width, int height, int shift, std::array<float, 3> gain,
                                   bool alpha, const char* depth) {
  using Key = std::tuple<int, int, int, std::array<float, 3>, bool, std::string>;
  static std::map<Key, std::shared_ptr<ImageBuffer>> made;
  std::shared_ptr<ImageBuffer>& frame = made[Key{width, height, shift, gain, alpha, depth}];
  if (!frame) {
    vtest::PixelFormula scene = Scene(width, height, shift, gain);
    if (alpha) scene = vtest::WithSoftEdge(std::move(scene), width, height);
    frame = vtest::MakeImage(width, height, scene, depth);
  }
  return frame;
}

struct HistogramEffect {
  const char* effect;
  HostProfile (*host)();
  const char* target;
  const char* reference;
  const char* amount; // the control that mixes the result with the Source
  Settings always;
  // Each histogram method in each colour space: its settings.
  std::vector<Settings> matches;
};

// How the frames and controls vary around a match.
struct Variant {
  const char* name;
  bool alpha;
  int gammaSpace;
  double amount;
  double referenceScale; // the reference's size over the Source's
};

const Variant kVariants[] = {
    {"opaque", false, 0, 100.0, 1.0},
    {"alpha delinearized", true, 1, 100.0, 1.0},
    {"opaque linearized mixed", false, 2, 60.0, 1.0},
    {"alpha smaller reference", true, 0, 100.0, 0.75},
};

const char* const kDepths[] = {kOfxBitDepthByte, kOfxBitDepthShort, kOfxBitDepthFloat};

std::string Describe(const Settings& settings) {
  std::string text;
  for (const auto& [name, value] : settings) {
    text += " " + std::string(name) + "=" + std::to_string(static_cast<int>(value));
  }
  return text;
}

// "<effect><match settings> <depth> <variant>" -> hash, taken before the renders' working images
// were reshaped.
// clang-format off
const std::map<std::string, uint64_t> kPinned = {
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthByte alpha delinearized", 0xa0e19cf5d0f8b781ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthByte alpha smaller reference", 0x7ca4906e55638d62ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthByte opaque linearized mixed", 0x452b5adbf496f173ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthByte opaque", 0x3eac8d043d6dbb62ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthFloat alpha delinearized", 0x3cd0a9aa7cc5c4eeull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthFloat alpha smaller reference", 0x66f219c92b4fdeb7ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthFloat opaque linearized mixed", 0xaf80292bc5277b84ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthFloat opaque", 0x10d50473f005cbe6ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthShort alpha delinearized", 0x8a9d940998cccc17ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthShort alpha smaller reference", 0x536a73c622ac1717ull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthShort opaque linearized mixed", 0x961a723b9f9cb8cfull},
    {"VantrelColor transferMethod=3 colorSpace=0 OfxBitDepthShort opaque", 0x322686854a7631cfull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthByte alpha delinearized", 0xdaa7a339ecec72e9ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthByte alpha smaller reference", 0x90751a43782f5744ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthByte opaque linearized mixed", 0xc5442cd01da522c0ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthByte opaque", 0x63ad2a4f102abd71ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthFloat alpha delinearized", 0xfe16f9b288b4aa37ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthFloat alpha smaller reference", 0x0238a20a562f193full},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthFloat opaque linearized mixed", 0x166f6df75a7b1e43ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthFloat opaque", 0x711fce30b556822dull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthShort alpha delinearized", 0xab89e7b06d9f14dbull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthShort alpha smaller reference", 0x1e2399ecb8aeac1aull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthShort opaque linearized mixed", 0x304c64eef67c91f0ull},
    {"VantrelColor transferMethod=3 colorSpace=1 OfxBitDepthShort opaque", 0xaa8b0359c210b00full},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthByte alpha delinearized", 0xbeba166088dc52a6ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthByte alpha smaller reference", 0x5ec670d1a25fa4cdull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthByte opaque linearized mixed", 0x1a98b423fdac186full},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthByte opaque", 0x800c43464beee041ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthFloat alpha delinearized", 0x805be16ae01d2473ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthFloat alpha smaller reference", 0x008dabfb14627ae9ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthFloat opaque linearized mixed", 0xd5cb49906465b771ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthFloat opaque", 0x468867226e22d07bull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthShort alpha delinearized", 0xc67523c23e282276ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthShort alpha smaller reference", 0x7878741393bb2a82ull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthShort opaque linearized mixed", 0xbcadc87f471b8e3cull},
    {"VantrelColor transferMethod=3 colorSpace=2 OfxBitDepthShort opaque", 0xb40d204e4534d4e3ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthByte alpha delinearized", 0x0de2e7490c5b837bull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthByte alpha smaller reference", 0x14260c63ad1dc6a6ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthByte opaque linearized mixed", 0x106e35d417a20727ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthByte opaque", 0xc058573de1351389ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthFloat alpha delinearized", 0x9ac553335a190df1ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthFloat alpha smaller reference", 0x32ed2bc0e4ad6c44ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthFloat opaque linearized mixed", 0x099561956ec6545aull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthFloat opaque", 0x19bd0360f5bd56f1ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthShort alpha delinearized", 0x591e1a75fe874aa7ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthShort alpha smaller reference", 0x60bcf916a6dd79bbull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthShort opaque linearized mixed", 0xf0db3bf48a568030ull},
    {"VantrelColor transferMethod=4 colorSpace=0 OfxBitDepthShort opaque", 0xf02a935d4e29c729ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthByte alpha delinearized", 0x41e94cc2c3c49df0ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthByte alpha smaller reference", 0x095c64e8fbacd787ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthByte opaque linearized mixed", 0xde2f65fb4e3601e1ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthByte opaque", 0x594a51e5c61b16adull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthFloat alpha delinearized", 0xccb883201e2bbd3eull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthFloat alpha smaller reference", 0xe238d03cae5dc64bull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthFloat opaque linearized mixed", 0xe1819c47b2a427bdull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthFloat opaque", 0x1b877dddadb58131ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthShort alpha delinearized", 0x9ba276bb2e22e5dcull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthShort alpha smaller reference", 0xd272e875b38b7148ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthShort opaque linearized mixed", 0x1421bfd1480cc6b1ull},
    {"VantrelColor transferMethod=4 colorSpace=1 OfxBitDepthShort opaque", 0x2b0809781d9425efull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthByte alpha delinearized", 0xe5fa6c19c0c9a06cull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthByte alpha smaller reference", 0xc35ada1130c2e512ull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthByte opaque linearized mixed", 0x48767a1239bd59e1ull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthByte opaque", 0xffc847bd5ce7f32bull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthFloat alpha delinearized", 0x0e8e98f96dd1c158ull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthFloat alpha smaller reference", 0xa1605a6033a16a5cull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthFloat opaque linearized mixed", 0xeccdc96b53c213b9ull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthFloat opaque", 0x0525b6f52d3250e6ull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthShort alpha delinearized", 0xfbfc1bfb24d9263aull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthShort alpha smaller reference", 0x3ca50a23ba22e25bull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthShort opaque linearized mixed", 0x7d4c6e90e43d375bull},
    {"VantrelColor transferMethod=4 colorSpace=2 OfxBitDepthShort opaque", 0xa84ef590802bc790ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthByte alpha delinearized", 0xa0e19cf5d0f8b781ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthByte alpha smaller reference", 0x7ca4906e55638d62ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthByte opaque linearized mixed", 0x452b5adbf496f173ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthByte opaque", 0x3eac8d043d6dbb62ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthFloat alpha delinearized", 0x3cd0a9aa7cc5c4eeull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthFloat alpha smaller reference", 0x66f219c92b4fdeb7ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthFloat opaque linearized mixed", 0xaf80292bc5277b84ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthFloat opaque", 0x10d50473f005cbe6ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthShort alpha delinearized", 0x8a9d940998cccc17ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthShort alpha smaller reference", 0x536a73c622ac1717ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthShort opaque linearized mixed", 0x961a723b9f9cb8cfull},
    {"VantrelColorBasic transferMethod=3 colorSpace=0 OfxBitDepthShort opaque", 0x322686854a7631cfull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthByte alpha delinearized", 0xdaa7a339ecec72e9ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthByte alpha smaller reference", 0x90751a43782f5744ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthByte opaque linearized mixed", 0xc5442cd01da522c0ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthByte opaque", 0x63ad2a4f102abd71ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthFloat alpha delinearized", 0xfe16f9b288b4aa37ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthFloat alpha smaller reference", 0x0238a20a562f193full},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthFloat opaque linearized mixed", 0x166f6df75a7b1e43ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthFloat opaque", 0x711fce30b556822dull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthShort alpha delinearized", 0xab89e7b06d9f14dbull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthShort alpha smaller reference", 0x1e2399ecb8aeac1aull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthShort opaque linearized mixed", 0x304c64eef67c91f0ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=1 OfxBitDepthShort opaque", 0xaa8b0359c210b00full},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthByte alpha delinearized", 0xbeba166088dc52a6ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthByte alpha smaller reference", 0x5ec670d1a25fa4cdull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthByte opaque linearized mixed", 0x1a98b423fdac186full},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthByte opaque", 0x800c43464beee041ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthFloat alpha delinearized", 0x805be16ae01d2473ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthFloat alpha smaller reference", 0x008dabfb14627ae9ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthFloat opaque linearized mixed", 0xd5cb49906465b771ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthFloat opaque", 0x468867226e22d07bull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthShort alpha delinearized", 0xc67523c23e282276ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthShort alpha smaller reference", 0x7878741393bb2a82ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthShort opaque linearized mixed", 0xbcadc87f471b8e3cull},
    {"VantrelColorBasic transferMethod=3 colorSpace=2 OfxBitDepthShort opaque", 0xb40d204e4534d4e3ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthByte alpha delinearized", 0x972f4504d692ad24ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthByte alpha smaller reference", 0xdbad6c8d52bafb87ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthByte opaque linearized mixed", 0xc4e443a05bb54677ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthByte opaque", 0x39aceb88c391a146ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthFloat alpha delinearized", 0xdba075985e7d1970ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthFloat alpha smaller reference", 0xe0685a3d098d920aull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthFloat opaque linearized mixed", 0xe0137a805132d983ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthFloat opaque", 0x60002852df94e813ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthShort alpha delinearized", 0x208bcdcad127e9dfull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthShort alpha smaller reference", 0x909529ace1a63ad7ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthShort opaque linearized mixed", 0x38c292f33d589cb3ull},
    {"VantrelColorBasic transferMethod=3 colorSpace=3 OfxBitDepthShort opaque", 0x36b48cc3b14f8026ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthByte alpha delinearized", 0x0de2e7490c5b837bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthByte alpha smaller reference", 0x14260c63ad1dc6a6ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthByte opaque linearized mixed", 0x106e35d417a20727ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthByte opaque", 0xc058573de1351389ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthFloat alpha delinearized", 0x9ac553335a190df1ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthFloat alpha smaller reference", 0x32ed2bc0e4ad6c44ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthFloat opaque linearized mixed", 0x099561956ec6545aull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthFloat opaque", 0x19bd0360f5bd56f1ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthShort alpha delinearized", 0x591e1a75fe874aa7ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthShort alpha smaller reference", 0x60bcf916a6dd79bbull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthShort opaque linearized mixed", 0xf0db3bf48a568030ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=0 OfxBitDepthShort opaque", 0xf02a935d4e29c729ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthByte alpha delinearized", 0x41e94cc2c3c49df0ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthByte alpha smaller reference", 0x095c64e8fbacd787ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthByte opaque linearized mixed", 0xde2f65fb4e3601e1ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthByte opaque", 0x594a51e5c61b16adull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthFloat alpha delinearized", 0xccb883201e2bbd3eull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthFloat alpha smaller reference", 0xe238d03cae5dc64bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthFloat opaque linearized mixed", 0xe1819c47b2a427bdull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthFloat opaque", 0x1b877dddadb58131ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthShort alpha delinearized", 0x9ba276bb2e22e5dcull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthShort alpha smaller reference", 0xd272e875b38b7148ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthShort opaque linearized mixed", 0x1421bfd1480cc6b1ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=1 OfxBitDepthShort opaque", 0x2b0809781d9425efull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthByte alpha delinearized", 0xe5fa6c19c0c9a06cull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthByte alpha smaller reference", 0xc35ada1130c2e512ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthByte opaque linearized mixed", 0x48767a1239bd59e1ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthByte opaque", 0xffc847bd5ce7f32bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthFloat alpha delinearized", 0x0e8e98f96dd1c158ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthFloat alpha smaller reference", 0xa1605a6033a16a5cull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthFloat opaque linearized mixed", 0xeccdc96b53c213b9ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthFloat opaque", 0x0525b6f52d3250e6ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthShort alpha delinearized", 0xfbfc1bfb24d9263aull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthShort alpha smaller reference", 0x3ca50a23ba22e25bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthShort opaque linearized mixed", 0x7d4c6e90e43d375bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=2 OfxBitDepthShort opaque", 0xa84ef590802bc790ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthByte alpha delinearized", 0x1ca03b7af2c5bf6bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthByte alpha smaller reference", 0x0b83c0e1f0fea87dull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthByte opaque linearized mixed", 0xb7823e546ea6875bull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthByte opaque", 0xfc2a32cc36f5b14full},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthFloat alpha delinearized", 0x268285ec72d07c1aull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthFloat alpha smaller reference", 0x7d1336dbac604740ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthFloat opaque linearized mixed", 0x9300ed81d23b67bcull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthFloat opaque", 0xa8952be6f5a61a2eull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthShort alpha delinearized", 0x34007c0e8959767aull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthShort alpha smaller reference", 0x0137d1efeaa7ecf6ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthShort opaque linearized mixed", 0xeb7e3815a8310ef8ull},
    {"VantrelColorBasic transferMethod=4 colorSpace=3 OfxBitDepthShort opaque", 0x5434dd8f9ba13c5eull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthByte alpha delinearized", 0x41e94cc2c3c49df0ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthByte alpha smaller reference", 0x095c64e8fbacd787ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthByte opaque linearized mixed", 0xde2f65fb4e3601e1ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthByte opaque", 0x594a51e5c61b16adull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthFloat alpha delinearized", 0xccb883201e2bbd3eull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthFloat alpha smaller reference", 0xe238d03cae5dc64bull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthFloat opaque linearized mixed", 0xe1819c47b2a427bdull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthFloat opaque", 0x1b877dddadb58131ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthShort alpha delinearized", 0x9ba276bb2e22e5dcull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthShort alpha smaller reference", 0xd272e875b38b7148ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthShort opaque linearized mixed", 0x1421bfd1480cc6b1ull},
    {"VantrelColorPlus transferMethod=2 OfxBitDepthShort opaque", 0x2b0809781d9425efull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthByte alpha delinearized", 0x0de2e7490c5b837bull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthByte alpha smaller reference", 0x14260c63ad1dc6a6ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthByte opaque linearized mixed", 0x106e35d417a20727ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthByte opaque", 0xc058573de1351389ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthFloat alpha delinearized", 0x9ac553335a190df1ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthFloat alpha smaller reference", 0x32ed2bc0e4ad6c44ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthFloat opaque linearized mixed", 0x099561956ec6545aull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthFloat opaque", 0x19bd0360f5bd56f1ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthShort alpha delinearized", 0x591e1a75fe874aa7ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthShort alpha smaller reference", 0x60bcf916a6dd79bbull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthShort opaque linearized mixed", 0xf0db3bf48a568030ull},
    {"VantrelColorPlus transferMethod=3 OfxBitDepthShort opaque", 0xf02a935d4e29c729ull},
};
// clang-format on

std::string BundleOf(const char* effect) {
  return (std::filesystem::path(VANTREL_BUNDLES_DIR) / (std::string(effect) + ".ofx.bundle"))
      .string();
}

// A render of the effect with the settings from target and reference at the depth, checked
// against its pin under key (the table's line printed where VANTREL_PRINT_SAME_BITS is set).
void ExpectPinnedRender(const std::map<std::string, uint64_t>& pins, const std::string& key,
                        const HistogramEffect& e, const Settings& settings,
                        const std::shared_ptr<ImageBuffer>& target,
                        const std::shared_ptr<ImageBuffer>& reference, const char* depth) {
  SCOPED_TRACE(key);
  vtest::LoadedEffect l(BundleOf(e.effect), e.host(), kOfxImageEffectContextGeneral, true);
  ASSERT_TRUE(l.ok());
  for (const auto& [name, value] : settings) {
    ASSERT_NE(l.param(name), nullptr) << name;
    l.param(name)->setValue(standin::ParamValue{{value}, {}});
  }
  l.instance->clip(e.target)->connect(target);
  l.instance->clip(e.reference)->connect(reference);
  l.instance->setOutput(ImageBuffer::Create(kWidth, kHeight, depth, kOfxImageComponentRGBA));
  const OfxStatus status = l.instance->render(0.0);
  EXPECT_EQ(status, kOfxStatOK);
  EXPECT_TRUE(l.host.messages().empty());
  const uint64_t hash = vtest::RenderHash(status, l.instance->output().get());
  char line[200];
  std::snprintf(line, sizeof line, "    {\"%s\", 0x%016llxull},", key.c_str(),
                static_cast<unsigned long long>(hash));
  if (std::getenv("VANTREL_PRINT_SAME_BITS") != nullptr) std::printf("%s\n", line);
  const auto pinned = pins.find(key);
  EXPECT_TRUE(pinned != pins.end() && pinned->second == hash) << line;
}

void ExpectPinnedHistogramRenders(const HistogramEffect& e) {
  for (const char* depth : kDepths) {
    for (const Variant& v : kVariants) {
      const int rw = static_cast<int>(kWidth * v.referenceScale);
      const int rh = static_cast<int>(kHeight * v.referenceScale);
      const auto target = Frame(kWidth, kHeight, 0, {1.0f, 1.0f, 1.0f}, v.alpha, depth);
      const auto reference = Frame(rw, rh, 7, {0.8f, 1.1f, 0.9f}, v.alpha, depth);
      for (const Settings& match : e.matches) {
        Settings settings = e.always;
        settings.insert(settings.end(), match.begin(), match.end());
        settings.push_back({"gammaSpace", v.gammaSpace});
        settings.push_back({e.amount, v.amount});
        ExpectPinnedRender(kPinned,
                           std::string(e.effect) + Describe(match) + " " + depth + " " + v.name, e,
                           settings, target, reference, depth);
      }
    }
  }
}

// Every frame is matched (the default match mode waits for a keyframe); L*a*b* and RGB.
TEST(HistogramRenders, ColorPlusGivesThePinnedBits) {
  ExpectPinnedHistogramRenders({"VantrelColorPlus",
                                HostProfile::Unknown,
                                "Source",
                                "Reference",
                                "applyAmount",
                                {{"matchMode", 0}},
                                {{{"transferMethod", 2}}, {{"transferMethod", 3}}}});
}

// The L*a*b* match of a Source with alpha, where a shape or the filter is laid into that alpha
// before the match and the result takes back the alpha the Source came with; and the shape left
// unlaid without masking.
TEST(HistogramRenders, ColorPlusLabUnderAShapeOrTheFilterGivesThePinnedBits) {
  const std::map<std::string, uint64_t> pins = {
      {"OfxBitDepthByte filter", 0x0c47ee773440cd4eull},
      {"OfxBitDepthByte source circle without masking", 0xe034f06154705c72ull},
      {"OfxBitDepthByte source circle", 0xf3fc4150edef3c83ull},
      {"OfxBitDepthShort filter", 0x1e855a1f35711326ull},
      {"OfxBitDepthShort source circle without masking", 0xa33d425f072063faull},
      {"OfxBitDepthShort source circle", 0x1857c137ef19c659ull},
  };
  const HistogramEffect e{"VantrelColorPlus",
                          HostProfile::Unknown,
                          "Source",
                          "Reference",
                          "applyAmount",
                          {{"matchMode", 0}, {"transferMethod", 2}},
                          {}};
  const std::pair<const char*, Settings> variants[] = {
      {"source circle", {{"srcShape", 1}}},
      {"filter", {{"filter", 1}}},
      {"source circle without masking", {{"srcShape", 1}, {"applyMasking", 0}}},
  };
  for (const char* depth : {kOfxBitDepthByte, kOfxBitDepthShort}) {
    const auto target = Frame(kWidth, kHeight, 0, {1.0f, 1.0f, 1.0f}, true, depth);
    const auto reference = Frame(kWidth, kHeight, 7, {0.8f, 1.1f, 0.9f}, true, depth);
    for (const auto& [name, variant] : variants) {
      Settings settings = e.always;
      settings.insert(settings.end(), variant.begin(), variant.end());
      ExpectPinnedRender(pins, std::string(depth) + " " + name, e, settings, target, reference,
                         depth);
    }
  }
}

// Both histogram methods in RGB, L*a*b*, Luminance and Chroma.
TEST(HistogramRenders, ColorBasicGivesThePinnedBits) {
  std::vector<Settings> matches;
  for (int space = 0; space < 4; ++space) {
    for (int method : {3, 4})
      matches.push_back({{"transferMethod", method}, {"colorSpace", space}});
  }
  ExpectPinnedHistogramRenders({"VantrelColorBasic",
                                HostProfile::Unknown,
                                "Source",
                                "Reference",
                                "applyAmount",
                                {},
                                matches});
}

// Both histogram methods in RGB, L*a*b* and Luminance, matching every frame.
TEST(HistogramRenders, ColorGivesThePinnedBits) {
  std::vector<Settings> matches;
  for (int space = 0; space < 3; ++space) {
    for (int method : {3, 4})
      matches.push_back({{"transferMethod", method}, {"colorSpace", space}});
  }
  ExpectPinnedHistogramRenders({"VantrelColor",
                                HostProfile::Fusion,
                                "Target",
                                "GetColorFrom",
                                "blendWithOriginal",
                                {{"frameToMatch", 0}},
                                matches});
}

} // namespace
