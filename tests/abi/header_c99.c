/* The public header must compile on its own as strict C99. */
#include "kovalog.h"

int kovalog_header_c99_probe(void) {
    return (int)sizeof(PermChgRecord) + (int)sizeof(XferLogPlugin);
}
