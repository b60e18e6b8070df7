/* Marks the functions the stand-ins export; everything else stays hidden
 * (-fvisibility=hidden, and each library's version script). */
#ifndef KOVA_STANDIN_EXPORT_H
#define KOVA_STANDIN_EXPORT_H

#define KOVA_EXPORT extern "C" __attribute__((visibility("default")))

#endif
