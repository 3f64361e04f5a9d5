// The analysis behind Store Analysis. The measuring itself comes with the matching render;
// until then Store Analysis tells the user that no analysis can be stored and stores none.
#include "VantrelColorPlugin.h"

int VantrelColorPlugin::computeStats(OfxImageEffectHandle effect, double) {
  errorHandler->postErrorMessage(effect, kOfxStatErrUnsupported, "VantrelColorOFX::computeStats()",
                                 "This build cannot analyse images yet.");
  return 1;
}
