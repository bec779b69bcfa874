#include "homebase/homebase.h"

namespace quillon {

bool port_in_use(std::uint16_t) { return false; }
bool choose_port(ShellState&) { return true; }

}  // namespace quillon
