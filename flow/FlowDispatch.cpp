/*
 * Defines the single global switch that FlowModeG and FlowModeM read at each call.
 */
#include "FlowDispatch.h"

int32_t gOpenCLSwitch = 0;
