/* Internal part of the string hash, for the stand-in's own readers. */
#ifndef KOVA_STANDIN_SZ_HASH_H
#define KOVA_STANDIN_SZ_HASH_H

#include "kovacore.h"

namespace kova {

/* Stores copies of key and value (value replaces an earlier one for the same
 * key). Returns false, with the hash unchanged, when memory runs out. */
bool szHashSet(KOLIBSzHash *hash, const char *key, const char *value);

}  // namespace kova

#endif
