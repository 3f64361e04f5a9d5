/* Compiles the OpenFX declarations as C, the language hosts include them from. */
#include "ofx.h"

int vantrel_ofx_c_declarations_compile = (int)sizeof(OfxPlugin);
