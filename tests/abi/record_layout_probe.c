/* Makes the two public records part of a checked ABI: the library's exported
 * functions reach PermChgRecord only through an untyped payload, so this
 * probe's signature carries both records into the ABI dump. */
#include "kovalog.h"

__attribute__((visibility("default"))) void kovalog_record_layout_probe(PermChgRecord *change,
                                                                        XferLogPlugin *plugin) {
    (void)change;
    (void)plugin;
}
