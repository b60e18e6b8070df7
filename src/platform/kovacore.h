/*
 * The functions of the platform's libkovacore.so.7 that libkovalog calls:
 * configuration readers, a string hash, Base64 and the error state.
 * On the device the platform's own library provides them; off the device,
 * the stand-in under standins/kovacore does.
 */
#ifndef KOVALOG_PLATFORM_KOVACORE_H
#define KOVALOG_PLATFORM_KOVACORE_H

#ifdef __cplusplus
extern "C" {
#endif

/* A string-to-string hash. Opaque. */
typedef struct KOLIBSzHash KOLIBSzHash;

/*
 * Reads key from the key/value file at path into value (valueSize bytes,
 * NUL-terminated). flags must be 0.
 * Returns above 0 when the value was copied, 0 when the key is missing, and
 * below 0 on an error (errno set).
 */
int KOLIBFileGetKeyValue(const char *path, const char *key, char *value, int valueSize, int flags);

/*
 * Reads the named section of the sectioned file at path into *hash (keys and
 * values as texts). May replace *hash. Returns above 0 when the section was
 * read, 0 or below otherwise, with errno set.
 */
int KOLIBFileGetSection(const char *path, const char *section, KOLIBSzHash **hash);

/* A new empty hash sized for initialSize entries, or null. */
KOLIBSzHash *KOLIBSzHashAlloc(int initialSize);
/* The value stored for key, or null. Valid until the hash changes. */
const char *KOLIBSzHashGetValue(const KOLIBSzHash *hash, const char *key);
/* Frees the hash and its texts; null is ignored. */
void KOLIBSzHashFree(KOLIBSzHash *hash);

/*
 * Encodes length bytes at data as NUL-terminated Base64 into out (outSize
 * bytes). The last two arguments must be 0. Returns non-zero on success;
 * 0 on failure, with the error state set.
 */
int KOLIBBase64SzEncodeFull(const void *data, int length, char *out, int outSize, int reserved1,
                            int reserved2);

/* The last recorded error of the calling thread. */
int KOLIBErrorGetLine(void);
const char *KOLIBErrorGetFile(void);
int KOLIBErrGet(void);
/* Records an error: its code, the source file's name and the line. */
void KOLIBErrSetEx(int code, const char *file, int line);

/* Error codes. */
enum { KOLIB_ERR_BAD_PARAMETER = 0x0D00 };

#ifdef __cplusplus
}
#endif

#endif
