// Helpers shared by the Linux files of the operating-system layer. Each
// concern keeps the rest of its helpers to itself.
#pragma once

#include "platform/os.h"

namespace quillon::os {

inline int fd_of(const File& file) { return static_cast<int>(file.native()); }

}  // namespace quillon::os
