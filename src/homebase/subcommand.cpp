#include "homebase/homebase.h"

namespace quillon {

std::optional<std::uint32_t> run_subcommand(ShellState&, std::string_view, const std::vector<std::string>&) {
    return std::nullopt;
}

}  // namespace quillon
