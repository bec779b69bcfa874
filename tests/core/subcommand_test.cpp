// One-shot tool runs with the stand-in node (tests/helpers/fake_node.cpp),
// which reports its arguments, directory and environment and exits with the
// number written in its script.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/test_support.h"
#include "fake/fake_desktop.h"
#include "homebase/homebase.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quillon::test::read_text;
using quillon::test::set_env;
using quillon::test::TempDir;
using quillon::test::write_text;

const std::vector<std::string> pair_args{"--setup", "--wait"};

struct ToolReport {
    std::vector<std::string> args;
    std::map<std::string, std::string> values;
};

ToolReport read_report(const fs::path& data_dir) {
    ToolReport report;
    std::string text = read_text(data_dir / "tool-report.txt");
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        std::string line = text.substr(start, end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        std::size_t equals = line.find('=');
        if (equals == std::string::npos) continue;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "arg")
            report.args.push_back(value);
        else
            report.values[key] = value;
    }
    return report;
}

// The tool's report shows it ran as `node bin/relay-pair --setup --wait` in
// the homebase directory with TARNWICK_DATA added.
void expect_ran_as_relay_pair(quillon::ShellState& state) {
    ToolReport report = read_report(state.data_dir);
    std::string tool = (fs::path("bin") / "relay-pair").string();
    EXPECT_EQ(report.args, (std::vector<std::string>{tool, "--setup", "--wait"}));
    std::error_code error;
    EXPECT_TRUE(fs::equivalent(report.values["cwd"], state.homebase_dir, error)) << report.values["cwd"];
    EXPECT_EQ(report.values["TARNWICK_DATA"], state.data_dir.string());
}

// Everything a run needs: the stand-in node, a homebase directory with
// bin/relay-pair exiting with `code`, no display and no terminal emulator to
// be found (PATH is an empty directory, TERMINAL unset), so the tool runs on
// the test's own standard streams, and the recording desktop for notices.
class Subcommand : public ::testing::Test {
protected:
    void SetUp() override {
        state_ = quillon::test::make_state(dir_.path());
        fs::create_directories(state_->data_dir);
        fs::create_directories(dir_.path() / "empty");
        set_env("PATH", (dir_.path() / "empty").string().c_str());
        set_env("TERMINAL", nullptr);
        set_env("DISPLAY", nullptr);
        set_env("WAYLAND_DISPLAY", nullptr);
        set_env("PORT", nullptr);
        desktop_.start();
    }

    void tool_exits_with(int code) { write_text(state_->homebase_dir / "bin" / "relay-pair", std::to_string(code)); }

    std::optional<std::uint32_t> run_pair() {
        return quillon::run_subcommand(desktop_.app(), *state_, "relay-pair", pair_args);
    }

    TempDir dir_;
    // The terminal cases point it into dir_.
    quillon::test::ScopedEnv temp_dir_{"TMPDIR", quillon::os::env_var("TMPDIR")};
    std::shared_ptr<quillon::ShellState> state_;
    quillon::fake::Desktop desktop_;
};

TEST_F(Subcommand, PassesTheToolsExitCodeThrough) {
    for (int code : {0, 3}) {
        SCOPED_TRACE(code);
        tool_exits_with(code);
        EXPECT_EQ(run_pair(), std::optional<std::uint32_t>(static_cast<std::uint32_t>(code)));
        expect_ran_as_relay_pair(*state_);
    }
}

TEST_F(Subcommand, AddsOnlyTarnwickDataToTheShellsEnvironment) {
    tool_exits_with(0);
    ASSERT_EQ(run_pair(), std::optional<std::uint32_t>(0));
    EXPECT_EQ(read_report(state_->data_dir).values["PORT"], "<unset>");

    set_env("PORT", "1234");
    ASSERT_EQ(run_pair(), std::optional<std::uint32_t>(0));
    EXPECT_EQ(read_report(state_->data_dir).values["PORT"], "1234");
}

TEST_F(Subcommand, MissingNodeGivesNothing) {
    auto state = quillon::test::make_state(dir_.path(), dir_.path() / "no-such-node");
    tool_exits_with(0);
    EXPECT_EQ(quillon::run_subcommand(desktop_.app(), *state, "relay-pair", pair_args), std::nullopt);
    EXPECT_EQ(desktop_.calls(), std::vector<std::string>{});
}

#ifndef _WIN32

