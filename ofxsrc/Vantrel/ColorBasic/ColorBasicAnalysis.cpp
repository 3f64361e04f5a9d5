// INTERIM (not committed): waits for the shared analysis routines.
#include "VantrelColorBasicPlugin.h"
#include "image/core/PLErr.h"
int VantrelColorBasicPlugin::computeStats(OfxImageEffectHandle, double) { return 1; }
int32_t VantrelColorBasicPlugin::applyStoredAnalysis(OfxImageEffectHandle, PLImage*, PLImage*,
                                                     PLImage*, double) { return 5; }
int32_t VantrelColorBasicPlugin::process(OfxImageEffectHandle, double, PLImage*, PLImage*,
                                         PLImage*, int) { return 5; }
void VantrelColorBasicPlugin::processSteps(OfxImageEffectHandle, double, PLImage*, PLImage*,
                                           PLImage*, int) {}
