#pragma once
// Every declaration of the OpenFX C API that the project uses.
#include "ofx_core.h"
#include "ofx_host_extensions.h"
#include "ofx_image_effect.h"
#include "ofx_interact.h"
#include "ofx_memory.h"
#include "ofx_message.h"
#include "ofx_multithread.h"
#include "ofx_opengl_render.h"
#include "ofx_param.h"
#include "ofx_progress.h"
#include "ofx_property.h"
