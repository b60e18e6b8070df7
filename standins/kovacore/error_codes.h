/* Error codes the stand-in records beside the platform's own
 * KOLIB_ERR_BAD_PARAMETER (kovacore.h). */
#ifndef KOVA_STANDIN_ERROR_CODES_H
#define KOVA_STANDIN_ERROR_CODES_H

#include "kovacore.h"

enum { KOLIB_ERR_OUT_OF_SPACE = 0x0D01 };

#endif
