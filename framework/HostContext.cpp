/*
 * Fetches the host's function suites, copies its identity and page limits into a HostContext, and
 * turns them into yes-or-no answers about what the host can do. acquireSuites must run first: it
 * stores the suites, publishes the globals and sets described, without which tests built on
 * nameMatches answer false. Capability and layout queries combine those tests with version
 * comparisons and the host's reported values. Version properties become dotted text through
 * FormatVersionString, and CompareVersions parses that text back into numbers. The circle
 * placement and time rounding at the end are plain arithmetic, apart from one Toxik adjustment.
 */
#include "HostContext.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "QVOfxHelper.h"

// acquireSuites sets this and gOfxPropertySuite together, after the required suites are found, so
// a failed fetch leaves the previous pair in place.
OfxHost* gOfxHost = nullptr;
const OfxPropertySuiteV1* gOfxPropertySuite = nullptr;

namespace {

// Answers null both for an unusable host structure and for a suite the host lacks. The caller
// casts the result, so the suite name and version passed here must match the type in that cast.
const void* FetchSuite(OfxHost* host, const char* name, int version) {
  if (!host || !host->fetchSuite) return nullptr;
  return host->fetchSuite(host->host, name, version);
}

// A newly allocated copy of text ("" for null); PLErr 1 when the allocator fails.
char* CopyString(const char* text) {
  // Turning null into "" means a host that gives no name still gets a valid string, which simply
  // matches none of the identifiers.
  if (!text) text = "";
  const size_t length = std::strlen(text);
  char* copy = static_cast<char*>(QVMemAlloc(length + 1));
  // The extra character carries the terminator along, so an empty text still allocates one byte.
  std::memcpy(copy, text, length + 1);
  return copy;
}

// The returned text belongs to the host, which is why acquireSuites copies what it wants to keep.
// Null stands for a missing suite as well as for a property that could not be read.
const char* GetString(const OfxPropertySuiteV1* suite, OfxPropertySetHandle properties,
                      const char* property, int index = 0) {
  char* value = nullptr;
  if (!suite || suite->propGetString(properties, property, index, &value) != kOfxStatOK) {
    return nullptr;
  }
  return value;
}

// Reads an integer property at an index into value, which keeps its value when the host does
// not give the property.
void GetInt(const OfxPropertySuiteV1* suite, OfxPropertySetHandle properties, const char* property,
            int index, int32_t* value) {
  // The host writes into a local first, so a call that fails after touching its output cannot
  // disturb the caller's default.
  int v = 0;
  if (suite && suite->propGetInt(properties, property, index, &v) == kOfxStatOK) *value = v;
}

// A count equal to the prefix length accepts longer names. A count one larger also compares the
// terminator and so accepts only the exact name. Text shorter than the prefix fails at its own
// terminator.
bool StartsWith(const char* text, const char* prefix, size_t count) {
  return text && std::strncmp(text, prefix, count) == 0;
}

// Fusion's older identifier, which also reports a numbering of its own.
bool NamesOldFusion(const char* hostIdentifier) {
  return StartsWith(hostIdentifier, "com.eyeonline.Fusion", 20);
}

// Parses a dotted version into at most kMaxVersionParts numbers; false when a character other
// than a digit or "." occurs. A part without digits counts as -1; a trailing "." adds no part.
bool ParseVersion(const char* text, int* parts, int* count) {
  *count = 0;
  // A null text is a valid version with no parts, not a parse failure.
  if (!text) return true;
  int64_t current = 0;
  bool digits = false;
  auto store = [&](int value) {
    // Parts beyond the limit are dropped, but the loop keeps checking their characters, so a bad
    // character late in the text still fails the parse.
    if (*count < kMaxVersionParts) parts[(*count)++] = value;
  };
  for (const char* p = text; *p; ++p) {
    const char c = *p;
    if (c >= '0' && c <= '9') {
      // Clamping at each digit in 64 bits keeps a very long number at INT_MAX instead of
      // overflowing.
      current = std::min<int64_t>(current * 10 + (c - '0'), INT_MAX);
      digits = true;
    } else if (c == '.') {
      // "7..2" gives 7, -1, 2: the second dot arrives with no digits since the first one.
      store(digits ? static_cast<int>(current) : -1);
      current = 0;
      digits = false;
    } else {
      return false;
    }
  }
  // The last part has no dot after it to store it, so it is stored here; for "7." there are no
  // digits left and the result is the single part 7.
  if (digits) store(static_cast<int>(current));
  return true;
}

} // namespace

