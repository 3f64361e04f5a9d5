#pragma once
// The framework's description of the host that loaded the library: the host structure, the
// suites fetched from it, its name, label and version, and a few layout facts; the host tests
// built on them; version comparison; and the rounding of host times.
//
// Hosts are recognised by their identifier ("OfxPropName"), compared as a prefix over a fixed
// number of characters, and by their version, compared as dotted numbers. Every host test answers
// false until the host's description has been read. The rest of the library asks these tests;
// nothing else compares a host's identifier.
#include <cstdint>

#include "image/core/HostInfo.h"
#include "image/core/QVMem.h"
#include "platform/ofx/ofx.h"

namespace qvofx {
class QVOfxHelper;
}

// Room for a dotted version string, terminator included.
inline constexpr int kHostVersionLength = 64;
// Most parts a version has; further parts are ignored.
inline constexpr int kMaxVersionParts = 10;

// Where a host puts the image origin (0, 1 and 2 are also the options of the effects' origin
// choice).
enum ImageOriginKind : int {
  kOriginLowerLeft = 0, // y upward, the OpenFX convention
  kOriginUpperLeft = 1, // y downward
  kOriginCentre = 2,    // image centre, y upward
  kOriginUnknown = 3,   // not known for the host
};

// A circle placed on an overlay canvas: see HostContext::fitCircleToCanvas.
struct CanvasCircle {
  double x = 0.0;
  double y = 0.0;
  double widthRatio = 1.0;  // source width / reference width
  double heightRatio = 1.0; // source height / reference height
  double frameWidth = 0.0;  // the reference frame fitted into the source frame
  double frameHeight = 0.0;
  double frameSide = 0.0; // the larger of the two
  double radius = 0.0;
};

class HostContext : public QVMem {
public:
  HostContext() = default;
  // Frees the copied strings (through the image allocator).
  ~HostContext();
  HostContext(const HostContext&) = delete;
  HostContext& operator=(const HostContext&) = delete;

  // Stores the host, fetches the suites, publishes the process-wide host facts and reads the
  // host's description. 0, or 1 for a null host, 4 for a missing suite, 8 when a string cannot
  // be copied.
  OfxStatus acquireSuites(OfxHost* host);
  // Frees the host name, label and version strings and clears their fields.
  void freeStrings();

  bool isAssimilator() const;
  bool isBaselight() const;
  bool isBurn() const;
  bool isResolve() const;
  bool isFlame() const; // also Flame Assist
  bool isFlameAssist() const;
  bool isFlare() const;
  bool isFusion() const;
  bool isHitFilm() const;
  bool isNuke() const; // kNukeHostIdentifier
  // Nuke told by the first 20 characters of its identifier (kNukePrefix), as the parallel-for
  // tells it: the test of the colour effects that straighten colour such a host hands
  // premultiplied whatever the image says.
  bool isNukeByPrefix() const;
  // Nuke whose version is at most the dotted version (compared by name prefix, so also before
  // the host is described).
  bool isNukeAtMost(const char* version) const;
  bool isVegas() const; // Movie Studio included
  bool isMovieStudio() const;
  bool isVegasNotMovieStudio() const;
  bool isToxik() const;
  bool isKatana() const;
  bool isBackgroundReactor() const;
  bool isCatalystEdit() const; // the whole identifier, not its start
  bool isNatron() const;
  bool isSilhouette() const;
  bool isNucoda() const;
  bool isMistika() const;
  // None of the hosts the framework knows by name.
  bool isUnknownHost() const;
  bool isResolveFusionPage(OfxImageEffectHandle effect) const;

  bool supportsChoiceAnimation() const;
  bool supportsParamEnabling() const;
  bool supportsParamGroups() const;
  bool supportsPushButtons() const;

  // True when the host name starts with prefix (null-safe; independent of the described flag).
  bool hostNameStartsWith(const char* prefix) const;
  // True when the host name is exactly name (independent of the described flag).
  bool hostNameIs(const char* name) const;
  // The page limit the framework works with: 0 on Fusion, else the host's maximum page count.
  int32_t pageLimit() const;
  // Rows of one page column: 8 on Toxik, whose own report does not match its pages; else the
  // host's.
  int32_t pageRowCount() const;
  // Page rows a parameter of the type takes: 2 for the 2-D and 3-D types on Toxik, else 1.
  int paramDimensionMode(const char* paramType) const;

