#include "homebase/homebase.h"

namespace quillon {

bool wait_for_port(std::uint16_t, std::uint64_t) { return false; }
void start_supervision(const desktop::AppHandle&, std::shared_ptr<ShellState>, bool) {}
void restart_home_base(const desktop::AppHandle&, std::shared_ptr<ShellState>, bool) {}
EnvStamp env_stamp(const os::Path&) { return std::nullopt; }

}  // namespace quillon
