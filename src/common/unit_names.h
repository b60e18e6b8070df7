#ifndef KOVALOG_COMMON_UNIT_NAMES_H
#define KOVALOG_COMMON_UNIT_NAMES_H

// The name each unit's diagnostics print (and the SMB unit's error records
// carry), one constant in each unit's namespace.
namespace kovalog {

namespace xfer {
inline constexpr char kUnitName[] = "fileoperationlogxfer";
}

namespace ftp {
inline constexpr char kUnitName[] = "ftpxfer";
}

namespace smb {
inline constexpr char kUnitName[] = "smbxfer";
}

}  // namespace kovalog

#endif
