#ifndef KOVALOG_SMBXFER_UNIT_NAME_H
#define KOVALOG_SMBXFER_UNIT_NAME_H

namespace kovalog::smb {

// The unit name that this unit's diagnostics and error records carry.
inline constexpr char kUnitName[] = "smbxfer";

}  // namespace kovalog::smb

#endif
