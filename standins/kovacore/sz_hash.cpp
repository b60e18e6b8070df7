/*
 * The string hash: open addressing with linear probing over a power-of-two
 * table, FNV-1a, grown to twice its size at 3/4 load (no fixed cap).
 * Each entry owns one allocation holding "key\0value\0", so a lookup touches
 * the table and one block. There is no removal, so no tombstones.
 * Results: Alloc gives null when memory runs out (or the size asked cannot be
 * represented); GetValue gives null for a null hash or key; Free(null) does
 * nothing.
 */
#include "kovacore/sz_hash.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "standin_export.h"

struct KOLIBSzHash {
    struct Slot {
        uint32_t hash;
        char *text;  // "key\0value\0", null when the slot is free
    };
    Slot *slots;
    size_t capacity;  // a power of two
    size_t count;
};

namespace {

using Slot = KOLIBSzHash::Slot;

constexpr size_t kMinCapacity = 8;

uint32_t fnv1a(const char *text) {
    uint32_t hash = 2166136261u;
    for (; *text; ++text)
        hash = (hash ^ static_cast<unsigned char>(*text)) * 16777619u;
    return hash;
}

// 64-bit so that an initialSize near INT_MAX cannot wrap on i386.
bool overloaded(uint64_t count, uint64_t capacity) { return count * 4 > capacity * 3; }

// The slot holding key, or the free slot where it belongs.
Slot *find(const KOLIBSzHash *hash, const char *key, uint32_t keyHash) {
    const size_t mask = hash->capacity - 1;
    for (size_t i = keyHash & mask;; i = (i + 1) & mask) {
        Slot *slot = &hash->slots[i];
        if (!slot->text || (slot->hash == keyHash && strcmp(slot->text, key) == 0))
            return slot;
    }
}

bool grow(KOLIBSzHash *hash) {
    const size_t capacity = hash->capacity * 2;
    if (capacity > SIZE_MAX / sizeof(Slot))
        return false;
    auto *slots = static_cast<Slot *>(calloc(capacity, sizeof(Slot)));
    if (!slots)
        return false;
    const size_t mask = capacity - 1;
    for (size_t i = 0; i < hash->capacity; ++i) {
        const Slot &old = hash->slots[i];
        if (!old.text)
            continue;
        size_t j = old.hash & mask;
        while (slots[j].text)
            j = (j + 1) & mask;
        slots[j] = old;
    }
    free(hash->slots);
    hash->slots = slots;
    hash->capacity = capacity;
    return true;
}

}  // namespace

namespace kova {

bool szHashSet(KOLIBSzHash *hash, const char *key, const char *value) {
    const size_t keySize = strlen(key) + 1;
    const size_t valueSize = strlen(value) + 1;
    auto *text = static_cast<char *>(malloc(keySize + valueSize));
    if (!text)
        return false;
    memcpy(text, key, keySize);
    memcpy(text + keySize, value, valueSize);

    const uint32_t keyHash = fnv1a(key);
    Slot *slot = find(hash, key, keyHash);
    if (slot->text) {
        free(slot->text);
        slot->text = text;
        return true;
    }
    if (overloaded(hash->count + 1, hash->capacity)) {
        if (!grow(hash)) {
            free(text);
            return false;
        }
        slot = find(hash, key, keyHash);
    }
    slot->hash = keyHash;
    slot->text = text;
    ++hash->count;
    return true;
}

}  // namespace kova

KOVA_EXPORT KOLIBSzHash *KOLIBSzHashAlloc(int initialSize) {
    size_t capacity = kMinCapacity;
    const size_t wanted = initialSize > 0 ? static_cast<size_t>(initialSize) : 0;
    while (overloaded(wanted, capacity)) {
        if (capacity > SIZE_MAX / sizeof(Slot) / 2)
            return nullptr;
        capacity *= 2;
    }
    auto *hash = static_cast<KOLIBSzHash *>(malloc(sizeof(KOLIBSzHash)));
    if (!hash)
        return nullptr;
    hash->slots = static_cast<Slot *>(calloc(capacity, sizeof(Slot)));
    if (!hash->slots) {
        free(hash);
        return nullptr;
    }
    hash->capacity = capacity;
    hash->count = 0;
    return hash;
}

KOVA_EXPORT const char *KOLIBSzHashGetValue(const KOLIBSzHash *hash, const char *key) {
    if (!hash || !key)
        return nullptr;
    const Slot *slot = find(hash, key, fnv1a(key));
    return slot->text ? slot->text + strlen(slot->text) + 1 : nullptr;
}

KOVA_EXPORT void KOLIBSzHashFree(KOLIBSzHash *hash) {
    if (!hash)
        return;
    for (size_t i = 0; i < hash->capacity; ++i)
        free(hash->slots[i].text);
    free(hash->slots);
    free(hash);
}
