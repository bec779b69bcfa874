// Placeholder recording backend; replaced by the full fake.
#include "platform/desktop_backend.h"

namespace quillon::desktop {
struct Icon {};
}

namespace quillon::desktop::backend {

struct Native {};
struct NativeWindow {};

Result<std::shared_ptr<Native>> start(const app::Description&) { return std::make_shared<Native>(); }
int run_loop(Native&, const std::function<void()>& ready) {
    ready();
    return 0;
}
void quit(Native&, int) {}
void post(Native&, std::function<void()> work) { work(); }
bool on_ui_thread(const Native&) { return true; }
Result<NativeWindow*> create_window(Native&, const WindowSpec&, CloseRequest) { return Error{"fake"}; }
void show(NativeWindow&) {}
void focus(NativeWindow&) {}
void hide(NativeWindow&) {}
void navigate(NativeWindow&, const std::string&) {}
void run_script(NativeWindow&, const std::string&) {}
std::shared_ptr<const Icon> default_window_icon(Native&) { return nullptr; }
Status add_tray_icon(Native&, const TraySpec&, std::function<void(const std::string&)>) { return Ok{}; }

}  // namespace quillon::desktop::backend
