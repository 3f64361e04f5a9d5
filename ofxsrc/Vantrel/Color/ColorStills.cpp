// The times VantrelColor takes its colours from: the render time itself, one of four still
// times, or a dissolve between the stills (or frames) named by the keys of "frameToMatch" around
// the render time; and the reset of the stills when an input changes.
#include <cmath>

#include "ColorParamNames.h"
#include "VantrelColorPlugin.h"
#include "framework/EffectParams.h"

using namespace color;

namespace {

// Key times closer than this count as one.
constexpr double kKeyTolerance = 1e-5;

} // namespace

int VantrelColorPlugin::getMatchTimes(OfxImageEffectHandle effect, double t,
                                      double referenceTimes[2], double dissolveTimes[2]) const {
  // Both choices animate: what they say at the render time decides, wherever the host's
  // timeline stands.
  const qvofx::EffectParams params(hostContext, effect);
  return matchTimes(effect, t, params.intAt(kTransferMethod, t), params.intAt(kFrameToMatch, t),
                    referenceTimes, dissolveTimes);
}

int VantrelColorPlugin::matchTimes(OfxImageEffectHandle effect, double t, int method, int mode,
                                   double referenceTimes[2], double dissolveTimes[2]) const {
  dissolveTimes[0] = dissolveTimes[1] = t;
  referenceTimes[0] = referenceTimes[1] = t;
  if (method == kMethodStoredAnalysis) return 0;
  if (mode == kMatchEveryFrame) return 0;
  const qvofx::EffectParams params(hostContext, effect);
  if (mode == kMatchDissolve) return getDissolveTimes(effect, t, referenceTimes, dissolveTimes);
  // A value of no still's option that got this far matches to the last still.
  const int still = StillOf(mode) >= 0 ? StillOf(mode) : 3;
  referenceTimes[0] = referenceTimes[1] = params.doubleAt(kStillTimes[still], t, t);
  return 0;
}

void VantrelColorPlugin::walkDissolveKeys(OfxImageEffectHandle effect, int start, int step,
                                          int keyCount, double* keyTime,
                                          double* referenceTime) const {
  const qvofx::EffectParams params(hostContext, effect);
  double k = 0.0;
  int value = kMatchDissolve;
  for (int i = start; i >= 0 && i < keyCount; i += step) {
    params.keyTime(kFrameToMatch, static_cast<unsigned int>(i), &k);
    value = params.intAt(kFrameToMatch, k);
    if (value != kMatchDissolve) break;
  }
  *keyTime = k;
  const int still = StillOf(value);
  *referenceTime = still >= 0 ? params.doubleValue(kStillTimes[still], k) : k;
}

int VantrelColorPlugin::getDissolveTimes(OfxImageEffectHandle effect, double t,
                                         double referenceTimes[2], double dissolveTimes[2]) const {
  referenceTimes[0] = referenceTimes[1] = t;
  dissolveTimes[0] = dissolveTimes[1] = t;
  const qvofx::EffectParams params(hostContext, effect);
  const int n = static_cast<int>(params.keyCount(kFrameToMatch));
  if (n < 2) return 0;
  // The keys around t: a key at t itself is passed over. After the last key the earlier side
  // starts at the last key and there is no later side.
  int previous = n - 1;
  int next = n;
  for (int i = 0; i < n; ++i) {
    double k = 0.0;
    params.keyTime(kFrameToMatch, static_cast<unsigned int>(i), &k);
    // A key at t, also one just after it, is never one the walks start from.
    if (std::fabs(k - t) < kKeyTolerance) {
      previous = i - 1;
      next = i + 1;
      break;
    }
    if (k > t) {
      previous = i - 1;
      next = i;
      break;
    }
  }
  if (previous >= 0) {
    walkDissolveKeys(effect, previous, -1, n, &dissolveTimes[0], &referenceTimes[0]);
  }
  if (next < n) walkDissolveKeys(effect, next, +1, n, &dissolveTimes[1], &referenceTimes[1]);
  return 0;
}

int VantrelColorPlugin::resetStills(OfxImageEffectHandle effect) {
  if (isVegasOrFusion()) return 0;
  VantrelColorData* data = instanceData(effect);
  const qvofx::EffectParams params(hostContext, effect);
  for (int i = 1; i < 4; ++i) {
    // A still counts as set where the host shows it enabled; without enabling, where the record
    // holds a time for it.
    const bool set = hostContext->supportsParamEnabling()
                         ? params.intProperty(kStillTimes[i], kOfxParamPropEnabled, 0) >= 1
                         : data && data->stillTimeSet(i);
    if (!set) continue;
    helper->setParamEnabled(effect, kStillTimes[i], false);
    params.setDouble(kStillTimes[i], 0.0);
    if (data) data->setStillTime(i, kStillTimeUnset);
  }
  if (params.keyCount(kFrameToMatch) > 0) params.deleteAllKeys(kFrameToMatch);
  if (params.intValue(kFrameToMatch) != kMatchEveryFrame) params.setInt(kFrameToMatch, 0);
  return 0;
}
