#ifndef KOVALOG_FTPXFER_UNIT_NAME_H
#define KOVALOG_FTPXFER_UNIT_NAME_H

namespace kovalog::ftp {

// The unit name that this unit's diagnostics print.
inline constexpr char kUnitName[] = "ftpxfer";

}  // namespace kovalog::ftp

#endif