HostContext::~HostContext() { freeStrings(); }

void HostContext::freeStrings() {
  QVMemFree(hostName);
  QVMemFree(hostLabel);
  QVMemFree(hostVersion);
  // Clearing the pointers lets this run again, as it does when acquireSuites cleans up after a
  // failed copy and the destructor follows.
  hostName = nullptr;
  hostLabel = nullptr;
  hostVersion = nullptr;
}

// Asks for the number of parts first, then reads them in one call. Values 2018 and 0 become
// "2018.0". Failure of either step falls through to "1", so out receives a string on each path.
void ReadHostVersionProperty(const OfxPropertySuiteV1* suite, OfxPropertySetHandle properties,
                             const char* property, char* out) {
  int numbers[kMaxVersionParts] = {};
  int dimension = 0;
  if (suite && suite->propGetDimension(properties, property, &dimension) == kOfxStatOK &&
      dimension > 0) {
    // The host may report more values than the local array holds, so the read is limited to the
    // array's size.
    const int count = std::min(dimension, kMaxVersionParts);
    if (suite->propGetIntN(properties, property, count, numbers) == kOfxStatOK) {
      FormatVersionString(out, numbers, count);
      return;
    }
  }
  const int one = 1;
  FormatVersionString(out, &one, 1);
}

// Works from the globals, not from a HostContext, so it needs them published first. The version
// stored here is the host's own report; the 7.0 rewrite for old Fusion applies only to
// HostContext::hostVersion.
void snapshotHostInfo(HostInfo& info) {
  const OfxPropertySuiteV1* suite = gOfxPropertySuite;
  OfxPropertySetHandle properties = gOfxHost ? gOfxHost->host : nullptr;
  SetHostInfoText(info.hostLabel, GetString(suite, properties, kOfxPropLabel));
  SetHostInfoText(info.hostIdentifier, GetString(suite, properties, kOfxPropName));
  ReadHostVersionProperty(suite, properties, kOfxPropVersion, info.hostVersion);
  int32_t overlays = 0;
  GetInt(suite, properties, kOfxImageEffectPropSupportsOverlays, 0, &overlays);
  info.supportsOverlays = overlays > 0 ? 1 : 0;
  // GetInt leaves its target alone on failure, so the page fields are zeroed first to keep values
  // of an earlier snapshot from surviving.
  info.maxPages = 0;
  info.pageRows = 0;
  info.pageColumns = 0;
  GetInt(suite, properties, kOfxParamHostPropMaxPages, 0, &info.maxPages);
  GetInt(suite, properties, kOfxParamHostPropPageRowColumnCount, 0, &info.pageRows);
  GetInt(suite, properties, kOfxParamHostPropPageRowColumnCount, 1, &info.pageColumns);
}

