#include "window/main_window.h"

namespace quillon {

std::string home_base_url(ShellState&) { return {}; }
void open_main_window(const desktop::AppHandle&, ShellState&) {}
void refresh_main_window(const desktop::AppHandle&, ShellState&, bool) {}
void close_hook(const desktop::AppHandle&, desktop::WindowEvent&) {}

}  // namespace quillon
