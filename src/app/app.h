// The application's static description: identity and what pages may do.
#pragma once

#include <string_view>

namespace quillon::app {

struct Description {
    std::string_view product_name;
    std::string_view version;
    // Names the data directory inside the per-user local application-data
    // folder.
    std::string_view identifier;
    // Pages shown in the shell's windows get no bridge into the shell: the
    // home base's interface is remote content and runs as an ordinary web
    // page. Backends register no script message handlers, host objects or
    // custom schemes.
};

inline constexpr Description description{
    "Quillon",
    "0.1.0",
    "app.quillon.shell",
};

}  // namespace quillon::app
