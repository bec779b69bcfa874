#include "homebase/homebase.h"

namespace quillon {

Status ensure_env_file(const os::Path&, std::uint16_t) { return Error{"not built yet"}; }
std::string read_token(const os::Path&) { return {}; }
Result<os::File> open_log(const os::Path&) { return Error{"not built yet"}; }
std::string_view trim_white_space(std::string_view text) { return text; }

}  // namespace quillon
