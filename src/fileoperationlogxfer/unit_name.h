#ifndef KOVALOG_FILEOPERATIONLOGXFER_UNIT_NAME_H
#define KOVALOG_FILEOPERATIONLOGXFER_UNIT_NAME_H

namespace kovalog::xfer {

// The unit name that this unit's diagnostics print.
inline constexpr char kUnitName[] = "fileoperationlogxfer";

}  // namespace kovalog::xfer

#endif
