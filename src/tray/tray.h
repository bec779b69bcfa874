// The notification-area icon, its menu, and what each menu entry does.
#pragma once

#include <memory>
#include <string_view>

#include "homebase/shell_state.h"
#include "platform/desktop.h"
#include "platform/result.h"

namespace quillon {

// Adds the tray icon with its six-entry menu. UI thread (the setup callback).
// Ends the process with "icon" when the application has no default icon.
Status build_tray(const desktop::AppHandle& app, std::shared_ptr<ShellState> state);

// Carries out the menu entry with this id ("open", "pair", "takeover",
// "restart", "log", "quit"); any other id is ignored. UI thread.
void dispatch_menu_action(const desktop::AppHandle& app, const std::shared_ptr<ShellState>& state, std::string_view id);

}  // namespace quillon
