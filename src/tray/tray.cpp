#include "tray/tray.h"

namespace quillon {

Status build_tray(const desktop::AppHandle&, std::shared_ptr<ShellState>) { return Ok{}; }
void dispatch_menu_action(const desktop::AppHandle&, const std::shared_ptr<ShellState>&, std::string_view) {}

}  // namespace quillon
