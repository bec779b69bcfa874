// The operating-system layer against real child processes, files and
// loopback sockets: command-line quoting, environment additions, console
// modes, Unicode paths, and connecting, sending and receiving.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "platform/os.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace os = quillon::os;
using namespace std::chrono_literals;

namespace {

// ---- The test's own platform parts -----------------------------------------

// A TCP listener on 127.0.0.1 at a port the system picks.
class Listener {
public:
    // A constructor cannot use ASSERT_*, which returns from the function, so a failure is recorded
    // with ADD_FAILURE and port() stays 0.
    Listener() {
#ifdef _WIN32
        // Winsock refuses to create a socket before WSAStartup has run in the process.
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
#endif
        native_ = static_cast<std::intptr_t>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // Port 0 lets the system choose a free one, so tests cannot collide on a fixed number;
        // getsockname below tells which it was.
        address.sin_port = 0;
        socklen_t length = sizeof(address);
        // Once listen succeeds, the system completes connections into the backlog by itself. That
        // is why a test can connect first and call accept() afterwards on the same thread.
        if (::bind(raw(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(raw(), 4) != 0 ||
            ::getsockname(raw(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
    }
    // A copy would hold the same handle and close it a second time.
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    ~Listener() { close(); }

    std::uint16_t port() const { return port_; }

    // Blocks until a client has connected, so connect first. The accepted handle is handed over to
    // the returned Socket.
    os::Socket accept() { return os::Socket(static_cast<std::intptr_t>(::accept(raw(), nullptr, nullptr))); }

    // May be called twice: a test closes early to free the port, and the destructor then finds -1
    // and does nothing.
    void close() {
        if (native_ == -1) return;
#ifdef _WIN32
        ::closesocket(raw());
#else
        ::close(raw());
#endif
        native_ = -1;
    }

private:
#ifdef _WIN32
    SOCKET raw() const { return static_cast<SOCKET>(native_); }
#else
    int raw() const { return static_cast<int>(native_); }
#endif
    // Wide enough for a Windows SOCKET as well as a POSIX descriptor; -1 means no socket on both.
    std::intptr_t native_ = -1;
    std::uint16_t port_ = 0;
};

// ---- Helpers ---------------------------------------------------------------

struct ScratchDir {
    // A random name keeps runs apart. Output files are opened for appending, so a folder left by
    // an earlier run would mix its lines into the new ones.
    ScratchDir() {
        std::random_device random;
        path = std::filesystem::temp_directory_path() /
               ("quillon-os-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path);
    }
    // The error_code overload does not throw on a file system error, which in a destructor would
    // end the whole test program.
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    os::Path path;
};

os::Path helper(const std::string& name) {
#ifdef _WIN32
    const std::string suffix = ".exe";
#else
    const std::string suffix;
#endif
    return os::executable_dir().value_or(os::Path()) / os::path_from_utf8(name + suffix);
}

// Two digits make one byte: "6869" gives "hi". An empty text gives an empty string, and a single
// digit left over at the end is ignored.
std::string hex_decode(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return bytes;
}

// Runs a stand-in with its standard output in a file and returns what it
// printed, one hex-decoded entry per line.
std::vector<std::string> run_printing(os::ChildSpec command, const os::Path& out) {
    auto file = os::open_append(out);
    if (!file) {
        ADD_FAILURE() << file.error();
        return {};
    }
    // The spec only points at `file`, which therefore has to stay alive until spawn has used it.
    command.stdout_to = &file.value();
    auto child = os::spawn(command);
    if (!child) {
        ADD_FAILURE() << child.error();
        return {};
    }
    // The output is read only after the child has ended; earlier the file could still be
    // incomplete.
    EXPECT_EQ(os::wait(child.value()), 0u);
    const std::string text = os::read_file(out).value_or("");
    std::vector<std::string> lines;
    std::size_t start = 0;
    // An empty line is kept as an empty entry, which is how empty arguments show up in the result.
    // Text after the last line break is dropped.
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string_view line(text.data() + start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(hex_decode(line));
    }
    return lines;
}

// toupper is undefined for negative values, and the bytes of non-ASCII UTF-8 are negative where
// char is signed, hence the cast.
std::string upper_ascii(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// ---- Processes -------------------------------------------------------------

TEST(OsProcessTest, ArgumentsReachTheChildUnchanged) {
    ScratchDir scratch;
    // Windows passes one command line that the child splits again, so these are the hard cases for
    // quoting. In `with space\` the last backslash must be doubled, or it would escape the closing
    // quote. Empty arguments stand first or last in line to vanish, and the hex output keeps the
    // line break inside an argument apart from the one ending an entry.
    const std::vector<std::string> args = {
        "plain",
        "",
        "two words",
        "tab\there",
        "line\nbreak",
        "say \"hi\"",
        "\"",
        "\\",
        "trailing\\",
        "with space\\",
        "\\\\server\\share dir\\",
        "back\\\\\"quote",
        "a\\\\b c",
        "--flag=some value",
        "ünïcødé ✓ 𝄞",
        "",
    };
    os::ChildSpec command;
    command.program = helper("print_args");
    command.args = args;
    EXPECT_EQ(run_printing(command, scratch.path / "args.txt"), args);
}

TEST(OsProcessTest, EnvironmentAdditionsReplaceVariablesOfTheSameName) {
    ScratchDir scratch;
    // Set in the test's own process, from which the child inherits: KEPT must pass through, SAME
    // must be replaced, and CASE is matched by an addition differing only in case.
    quillon::test::set_env("QUILLON_OS_TEST_KEPT", "kept");
    quillon::test::set_env("QUILLON_OS_TEST_SAME", "parent");
    quillon::test::set_env("QUILLON_OS_TEST_CASE", "parent");
    os::ChildSpec command;
    command.program = helper("print_env");
    command.env = {{"QUILLON_OS_TEST_SAME", "child"},
                   {"quillon_os_test_case", "child"},
                   {"QUILLON_OS_TEST_NEW", "ünï ✓ = x"},
                   {"Quillon_Os_Test_Mixed", "mixed"}};

    // Wine appends variables of its own after the block it is given, so only
    // the order of the test's variables is looked at.
    std::vector<std::string> ours;
    for (const std::string& entry : run_printing(command, scratch.path / "env.txt")) {
        if (upper_ascii(entry).starts_with("QUILLON_OS_TEST_")) ours.push_back(entry);
    }
#ifdef _WIN32
    // Names compare ignoring case, so the addition replaces the old variable,
    // and the block is sorted ignoring case as CreateProcessW expects.
    const std::vector<std::string> expected = {"quillon_os_test_case=child", "QUILLON_OS_TEST_KEPT=kept",
                                               "Quillon_Os_Test_Mixed=mixed", "QUILLON_OS_TEST_NEW=ünï ✓ = x",
                                               "QUILLON_OS_TEST_SAME=child"};
#else
    // Names are case-sensitive here, so both spellings of CASE reach the child and six entries are
    // expected. The order of the block means nothing, so it is sorted by bytes, capitals before
    // small letters.
    std::sort(ours.begin(), ours.end());
    const std::vector<std::string> expected = {"QUILLON_OS_TEST_CASE=parent",   "QUILLON_OS_TEST_KEPT=kept",
                                               "QUILLON_OS_TEST_NEW=ünï ✓ = x", "QUILLON_OS_TEST_SAME=child",
                                               "Quillon_Os_Test_Mixed=mixed",   "quillon_os_test_case=child"};
#endif
    EXPECT_EQ(ours, expected);
}

TEST(OsProcessTest, EveryConsoleModeStartsTheChild) {
    ScratchDir scratch;
    for (os::Console console : {os::Console::none, os::Console::new_console, os::Console::inherit}) {
        os::ChildSpec command;
        command.program = helper("print_args");
        command.args = {"console", std::to_string(static_cast<int>(console))};
        command.stdin_null = true;
        command.console = console;
        // One file for each mode: with a shared one, appending would leave the earlier modes'
        // lines in the result.
        const os::Path out = scratch.path / ("console-" + command.args[1] + ".txt");
        EXPECT_EQ(run_printing(command, out), command.args);
    }
}

TEST(OsProcessTest, MissingProgramFailsWithTheSystemsText) {
    ScratchDir scratch;
    os::ChildSpec command;
    command.program = scratch.path / "no-such-program";
    auto child = os::spawn(command);
    ASSERT_FALSE(child);
    // ERROR_FILE_NOT_FOUND and ENOENT are both 2.
    EXPECT_NE(child.error().find("(os error 2)"), std::string::npos) << child.error();
    // The error must hold the system's description too, not just the code.
    EXPECT_GT(child.error().size(), std::string("(os error 2)").size());
}

TEST(OsProcessTest, ProgramWithoutDirectoryIsFoundOnTheSearchPath) {
    // The log viewer is started by its bare name.
    os::ChildSpec command;
#ifdef _WIN32
    command.program = "cmd.exe";
    command.args = {"/c", "exit 3"};
#else
    command.program = "sh";
    command.args = {"-c", "exit 3"};
#endif
    // Exit code 3 shows that the shell really ran the command and that wait passes its code on; 0
    // would prove less.
    auto child = os::spawn(command);
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(os::wait(child.value()), 3u);
}

// ---- Paths and environment -------------------------------------------------

TEST(OsPathsTest, ExecutableAndDataDirectoriesResolve) {
    auto executable = os::executable_dir();
    ASSERT_TRUE(executable.has_value());
    EXPECT_TRUE(std::filesystem::exists(*executable / helper("print_args").filename()));
    auto data = os::local_data_dir();
    ASSERT_TRUE(data.has_value());
    EXPECT_TRUE(data->is_absolute()) << os::path_to_utf8(*data);
}

TEST(OsEnvironmentTest, VariablesReadAsSetAndInvalidTextCountsAsUnset) {
    quillon::test::set_env("QUILLON_OS_TEST_EMPTY", "");
    quillon::test::set_env("QUILLON_OS_TEST_TEXT", "ünï ✓ 𝄞");
    // An empty variable is set and gives an empty string, while an unset one gives nullopt.
    EXPECT_EQ(os::env_var("QUILLON_OS_TEST_EMPTY"), "");
    EXPECT_EQ(os::env_var("QUILLON_OS_TEST_TEXT"), "ünï ✓ 𝄞");
    EXPECT_EQ(os::env_var("QUILLON_OS_TEST_UNSET"), std::nullopt);
#ifdef _WIN32
    EXPECT_EQ(os::env_var("quillon_os_test_text"), "ünï ✓ 𝄞");
    // Half of a surrogate pair is not valid UTF-16 and has no UTF-8 form.
    const wchar_t lone_surrogate[] = {L'a', static_cast<wchar_t>(0xD800), L'\0'};
    SetEnvironmentVariableW(L"QUILLON_OS_TEST_INVALID", lone_surrogate);
#else
    // The byte FF never occurs in UTF-8.
    setenv("QUILLON_OS_TEST_INVALID", "a\xff", 1);
#endif
    EXPECT_EQ(os::env_var("QUILLON_OS_TEST_INVALID"), std::nullopt);
}

// ---- Files -----------------------------------------------------------------

TEST(OsFilesTest, UnicodePathsWorkForDirectoriesAndFiles) {
    ScratchDir scratch;
    // The characters take two, three and four bytes in UTF-8, and the last one needs a surrogate
    // pair in UTF-16.
    const std::string name = "dätä ✓ 𝄞";
    EXPECT_EQ(os::path_to_utf8(os::path_from_utf8(name)), name);
    const os::Path dir = scratch.path / os::path_from_utf8(name) / "nested";
    ASSERT_TRUE(os::create_dir_all(dir));
    ASSERT_TRUE(os::create_dir_all(dir)) << "an existing directory is fine";

    const os::Path file = dir / os::path_from_utf8("fïle.txt");
    const os::FileWrite first = os::write_file(file, "first content");
    ASSERT_TRUE(first.status);
    EXPECT_TRUE(first.created);
    // The shorter text also shows that nothing of the first content is left behind it.
    const os::FileWrite second = os::write_file(file, "second");
    ASSERT_TRUE(second.status);
    EXPECT_FALSE(second.created) << "the file was there and was truncated";
    EXPECT_EQ(os::read_file(file), "second");
    EXPECT_TRUE(os::last_write_time(file).has_value());
    EXPECT_FALSE(os::last_write_time(dir / "missing").has_value());
    EXPECT_FALSE(os::read_file(dir / "missing").has_value());

    // A file standing where a parent directory should be.
    const quillon::Status blocked = os::create_dir_all(file / "below");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().find("(os error "), std::string::npos) << blocked.error();
}

// ---- Loopback sockets ------------------------------------------------------

TEST(OsSocketTest, ConnectsWhileSomethingListensAndNotAfter) {
    Listener listener;
    const std::uint16_t port = listener.port();
    auto client = os::connect_loopback(port, 2s);
    ASSERT_TRUE(client.has_value());
    os::Socket server = listener.accept();

    ASSERT_TRUE(os::send_all(*client, "ping"));
    EXPECT_EQ(os::receive_once(server, 64), "ping");
    // More than the limit of 64 is sent on purpose. TCP keeps no message borders, so a single
    // receive may return fewer bytes; only the range 1 to 64 is certain.
    ASSERT_TRUE(os::send_all(server, std::string(100, 'r')));
    const std::string reply = os::receive_once(*client, 64);
    EXPECT_FALSE(reply.empty());
    EXPECT_LE(reply.size(), 64u);

    listener.close();
    // Refused at once on Linux; on Windows the time-out is the usual answer.
    EXPECT_FALSE(os::connect_loopback(port, 500ms).has_value());
}

TEST(OsSocketTest, ReceiveGivesNothingAfterItsTimeoutOrAClose) {
    Listener listener;
    auto client = os::connect_loopback(listener.port(), 2s);
    ASSERT_TRUE(client.has_value());
    os::Socket server = listener.accept();

    ASSERT_TRUE(os::set_receive_timeout(*client, 200ms));
    // The server has sent nothing, so this returns only when the 200 ms are over.
    EXPECT_EQ(os::receive_once(*client, 64), "");
    // Assigning an empty Socket lets go of the server's end, so the client now meets the end of
    // the stream. The result is the same empty string as after a time-out, and a caller cannot
    // tell the two apart by it.
    server = os::Socket();
    EXPECT_EQ(os::receive_once(*client, 64), "");
}

}  // namespace
