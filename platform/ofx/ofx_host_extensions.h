#pragma once
// Names that particular hosts add to the standard: a property and a suite the plug-ins read
// where those hosts offer them. Their layout is the host's; only the names are used here.
#define kOfxImageEffectPropResolvePage "OfxImageEffectPropResolvePage"
#define kOfxVegasStereoscopicImageEffectSuite "OfxVegasStereoscopicImageEffectSuite"
// An integer property of push buttons: 1 asks the host to send the button's instance-changed
// action on its main thread.
#define kFilmlightParamPropMainThreadAction "uk.ltd.filmlight:OfxParamPropMainThreadAction"