// Stand-in terminal emulators: shell scripts on PATH that note their name in
// <their folder>/ran and then behave as the case says.
std::string terminal_script(const std::string& name, const std::string& body) {
    return "#!/bin/sh\necho " + name + " >> \"${0%/*}/ran\"\n" + body;
}

// Checks the options it must be given, runs the command after them, and then
// exits with a status of its own, which must not be mistaken for the tool's.
std::string runs_after(const std::vector<std::string>& options) {
    std::string body;
    for (const std::string& option : options) body += "[ \"$1\" = " + option + " ] || exit 99; shift\n";
    return body + "\"$@\"\nexit 42\n";
}

// Returns at once and runs the command later, as a terminal that hands the
// window over to a server does.
const std::string forks_away = "shift\n( /bin/sleep 2; \"$@\" ) >/dev/null 2>&1 &\nexit 0\n";
// Fails before it runs anything, as a terminal that finds no GL does.
const std::string refuses = "exit 99\n";
// Cannot be started at all: its interpreter does not exist.
const std::string unstartable = "#!/nonexistent/interpreter\n";

struct TerminalCase {
    const char* name;
    std::map<std::string, std::string> scripts;  // file name -> body
    std::map<std::string, std::string> links;    // link name -> target
    const char* terminal_variable;               // TERMINAL, nullptr: unset
    const char* display;                         // DISPLAY, nullptr: unset
    const char* wayland_display;                 // WAYLAND_DISPLAY, nullptr: unset
    std::optional<std::uint32_t> status;
    std::string ran;  // the stand-ins that were started, in order
};

// Puts the case's stand-ins in a folder of their own, alone on PATH, with a
// temporary folder of their own for the shell's private status folder.
struct TerminalSetup {
    fs::path terminals;
    fs::path temp;
};

TerminalSetup set_up_terminals(const fs::path& dir, int index, const TerminalCase& c) {
    TerminalSetup setup{dir / ("terminals-" + std::to_string(index)), dir / ("tmp-" + std::to_string(index))};
    fs::create_directories(setup.terminals);
    fs::create_directories(setup.temp);
    for (const auto& [name, body] : c.scripts) {
        write_text(setup.terminals / name, body == unstartable ? body : terminal_script(name, body));
        fs::permissions(setup.terminals / name, fs::perms::owner_all);
    }
    for (const auto& [name, target] : c.links) fs::create_symlink(target, setup.terminals / name);
    set_env("PATH", setup.terminals.string().c_str());
    set_env("TERMINAL", c.terminal_variable);
    set_env("DISPLAY", c.display);
    set_env("WAYLAND_DISPLAY", c.wayland_display);
    set_env("TMPDIR", setup.temp.string().c_str());
    return setup;
}