// The required suites are fetched before anything is published or copied. A missing one returns
// early, with the host and the suites found so far stored but the globals and strings unchanged.
OfxStatus HostContext::acquireSuites(OfxHost* newHost) {
  if (!newHost) return kOfxStatFailed;
  host = newHost;

  imageEffectSuite =
      static_cast<const OfxImageEffectSuiteV1*>(FetchSuite(host, kOfxImageEffectSuite, 1));
  if (!imageEffectSuite) return kOfxStatErrMissingHostFeature;
  propertySuite = static_cast<const OfxPropertySuiteV1*>(FetchSuite(host, kOfxPropertySuite, 1));
  if (!propertySuite) return kOfxStatErrMissingHostFeature;
  parameterSuite = static_cast<const OfxParameterSuiteV1*>(FetchSuite(host, kOfxParameterSuite, 1));
  if (!parameterSuite) return kOfxStatErrMissingHostFeature;
  multiThreadSuite =
      static_cast<const OfxMultiThreadSuiteV1*>(FetchSuite(host, kOfxMultiThreadSuite, 1));
  if (!multiThreadSuite) return kOfxStatErrMissingHostFeature;
  messageSuite = static_cast<const OfxMessageSuiteV1*>(FetchSuite(host, kOfxMessageSuite, 1));
  if (!messageSuite) return kOfxStatErrMissingHostFeature;
  // Version 2 of the message suite is optional: null is kept and is no error, so users of this
  // pointer have to test it.
  messageSuiteV2 = static_cast<const OfxMessageSuiteV2*>(FetchSuite(host, kOfxMessageSuite, 2));

  // The globals must be set before snapshotHostInfo, which reads the host and the property suite
  // from them.
  gOfxHost = host;
  gOfxPropertySuite = propertySuite;
  gHostMultiThreadSuite = multiThreadSuite;
  snapshotHostInfo(gHostInfo);

  OfxPropertySetHandle properties = host->host;
  // Releases the strings of an earlier acquisition, which the copies below would otherwise leak.
  freeStrings();
  try {
    hostName = CopyString(GetString(propertySuite, properties, kOfxPropName));
    hostLabel = CopyString(GetString(propertySuite, properties, kOfxPropLabel));
    hostVersion = static_cast<char*>(QVMemAlloc(kHostVersionLength));
  } catch (PLErr) {
    // The second or third allocation can fail after earlier ones succeeded. Dropping them all
    // keeps the three strings either all present or all null.
    freeStrings();
    return kOfxStatErrMemory;
  }
  ReadHostVersionProperty(propertySuite, properties, kOfxPropVersion, hostVersion);
  // The old Fusion identifier reports its own numbering; the framework compares it as 7.0. The
  // rewrite happens here, once, so that later host tests stay free of side effects.
  if (NamesOldFusion(hostName)) {
    std::snprintf(hostVersion, kHostVersionLength, "%s", "7.0");
  }

  int32_t background = 0;
  int32_t overlays = 0;
  GetInt(propertySuite, properties, kOfxImageEffectHostPropIsBackground, 0, &background);
  GetInt(propertySuite, properties, kOfxImageEffectPropSupportsOverlays, 0, &overlays);
  // The host's integer is reduced to 0 or 1; a negative value counts as no.
  isBackground = background > 0 ? 1 : 0;
  supportsOverlays = overlays > 0 ? 1 : 0;
  maxPages = 0;
  pageRows = 0;
  pageColumns = 0;
  GetInt(propertySuite, properties, kOfxParamHostPropMaxPages, 0, &maxPages);
  GetInt(propertySuite, properties, kOfxParamHostPropPageRowColumnCount, 0, &pageRows);
  GetInt(propertySuite, properties, kOfxParamHostPropPageRowColumnCount, 1, &pageColumns);

  // Has to come before the host tests below, which answer false while described is 0. Name and
  // version are already in place at this point.
  described = 1;

  const bool oldCatalyst =
      isCatalystEdit() && CompareVersions(hostVersion, "2018.0", kVersionLessEqual);
  // The two Vegas tests together cover the whole Vegas family. These hosts get a null interact
  // suite without being asked, and its absence is not an error for them; for other hosts the suite
  // is required.
  if (isVegasNotMovieStudio() || isMovieStudio() || oldCatalyst) {
    interactSuite = nullptr;
  } else {
    interactSuite = static_cast<const OfxInteractSuiteV1*>(FetchSuite(host, kOfxInteractSuite, 1));
    if (!interactSuite) {
      // Takes the flag back so that host tests depending on it answer false again after this
      // failure.
      described = 0;
      return kOfxStatErrMissingHostFeature;
    }
  }

  // The OpenGL suite is optional: it is null on Nuke, where it is not requested, and on hosts that
  // do not offer it.
  openGLRenderSuite = isNuke() ? nullptr
                               : static_cast<const OfxImageEffectOpenGLRenderSuiteV1*>(
                                     FetchSuite(host, kOfxOpenGLRenderSuite, 1));
  return kOfxStatOK;
}

