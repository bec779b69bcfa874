// The size at which the notification area shows an icon.
#pragma once

#include <windows.h>

namespace quillon::desktop::backend {

// The small-icon metric at `dpi` (16 px at 96 DPI, 20 at 120, 24 at 144, 32
// at 192): the size the taskbar on a monitor of that DPI draws tray icons
// at, so that the image is picked from the icon group and never scaled.
// Any thread.
int small_icon_size(UINT dpi);

}  // namespace quillon::desktop::backend