TEST_F(Subcommand, LinuxRunsTheToolInATerminalAndTakesTheToolsOwnStatus) {
    const TerminalCase cases[] = {
        {"x-terminal-emulator with -e",
         {{"x-terminal-emulator", runs_after({"-e"})}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "x-terminal-emulator\n"},
        {"$TERMINAL before x-terminal-emulator",
         {{"my-term", runs_after({"-e"})}, {"x-terminal-emulator", refuses}},
         {},
         "my-term",
         ":7",
         nullptr,
         3,
         "my-term\n"},
        {"a failing $TERMINAL gives way to x-terminal-emulator",
         {{"my-term", refuses}, {"x-terminal-emulator", runs_after({"-e"})}},
         {},
         "my-term",
         ":7",
         nullptr,
         3,
         "my-term\nx-terminal-emulator\n"},
        {"one that cannot be started gives way to the next known one",
         {{"x-terminal-emulator", unstartable}, {"xterm", runs_after({"-e"})}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "xterm\n"},
        {"gnome-terminal is told to wait",
         {{"gnome-terminal", runs_after({"--wait", "--"})}, {"xterm", refuses}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "gnome-terminal\n"},
        {"x-terminal-emulator leading to gnome-terminal's wrapper",
         {{"gnome-terminal.wrapper", forks_away}, {"gnome-terminal", runs_after({"--wait", "--"})}},
         {{"x-terminal-emulator", "gnome-terminal.wrapper"}},
         nullptr,
         ":7",
         nullptr,
         3,
         "gnome-terminal\n"},
        {"konsole keeps its own process",
         {{"konsole", runs_after({"--separate", "-e"})}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "konsole\n"},
        {"xfce4-terminal keeps its own process",
         {{"xfce4-terminal", runs_after({"--disable-server", "-x"})}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "xfce4-terminal\n"},
        {"kitty takes the program as it is", {{"kitty", runs_after({})}}, {}, nullptr, ":7", nullptr, 3, "kitty\n"},
        {"alacritty with -e", {{"alacritty", runs_after({"-e"})}}, {}, nullptr, ":7", nullptr, 3, "alacritty\n"},
        {"foot after --", {{"foot", runs_after({"--"})}}, {}, nullptr, ":7", nullptr, 3, "foot\n"},
        {"the order of the known ones",
         {{"kitty", refuses}, {"alacritty", refuses}, {"foot", refuses}, {"xterm", runs_after({"-e"})}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "kitty\nalacritty\nfoot\nxterm\n"},
        {"Wayland alone is a display",
         {{"xterm", runs_after({"-e"})}},
         {},
         nullptr,
         nullptr,
         "wayland-0",
         3,
         "xterm\n"},
        {"a terminal returning before the tool ends: the tool's own end is waited for",
         {{"x-terminal-emulator", forks_away}},
         {},
         nullptr,
         ":7",
         nullptr,
         3,
         "x-terminal-emulator\n"},
        {"no display: the shell's own streams",
         {{"x-terminal-emulator", refuses}},
         {},
         nullptr,
         nullptr,
         nullptr,
         3,
         ""},
    };
    tool_exits_with(3);
    int index = 0;
    for (const TerminalCase& c : cases) {
        SCOPED_TRACE(c.name);
        TerminalSetup setup = set_up_terminals(dir_.path(), index++, c);
        fs::remove(state_->data_dir / "tool-report.txt");

        EXPECT_EQ(run_pair(), c.status);

        EXPECT_EQ(read_text(setup.terminals / "ran"), c.ran);
        if (c.status) expect_ran_as_relay_pair(*state_);
        EXPECT_TRUE(fs::is_empty(setup.temp)) << "the private status directory was left behind";
    }
    EXPECT_EQ(desktop_.calls(), std::vector<std::string>{});
}

// When no terminal runs the tool, the user is told, the log says why, and
// the run counts as not started; each terminal is tried once, however many
// names lead to it.
TEST_F(Subcommand, LinuxNoTerminalToRunTheToolIsReportedToTheUserAndTheLog) {
    struct Case {
        TerminalCase terminals;
        std::string reason;  // after "no terminal emulator could run it"; <t>: the stand-ins' folder
    };
    const Case cases[] = {
        {{"all fail",
          {{"x-terminal-emulator", refuses}, {"xterm", refuses}},
          {{"my-term", "xterm"}},
          "my-term",
          ":7",
          nullptr,
          std::nullopt,
          "xterm\nx-terminal-emulator\n"},
         ": <t>/xterm ended with exit status 99 before the tool started; "
         "<t>/x-terminal-emulator ended with exit status 99 before the tool started"},
        {{"none found", {}, {}, "my-term", ":7", nullptr, std::nullopt, ""},
         ": none was found (looked for my-term x-terminal-emulator gnome-terminal konsole xfce4-terminal kitty "
         "alacritty foot xterm)"},
    };
    const std::string notice =
        "notice Quillon: relay-pair needs a terminal window, and none could be opened. Install a terminal emulator "
        "or set TERMINAL to one. The log has the details.";
    tool_exits_with(0);
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.terminals.name);
        TerminalSetup setup = set_up_terminals(dir_.path(), index++, c.terminals);
        fs::remove(state_->data_dir / "home-base.log");

        EXPECT_EQ(run_pair(), std::nullopt);

        EXPECT_EQ(read_text(setup.terminals / "ran"), c.terminals.ran);
        EXPECT_FALSE(fs::exists(state_->data_dir / "tool-report.txt"));
        std::string reason = c.reason;
        for (auto at = reason.find("<t>"); at != std::string::npos; at = reason.find("<t>"))
            reason.replace(at, 3, setup.terminals.string());
        EXPECT_EQ(read_text(state_->data_dir / "home-base.log"),
                  "quillon: relay-pair did not run: no terminal emulator could run it" + reason + "\n");
        EXPECT_TRUE(fs::is_empty(setup.temp));
    }
    auto calls = desktop_.calls();
    EXPECT_EQ(calls, (std::vector<std::string>{notice, notice}));
}

#endif  // !_WIN32

}  // namespace