// The common gate of most host tests: the described flag is checked before the name, and count
// follows the rule of StartsWith.
bool HostContext::nameMatches(const char* identifier, int count) const {
  return described && StartsWith(hostName, identifier, static_cast<size_t>(count));
}

bool HostContext::hostNameStartsWith(const char* prefix) const {
  return prefix && StartsWith(hostName, prefix, std::strlen(prefix));
}

bool HostContext::isAssimilator() const { return nameMatches("Assimilator", 11); }
bool HostContext::isBaselight() const { return nameMatches("Baselight", 9); }
bool HostContext::isBurn() const { return nameMatches("com.autodesk.burn", 17); }
bool NamesResolve(const char* hostIdentifier) {
  return StartsWith(hostIdentifier, "DaVinciResolve", 14);
}

bool HostContext::isResolve() const { return described && NamesResolve(hostName); }
bool HostContext::isFlame() const { return nameMatches("com.autodesk.flame", 18); }
bool HostContext::isFlameAssist() const { return nameMatches("com.autodesk.flameassist", 24); }
bool HostContext::isFlare() const { return nameMatches("com.autodesk.flare", 18); }
bool HostContext::isFusion() const {
  // The second identifier is compared with its terminator: only that exact name is Fusion.
  return (described && NamesOldFusion(hostName)) || nameMatches("com.blackmagicdesign.Fusion", 28);
}
bool HostContext::isHitFilm() const { return nameMatches("com.FXHOME.HITFILM", 17); }
bool HostContext::isNuke() const {
  return nameMatches(kNukeHostIdentifier, static_cast<int>(std::strlen(kNukeHostIdentifier)));
}
bool HostContext::isNukeByPrefix() const {
  return nameMatches(kNukePrefix, static_cast<int>(std::strlen(kNukePrefix)));
}
// Checking the name first also covers the undescribed state: with no name stored the answer is
// false before the version is looked at. Parts compare as numbers, so version 10.5 is not at most
// "9.0".
bool HostContext::isNukeAtMost(const char* version) const {
  return hostNameStartsWith(kNukeHostIdentifier) &&
         CompareVersions(hostVersion, version, kVersionLessEqual);
}
bool HostContext::isVegas() const { return nameMatches("com.sonycreativesoftware.vegas", 30); }
bool HostContext::isMovieStudio() const {
  return nameMatches("com.sonycreativesoftware.vegas.moviestudio.pe", 45);
}
// The Movie Studio identifier begins with the Vegas one, so isVegas accepts both and Movie Studio
// has to be excluded explicitly.
bool HostContext::isVegasNotMovieStudio() const { return isVegas() && !isMovieStudio(); }
bool HostContext::isToxik() const { return nameMatches("Autodesk Toxik", 14); }

bool HostContext::isKatana() const { return nameMatches("com.imageworks.katana", 21); }
bool HostContext::isCatalystEdit() const {
  return described && hostNameIs("com.sony.Catalyst.Edit");
}
bool HostContext::isNatron() const { return nameMatches("fr.inria.Natron", 15); }
bool HostContext::isSilhouette() const { return nameMatches("com.silhouettefx.silhouette", 27); }
bool HostContext::isNucoda() const { return nameMatches("Nucoda", 6); }
bool HostContext::isMistika() const { return nameMatches("Mistika", 7); }
bool HostContext::isBackgroundReactor() const {
  return nameMatches("com.autodesk.backgroundreactor", 30);
}

bool HostContext::hostNameIs(const char* name) const {
  return name && hostName && std::strcmp(hostName, name) == 0;
}

