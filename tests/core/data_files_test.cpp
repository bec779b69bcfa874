#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include "core/test_support.h"
#include "homebase/homebase.h"
#include "platform/os.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace quillon {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::ScopedEnv;
using test::TempDir;
using test::write_text;

void write_native(const os::File& file, const std::string& bytes) {
#ifdef _WIN32
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(reinterpret_cast<HANDLE>(file.native()), bytes.data(), static_cast<DWORD>(bytes.size()),
                          &written, nullptr));
#else
    ASSERT_EQ(::write(static_cast<int>(file.native()), bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
#endif
}

// Every White_Space character, in code point order.
const std::string all_white_space =
    "\t\n\v\f\r \xC2\x85\xC2\xA0\xE1\x9A\x80"
    "\xE2\x80\x80\xE2\x80\x81\xE2\x80\x82\xE2\x80\x83\xE2\x80\x84\xE2\x80\x85"
    "\xE2\x80\x86\xE2\x80\x87\xE2\x80\x88\xE2\x80\x89\xE2\x80\x8A"
    "\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\x9F\xE3\x80\x80";

struct TokenCase {
    const char* what;
    std::optional<std::string> token;  // .token content; nullopt: no file
    std::optional<std::string> env;    // .env content; nullopt: no file
    std::string expected;
};

TEST(ReadToken, FindsTheTokenInTokenFileElseLastTokenLineOfEnv) {
    const TokenCase cases[] = {
        {"nothing anywhere", std::nullopt, std::nullopt, ""},
        {"plain token", "abc", std::nullopt, "abc"},
        {"CR LF after the token", "abc\r\n", std::nullopt, "abc"},
        {"byte-order mark is part of the token",
         "\xEF\xBB\xBF"
         "abc\n",
         std::nullopt,
         "\xEF\xBB\xBF"
         "abc"},
        {"every White_Space at both ends", all_white_space + "a b" + all_white_space, std::nullopt, "a b"},
        {"format characters are not White_Space",
         "\xE2\x80\x8B"
         "abc\xE1\xA0\x8E",
         std::nullopt,
         "\xE2\x80\x8B"
         "abc\xE1\xA0\x8E"},
        {"token file wins, env not needed", "tok", "TOKEN=other\n", "tok"},
        {"empty token file", "", "TOKEN=fromenv\n", "fromenv"},
        {"blank-only token file", " \t\r\n\xE3\x80\x80", "TOKEN=fromenv\n", "fromenv"},
        {"invalid byte in token file", "tok\xFF", "TOKEN=fromenv\n", "fromenv"},
        {"overlong form in token file", "\xC0\xAF", "TOKEN=fromenv\n", "fromenv"},
        {"surrogate in token file", "\xED\xA0\x80", "TOKEN=fromenv\n", "fromenv"},
        {"beyond U+10FFFF in token file", "\xF4\x90\x80\x80", "TOKEN=fromenv\n", "fromenv"},
        {"truncated sequence in token file", "tok\xE2\x82", "TOKEN=fromenv\n", "fromenv"},
        {"blank token file, no env", "  \n", std::nullopt, ""},
        {"env without TOKEN line", std::nullopt, "PORT=8788\nBIND=127.0.0.1\n", ""},
        {"blanks and double quotes around the value", std::nullopt, "TOKEN=  \"abc\"  \n", "abc"},
        {"all leading then all trailing quotes", std::nullopt, "TOKEN=\"\"a\"b\"\"\n", "a\"b"},
        {"blanks inside the quotes", std::nullopt, "TOKEN=\" abc \"\n", "abc"},
        {"single quotes are kept", std::nullopt, "TOKEN='abc'\n", "'abc'"},
        {"lower-case key, leading blank, blank before =", std::nullopt, "token=a\n TOKEN=b\nTOKEN =c\n\tTOKEN=d\n", ""},
        {"later TOKEN line wins", std::nullopt, "TOKEN=first\nNAME=x\nTOKEN=second\n", "second"},
        {"later empty TOKEN line wins", std::nullopt, "TOKEN=first\nTOKEN=\n", ""},
        {"later quotes-only TOKEN line wins", std::nullopt, "TOKEN=first\nTOKEN=\"\"\n", ""},
        {"CR LF line ends", std::nullopt, "TOKEN=abc\r\nNAME=x\r\n", "abc"},
        {"last line without LF", std::nullopt, "NAME=x\nTOKEN=tail", "tail"},
        {"CR not before LF stays inside", std::nullopt, "TOKEN=a\rb\n", "a\rb"},
        {"value keeps its own equals signs", std::nullopt, "TOKEN=a=b==\n", "a=b=="},
        {"invalid UTF-8 anywhere in env", "", "TOKEN=abc\n\xFF\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        if (c.token) write_text(dir.path() / ".token", *c.token);
        if (c.env) write_text(dir.path() / ".env", *c.env);
        EXPECT_EQ(read_token(dir.path()), c.expected);
    }
}

// read_token on a thread of its own, so that a read that never ends fails
// the test instead of hanging it (the thread is left to the process's end).
std::optional<std::string> read_token_within(const fs::path& dir, std::chrono::seconds limit) {
    auto result = std::make_shared<std::promise<std::string>>();
    auto token = result->get_future();
    std::thread([dir, result] { result->set_value(read_token(dir)); }).detach();
    if (token.wait_for(limit) != std::future_status::ready) return std::nullopt;
    return token.get();
}

TEST(ReadToken, FilesThatCannotHoldATokenCountAsUnreadable) {
    struct Case {
        const char* what;
        const char* file;  // made unreadable; the other one holds TOKEN=fromenv or "fromfile"
        std::function<void(const fs::path&)> make;
        std::string expected;
    };
    const std::string beyond_limit(1024 * 1024 + 1, 'a');
    const Case cases[] = {
        {".token a directory", ".token", [](const fs::path& p) { fs::create_directory(p); }, "fromenv"},
        {".env a directory", ".env", [](const fs::path& p) { fs::create_directory(p); }, ""},
        {".token larger than 1 MiB", ".token", [&](const fs::path& p) { write_text(p, beyond_limit); }, "fromenv"},
        {".env larger than 1 MiB", ".env", [&](const fs::path& p) { write_text(p, beyond_limit + "\nTOKEN=late\n"); },
         ""},
#ifndef _WIN32
        // A pipe with no writer would block the open, and the lock with it.
        {".token a FIFO", ".token", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "fromenv"},
        {".env a FIFO", ".env", [](const fs::path& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, ""},
        {".token a link to itself", ".token", [](const fs::path& p) { fs::create_symlink(".token", p); }, "fromenv"},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        c.make(dir.path() / c.file);
        if (std::string_view(c.file) == ".token")
            write_text(dir.path() / ".env", "TOKEN=fromenv\n");
        else
            write_text(dir.path() / ".token", "");
        EXPECT_EQ(read_token_within(dir.path(), std::chrono::seconds(20)), c.expected);
    }
    // Up to the limit a file is read whole.
    TempDir dir;
    write_text(dir.path() / ".token", std::string(1024 * 1024 - 1, 'b') + "\n");
    EXPECT_EQ(read_token(dir.path()), std::string(1024 * 1024 - 1, 'b'));
}

TEST(EnsureEnvFile, FirstRunWritesPortBindAndComputerName) {
    TempDir dir;
    ScopedEnv name("COMPUTERNAME", "DESK-7");
    ASSERT_TRUE(ensure_env_file(dir.path(), 8788));
    std::string content = read_text(dir.path() / ".env");
    EXPECT_EQ(content, "PORT=8788\nBIND=127.0.0.1\nNAME=DESK-7\n");
    EXPECT_EQ(content.size(), 37u);
#ifndef _WIN32
    // The home base may keep its token in this file.
    EXPECT_EQ(fs::status(dir.path() / ".env").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST(EnsureEnvFile, EmptyComputerNameGivesAnEmptyName) {
    TempDir dir;
    ScopedEnv name("COMPUTERNAME", "");
    ASSERT_TRUE(ensure_env_file(dir.path(), 8795));
    EXPECT_EQ(read_text(dir.path() / ".env"), "PORT=8795\nBIND=127.0.0.1\nNAME=\n");
}

TEST(EnsureEnvFile, UnsetComputerNameFallsBack) {
    TempDir dir;
    ScopedEnv name("COMPUTERNAME", std::nullopt);
    ASSERT_TRUE(ensure_env_file(dir.path(), 8788));
#ifdef _WIN32
    std::string expected_name = "This PC";
#else
    // Linux sets no COMPUTERNAME of its own: the host name stands in.
    char host[256] = {};
    std::string expected_name = gethostname(host, sizeof host - 1) == 0 && host[0] ? host : "This PC";
#endif
    EXPECT_EQ(read_text(dir.path() / ".env"), "PORT=8788\nBIND=127.0.0.1\nNAME=" + expected_name + "\n");
}

TEST(EnsureEnvFile, ComputerNameThatIsNotUnicodeGivesThisPC) {
    TempDir dir;
    ScopedEnv restore("COMPUTERNAME", std::nullopt);
#ifdef _WIN32
    const wchar_t lone_surrogate[] = {L'P', L'C', static_cast<wchar_t>(0xD800), L'\0'};
    SetEnvironmentVariableW(L"COMPUTERNAME", lone_surrogate);
#else
    setenv("COMPUTERNAME", "PC\xFF", 1);
#endif
    ASSERT_TRUE(ensure_env_file(dir.path(), 8788));
    EXPECT_EQ(read_text(dir.path() / ".env"), "PORT=8788\nBIND=127.0.0.1\nNAME=This PC\n");
}

TEST(EnsureEnvFile, ExistingFileIsLeftAloneWhateverItHolds) {
    TempDir dir;
    ScopedEnv name("COMPUTERNAME", "DESK-7");
    for (const std::string content : {"", "garbage without line end", "PORT=1\n"}) {
        write_text(dir.path() / ".env", content);
        ASSERT_TRUE(ensure_env_file(dir.path(), 8788));
        EXPECT_EQ(read_text(dir.path() / ".env"), content);
    }
}

TEST(EnsureEnvFile, UnwritableDirectoryGivesTheSystemError) {
    TempDir dir;
    auto written = ensure_env_file(dir.path() / "missing", 8788);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
    EXPECT_FALSE(fs::exists(dir.path() / "missing"));
}

#ifndef _WIN32
TEST(EnsureEnvFile, AWriteCutShortLeavesNoPartialFileBehind) {
    TempDir dir;
    ScopedEnv name("COMPUTERNAME", "DESK-7");
    // A file-size limit of 10 bytes makes the write fail part-way, as a full
    // disk would.
    pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit limit{10, 10};
        setrlimit(RLIMIT_FSIZE, &limit);
        _exit(ensure_env_file(dir.path(), 8788) ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 3);
    EXPECT_FALSE(fs::exists(dir.path() / ".env"));

    ASSERT_TRUE(ensure_env_file(dir.path(), 8788));
    EXPECT_EQ(read_text(dir.path() / ".env"), "PORT=8788\nBIND=127.0.0.1\nNAME=DESK-7\n");
}

TEST(EnsureEnvFile, AFailureRemovesNothingThatWasThereBefore) {
    TempDir dir;
    // A link to itself: its metadata cannot be read, nor can it be opened
    // for writing; it is the user's, not a file this call made.
    fs::create_symlink(".env", dir.path() / ".env");
    auto written = ensure_env_file(dir.path(), 8788);
    ASSERT_FALSE(written);
    EXPECT_NE(written.error().find("(os error "), std::string::npos) << written.error();
    EXPECT_TRUE(fs::is_symlink(dir.path() / ".env"));
}
#endif

TEST(OpenLog, CreatesThenAppendsAndNeverTruncates) {
    TempDir dir;
    fs::path log = dir.path() / "home-base.log";
    {
        auto created = open_log(dir.path());
        ASSERT_TRUE(created) << created.error();
        EXPECT_TRUE(fs::exists(log));
    }
    write_text(log, "earlier\n");

    auto first = open_log(dir.path());
    auto second = open_log(dir.path());
    ASSERT_TRUE(first && second);
    EXPECT_EQ(read_text(log), "earlier\n");
    // Each write lands at the end as it is now, whoever wrote last.
    write_native(first.value(), "a");
    write_native(second.value(), "b");
    write_native(first.value(), "c\n");
    EXPECT_EQ(read_text(log), "earlier\nabc\n");
}

TEST(OpenLog, DirectoryInTheWayGivesTheSystemError) {
    TempDir dir;
    fs::create_directory(dir.path() / "home-base.log");
    auto log = open_log(dir.path());
    ASSERT_FALSE(log);
    EXPECT_NE(log.error().find("(os error "), std::string::npos) << log.error();
}

}  // namespace
}  // namespace quillon
