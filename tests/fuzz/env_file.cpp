// The .env writer and the token reader on real files in a scratch
// directory: a first-run .env written for any computer name and port, an
// existing .env left as it is, and read_token over whatever is on disk.
//
// Input: the computer name, "\|", .token's bytes, "\|", .env's bytes, then
// a byte of flags (1: .env exists, 2: .token exists) and the port (two
// bytes, the last one high).
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "fuzz_check.h"
#include "homebase/homebase.h"
#include "platform/utf8.h"

namespace {

namespace fs = std::filesystem;

fs::path scratch;

void remove_scratch() {
    std::error_code ignored;
    fs::remove_all(scratch, ignored);
}

void write(const fs::path& path, const std::string& bytes) {
    FUZZ_CHECK(quillon::os::write_file(path, bytes).status.ok());
}

std::string read(const fs::path& path) {
    auto bytes = quillon::os::read_file(path);
    FUZZ_CHECK(bytes.has_value());
    return *bytes;
}

// One input in 128, picked by a hash that mutations cannot steer towards, has
// both files' texts repeated past the 64 KiB that one read takes. Such a run
// is slow and its loop counts look new to libFuzzer, so it is never kept.
bool stretches(const std::uint8_t* data, std::size_t size) {
    return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(data), size)) % 128 == 0;
}

std::string stretched(const std::string& text) {
    if (text.empty()) return text;
    std::string out;
    while (out.size() < (160u << 10)) out += text;
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    char name[] = "/tmp/quillon-fuzz-env-XXXXXX";
    FUZZ_CHECK(mkdtemp(name) != nullptr);
    scratch = name;
    std::atexit(remove_scratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    auto port = input.ConsumeIntegral<std::uint16_t>();
    auto flags = input.ConsumeIntegral<std::uint8_t>();
    std::string name = input.ConsumeRandomLengthString();
    std::string token_file = input.ConsumeRandomLengthString();
    std::string env_file = input.ConsumeRemainingBytesAsString();
    bool stretch = stretches(data, size);
    if (stretch) {
        token_file = stretched(token_file);
        env_file = stretched(env_file);
    }

    const fs::path env_path = scratch / ".env";
    const fs::path token_path = scratch / ".token";
    std::error_code ignored;
    fs::remove(env_path, ignored);
    fs::remove(token_path, ignored);
    if (flags & 2) write(token_path, token_file);

    if (flags & 1) {
        write(env_path, env_file);
        FUZZ_CHECK(quillon::ensure_env_file(scratch, port).ok());
        FUZZ_CHECK(read(env_path) == env_file);
    } else {
        name = name.substr(0, name.find('\0'));  // an environment value ends at NUL
        setenv("COMPUTERNAME", name.c_str(), 1);
        FUZZ_CHECK(quillon::ensure_env_file(scratch, port).ok());
        // A COMPUTERNAME that is not UTF-8 counts as unset.
        std::string shown = quillon::is_valid_utf8(name) ? name : "This PC";
        env_file = read(env_path);
        FUZZ_CHECK(env_file == "PORT=" + std::to_string(port) + "\nBIND=127.0.0.1\nNAME=" + shown + "\n");
        struct stat info {};
        FUZZ_CHECK(stat(env_path.c_str(), &info) == 0 && (info.st_mode & 0777) == 0600);
    }

    std::string_view token = (flags & 2) ? quillon::token_in_token_file(token_file) : std::string_view{};
    if (token.empty()) token = quillon::token_in_env_file(env_file);
    FUZZ_CHECK(quillon::read_token(scratch) == token);
    return stretch ? -1 : 0;
}