// Built from negated tests, so it answers true before the host is described.
bool HostContext::isUnknownHost() const {
  return !(isNuke() || isFusion() || isToxik() || isAssimilator() || isKatana() ||
           isVegasNotMovieStudio() || isMovieStudio() || isCatalystEdit() || isResolve() ||
           isHitFilm() || isNatron() || isBaselight() || isFlame() || isFlameAssist() ||
           isFlare() || isBurn() || isBackgroundReactor());
}

// The page is a property of the effect instance, not of the host, so the answer can differ between
// effects in one process. A failed read gives null text and therefore false.
bool HostContext::isResolveFusionPage(OfxImageEffectHandle effect) const {
  if (!isResolve() || !imageEffectSuite || !propertySuite) return false;
  OfxPropertySetHandle properties = nullptr;
  if (imageEffectSuite->getPropertySet(effect, &properties) != kOfxStatOK) return false;
  return StartsWith(GetString(propertySuite, properties, kOfxImageEffectPropResolvePage), "Fusion",
                    6);
}

namespace {

bool IsAutodeskFamily(const HostContext& c) {
  return c.isFlame() || c.isFlameAssist() || c.isFlare() || c.isBurn();
}

} // namespace

// The named hosts are decided before the property is read, so their own report has no influence.
// Resolve and Baselight always count as able, Nuke and Nucoda as unable.
bool HostContext::supportsChoiceAnimation() const {
  if (!described) return false;
  if (isResolve()) return true;
  if (isNuke() || isNucoda()) return false;
  if (isBaselight()) return true;
  int32_t supported = 0;
  GetInt(propertySuite, host ? host->host : nullptr, kOfxParamHostPropSupportsChoiceAnimation, 0,
         &supported);
  return supported > 0;
}

bool HostContext::supportsParamEnabling() const {
  return isNuke() || isFusion() || isAssimilator() || isVegas() || isCatalystEdit() ||
         isResolve() || isHitFilm() || isNatron() || isSilhouette() || isBaselight() ||
         IsAutodeskFamily(*this);
}

// Unlike supportsParamEnabling, this list does not contain Fusion, so parameters can be enabled
// there but not grouped.
bool HostContext::supportsParamGroups() const {
  return isNuke() || isVegas() || isCatalystEdit() || isAssimilator() || isNatron() ||
         isResolve() || isHitFilm() || isSilhouette() || isBaselight() || IsAutodeskFamily(*this);
}

bool HostContext::supportsPushButtons() const {
  if (isNuke() || isFusion() || isToxik() || isResolve() || isHitFilm() || isNatron() ||
      isCatalystEdit() || isSilhouette() || isBaselight() || IsAutodeskFamily(*this)) {
    return true;
  }
  // Missing parts count as zero, so Vegas "12" passes and "11.5" does not. Movie Studio goes
  // through the same check because isVegas includes it.
  return isVegas() && CompareVersions(hostVersion, "12.0", kVersionGreaterEqual);
}

int32_t HostContext::pageLimit() const { return isFusion() ? 0 : maxPages; }

int32_t HostContext::pageRowCount() const { return isToxik() ? 8 : pageRows; }

int HostContext::paramDimensionMode(const char* paramType) const {
  if (!isToxik() || !paramType) return 1;
  for (const char* type : {kOfxParamTypeDouble2D, kOfxParamTypeDouble3D, kOfxParamTypeInteger2D,
                           kOfxParamTypeInteger3D}) {
    if (std::strcmp(paramType, type) == 0) return 2;
  }
  return 1;
}

// The Flame family, Nucoda, Mistika and hosts not recognised end at kOriginUnknown, as does any
// host before it is described.
int HostContext::imageOriginType() const {
  if (isNuke() || isAssimilator() || isKatana()) return kOriginLowerLeft;
  if (isVegasNotMovieStudio() || isMovieStudio() || isCatalystEdit() || isFusion() || isResolve() ||
      isNatron() || isSilhouette() || isHitFilm() || isBaselight()) {
    return kOriginLowerLeft;
  }
  if (isToxik()) return kOriginCentre;
  return kOriginUnknown;
}