  // Where the host puts the image origin in overlay and parameter coordinates: kOriginLowerLeft
  // or kOriginCentre where it is known, kOriginUnknown elsewhere (the effects then let the user
  // choose); never kOriginUpperLeft.
  int imageOriginType() const;
  // Whether an effect may install an overlay interact.
  bool overlaysSupported() const;
  // The time at which a new instance writes initial positions: 1 on Nuke and Toxik, else 0.
  double initialParamTime() const;
  // Hosts that write stored effect data in the sync-private-data action rather than at once.
  bool syncsStoredDataLater() const;

  // Places a circle given as fractions of the reference frame fitted into the source frame on
  // the canvas: centre, the two size ratios, the fitted frame, its larger side and the radius in
  // canvas units. A reference size of (almost) zero stands for the source size.
  CanvasCircle fitCircleToCanvas(const double projectSize[2], const double projectOffset[2],
                                 int originKind, const double sourceSize[2],
                                 const double referenceSize[2], const double centre[2],
                                 double radius) const;
  // The same with its results in separate outputs. Always 0.
  int circleToCanvas(const double projectSize[2], const double projectOffset[2], int originKind,
                     const double sourceSize[2], const double referenceSize[2],
                     const double centre[2], double radius, double* x, double* y,
                     double* widthRatio, double* heightRatio, double* radiusOut,
                     double* frameSide) const;

  OfxHost* host = nullptr;
  const OfxImageEffectSuiteV1* imageEffectSuite = nullptr;
  const OfxPropertySuiteV1* propertySuite = nullptr;
  const OfxInteractSuiteV1* interactSuite = nullptr;
  const OfxParameterSuiteV1* parameterSuite = nullptr;
  const OfxMultiThreadSuiteV1* multiThreadSuite = nullptr;
  const OfxMessageSuiteV1* messageSuite = nullptr;
  const OfxMessageSuiteV2* messageSuiteV2 = nullptr;
  const OfxImageEffectOpenGLRenderSuiteV1* openGLRenderSuite = nullptr;
  char* hostLabel = nullptr;
  char* hostName = nullptr;
  char* hostVersion = nullptr; // kHostVersionLength characters
  uint8_t described = 0;
  uint8_t isBackground = 0;
  uint8_t supportsOverlays = 0;
  int32_t maxPages = 0;
  int32_t pageRows = 0;
  int32_t pageColumns = 0;

private:
  bool nameMatches(const char* identifier, int count) const;
};

// Whether a host identifier names Resolve: the test of HostContext::isResolve, for code that
// reads the identifier before any host context exists.
bool NamesResolve(const char* hostIdentifier);

// The process-wide host facts: one set per library, written by every acquisition that got past
// the required suites, never cleared.
extern OfxHost* gOfxHost;
extern const OfxPropertySuiteV1* gOfxPropertySuite;

// Fills the snapshot from the global host and property suite.
void snapshotHostInfo(HostInfo& info);

// The host's "OfxPropAPIVersion" as a dotted string ("1" when the host does not give it) into
// out, which holds kHostVersionLength characters. Always 0.
int getHostApiVersion(const qvofx::QVOfxHelper* helper, char* out);

// Reads the integers of a host property (at most kMaxVersionParts) and writes them dotted into
// out (kHostVersionLength characters); "1" when the property is missing or unreadable.
void ReadHostVersionProperty(const OfxPropertySuiteV1* suite, OfxPropertySetHandle properties,
                             const char* property, char* out);

// Modes of CompareVersions: a == b, a > b, a >= b, a < b, a <= b (any other value: a <= b).
enum VersionCompareMode : int {
  kVersionEqual = 0,
  kVersionGreater = 1,
  kVersionGreaterEqual = 2,
  kVersionLess = 3,
  kVersionLessEqual = 4
};

// Compares two dotted version strings part by part; a character other than a digit or "." makes
// the comparison false, and so do two strings without parts.
bool CompareVersions(const char* a, const char* b, int mode);
bool CompareVersionNumbers(const int* a, int countA, const int* b, int countB, int mode);
// Writes the numbers joined by "." into out (kHostVersionLength characters, truncated to fit);
// a count of 0 leaves out untouched. Returns 0.
int FormatVersionString(char* out, const int* numbers, int count);

// Rounds to the nearest integer, halves up.
double RoundHalfUp(double t);
// Snaps a time down to a multiple of half a frame (negative times within their own frame), with
// a tolerance of 0.001 frames.
double SnapTimeToHalfFrame(double t);
