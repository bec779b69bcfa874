#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "homebase/homebase.h"
#include "platform/utf8.h"

namespace quillon {
namespace {

// The characters with the Unicode White_Space property, UTF-8 encoded.
// clang-format off
constexpr std::string_view white_space[] = {
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85",      // U+0085
    "\xC2\xA0",      // U+00A0
    "\xE1\x9A\x80",  // U+1680
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",  // U+2028
    "\xE2\x80\xA9",  // U+2029
    "\xE2\x80\xAF",  // U+202F
    "\xE2\x81\x9F",  // U+205F
    "\xE3\x80\x80",  // U+3000
};
// clang-format on

// In valid UTF-8 none of these can match the tail of another character, so
// plain byte comparison at either end is exact.
std::size_t white_space_prefix(std::string_view text) {
    for (auto space : white_space) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

std::size_t white_space_suffix(std::string_view text) {
    for (auto space : white_space) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

// Far beyond any token or settings file. A larger one counts as unreadable:
// these files are read whole at every use, some of them under the lock.
constexpr std::size_t token_file_limit = 1024 * 1024;

// The value of the last line that starts with exactly "TOKEN=", if any.
std::optional<std::string_view> last_token_value(std::string_view env) {
    constexpr std::string_view key = "TOKEN=";
    std::optional<std::string_view> value;
    while (!env.empty()) {
        std::size_t end = env.find('\n');
        std::string_view line = env.substr(0, end);
        env = end == std::string_view::npos ? std::string_view{} : env.substr(end + 1);
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (!line.starts_with(key)) continue;

        std::string_view rest = trim_white_space(line.substr(key.size()));
        while (rest.starts_with('"')) rest.remove_prefix(1);
        while (rest.ends_with('"')) rest.remove_suffix(1);
        value = rest;
    }
    return value;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
    while (std::size_t n = white_space_prefix(text)) text.remove_prefix(n);
    while (std::size_t n = white_space_suffix(text)) text.remove_suffix(n);
    return text;
}

Status ensure_env_file(const os::Path& data_dir, std::uint16_t port) {
    os::Path path = data_dir / ".env";
    if (os::last_write_time(path)) return Ok{};
    std::string name = os::computer_name().value_or("This PC");
    os::FileWrite write =
        os::write_file(path, "PORT=" + std::to_string(port) + "\nBIND=127.0.0.1\nNAME=" + name + "\n");
    // A cut-off file would count as present at every later launch and never
    // be mended; without it the next launch writes it whole. Only a file of
    // our own making goes: what stood there before (a link, a file we could
    // not query) is the user's.
    if (!write.status && write.created) {
        std::error_code ignored;
        std::filesystem::remove(path, ignored);
    }
    return write.status;
}

std::string_view token_in_token_file(std::string_view content) {
    return is_valid_utf8(content) ? trim_white_space(content) : std::string_view{};
}

std::string_view token_in_env_file(std::string_view content) {
    if (!is_valid_utf8(content)) return {};
    return trim_white_space(last_token_value(content).value_or(std::string_view{}));
}

std::string read_token(const os::Path& data_dir) {
    auto token_file = os::read_file(data_dir / ".token", token_file_limit);
    std::string_view token = token_file ? token_in_token_file(*token_file) : std::string_view{};
    if (!token.empty()) return std::string(token);
    auto env_file = os::read_file(data_dir / ".env", token_file_limit);
    return env_file ? std::string(token_in_env_file(*env_file)) : std::string();
}

Result<os::File> open_log(const os::Path& data_dir) { return os::open_append(data_dir / "home-base.log"); }

void rotate_log(const os::Path& data_dir) {
    os::Path log = data_dir / "home-base.log";
    std::error_code error;
    auto size = std::filesystem::file_size(log, error);
    if (error || size <= log_rotation_size) return;
    // Windows: the log is opened shared for delete, so a handle still open
    // elsewhere does not stop the rename; the older copy is replaced.
    std::filesystem::rename(log, data_dir / "home-base.log.1", error);
}

}  // namespace quillon