bool HostContext::overlaysSupported() const {
  if (!described) return false;
  if (isToxik()) return true;
  // For Catalyst Edit the version overrules the host's report: "2017.5" gets no overlays even when
  // the host claims to support them.
  if (isCatalystEdit() && CompareVersions(hostVersion, "2018.0", kVersionLess)) {
    return false;
  }
  return supportsOverlays != 0;
}

double HostContext::initialParamTime() const { return isNuke() || isToxik() ? 1.0 : 0.0; }

bool HostContext::syncsStoredDataLater() const {
  if (!described) return false;
  return isNuke() || isVegas() || isNatron() || isBaselight();
}

// For a 1920x1080 source and a 1000x1000 reference the ratios are 1.92 and 1.08, so the fitted
// frame is 1080x1080. Centre (0.5, 0.5) then lands at (960, 540) with a lower-left origin and no
// offset, and radius 0.25 becomes 270.
CanvasCircle HostContext::fitCircleToCanvas(const double projectSize[2],
                                            const double projectOffset[2], int originKind,
                                            const double sourceSize[2],
                                            const double referenceSize[2], const double centre[2],
                                            double radius) const {
  const double e = sourceSize[0];
  const double f = sourceSize[1];
  double g = referenceSize[0];
  double h = referenceSize[1];
  // One tiny dimension replaces both, since mixing a reference width with a source height would
  // distort the shape. It also keeps the divisions below away from a zero reference.
  if (std::fabs(g) < 1e-5 || std::fabs(h) < 1e-5) {
    g = e;
    h = f;
  }
  CanvasCircle c;
  c.widthRatio = e / g;
  c.heightRatio = f / h;
  // Scaling by the smaller ratio keeps the whole reference frame inside the source: one side
  // matches exactly and the other leaves a margin.
  if (c.heightRatio > c.widthRatio) {
    c.frameWidth = e;
    c.frameHeight = h * c.widthRatio;
  } else {
    c.frameWidth = g * c.heightRatio;
    c.frameHeight = f;
  }
  c.frameSide = c.frameWidth > c.frameHeight ? c.frameWidth : c.frameHeight;
  c.radius = c.frameSide * radius;
  // Half the leftover margin centres the fitted frame. Up to here the position is measured from
  // the source's lower-left corner.
  double x = (e - c.frameWidth) * 0.5 + c.frameWidth * centre[0];
  double y = (f - c.frameHeight) * 0.5 + c.frameHeight * centre[1];
  // Converts from the lower-left corner to the requested origin; kOriginUnknown is left as
  // lower-left. This precedes the offset, so the project offset is never flipped or recentred.
  if (originKind == kOriginCentre) {
    x -= e * 0.5;
    y -= f * 0.5;
  } else if (originKind == kOriginUpperLeft) {
    y = f - y;
  }
  x += projectOffset[0];
  y += projectOffset[1];
  // Toxik needs the source centred within the project: a 1920-wide source in a 2048-wide project
  // moves x by 64. This is the only use of projectSize.
  if (isToxik()) {
    x += (projectSize[0] - e) * 0.5;
    y += (projectSize[1] - f) * 0.5;
  }
  c.x = x;
  c.y = y;
  return c;
}

int HostContext::circleToCanvas(const double projectSize[2], const double projectOffset[2],
                                int originKind, const double sourceSize[2],
                                const double referenceSize[2], const double centre[2],
                                double radius, double* x, double* y, double* widthRatio,
                                double* heightRatio, double* radiusOut, double* frameSide) const {
  const CanvasCircle c = fitCircleToCanvas(projectSize, projectOffset, originKind, sourceSize,
                                           referenceSize, centre, radius);
  // Each output may be null when the caller does not need it. The fitted frame's width and height
  // are available only from fitCircleToCanvas.
  if (x) *x = c.x;
  if (y) *y = c.y;
  if (widthRatio) *widthRatio = c.widthRatio;
  if (heightRatio) *heightRatio = c.heightRatio;
  if (radiusOut) *radiusOut = c.radius;
  if (frameSide) *frameSide = c.frameSide;
  return 0;
}

