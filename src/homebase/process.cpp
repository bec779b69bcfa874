#include "homebase/homebase.h"

namespace quillon {

Status launch_home_base(ShellState&) { return Error{"not built yet"}; }
void stop_home_base(ShellState&) {}

}  // namespace quillon