int getHostApiVersion(const qvofx::QVOfxHelper* helper, char* out) {
  const HostContext* context = helper ? helper->hostContext : nullptr;
  // A null helper, context or suite is passed on as null, which ReadHostVersionProperty answers
  // with "1".
  const OfxPropertySuiteV1* suite = context ? context->propertySuite : nullptr;
  OfxPropertySetHandle properties = context && context->host ? context->host->host : nullptr;
  ReadHostVersionProperty(suite, properties, kOfxPropAPIVersion, out);
  return 0;
}

int FormatVersionString(char* out, const int* numbers, int count) {
  if (!out || !numbers || count <= 0) return 0;
  count = std::min(count, kMaxVersionParts);
  char text[kHostVersionLength];
  int used = std::snprintf(text, sizeof text, "%d", numbers[0]);
  // snprintf returns the length it wanted, so used can exceed the buffer once text is cut. The
  // bound stops the loop then, before the remaining size could wrap around to a huge unsigned
  // value.
  for (int i = 1; i < count && used >= 0 && used < kHostVersionLength; ++i) {
    const int n =
        std::snprintf(text + used, sizeof text - static_cast<size_t>(used), ".%d", numbers[i]);
    if (n < 0) break;
    used += n;
  }
  std::snprintf(out, kHostVersionLength, "%s", text);
  return 0;
}

// The first differing part decides, so 10.5 is greater than 9.9. The shorter version is padded
// with zeros, which makes "12" equal to "12.0". An empty part, parsed as -1, ranks below 0.
bool CompareVersionNumbers(const int* a, int countA, const int* b, int countB, int mode) {
  if (!a || countA < 0) countA = 0;
  if (!b || countB < 0) countB = 0;
  const int n = std::max(countA, countB);
  if (n == 0) return false;
  for (int i = 0; i < n; ++i) {
    const int va = i < countA ? a[i] : 0;
    const int vb = i < countB ? b[i] : 0;
    if (va == vb) continue;
    switch (mode) {
    case kVersionEqual: return false;
    case kVersionGreater:
    case kVersionGreaterEqual: return va > vb;
    default: return va < vb; // less, and less-or-equal for every other mode value
    }
  }
  // Reached when the parts are all equal: the strict modes fail and the others, unknown mode
  // values included, hold.
  return mode != kVersionGreater && mode != kVersionLess;
}

// Unparsable text such as "2018.0b1" gives false in every mode, so a false "less" must not be read
// as "greater or equal".
bool CompareVersions(const char* a, const char* b, int mode) {
  int partsA[kMaxVersionParts];
  int partsB[kMaxVersionParts];
  int countA = 0;
  int countB = 0;
  if (!ParseVersion(a, partsA, &countA) || !ParseVersion(b, partsB, &countB)) return false;
  return CompareVersionNumbers(partsA, countA, partsB, countB, mode);
}

// Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2, where std::round would give
// -3. Testing the fraction avoids floor(t + 0.5), whose addition can round a value just under one
// half up to 1.
double RoundHalfUp(double t) {
  const double f = std::floor(t);
  return t - f < 0.5 ? f : f + 1.0;
}

double SnapTimeToHalfFrame(double t) {
  // Negative times are measured from the frame start below them. For -1.25 the base is -2 and the
  // result -1.5; truncating directly would move it up to -1.
  const double c = t < 0.0 ? std::floor(t) : 0.0;
  // 3.7 doubles to 7.4, truncates to 7 and gives 3.5. The tolerance is added after doubling, so it
  // catches times up to about 0.0005 below a half-frame step: 2.9996 becomes 3, while 2.9994 drops
  // to 2.5.
  return c + 0.5 * std::trunc(2.0 * (t - c) + static_cast<double>(0.001f));
}
