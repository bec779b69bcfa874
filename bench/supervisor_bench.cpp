// How quickly supervision brings a killed home base back, and what it costs
// while the home base runs. Uses ports 8788-8799: run it in a private network
// namespace (see README.md).
//
//   supervisor_bench [runs] [idle seconds]     defaults: 5 runs, 30 s
//
// (a) home base start-up alone (launch until the port accepts), then killed
//     home base until the port accepts again, with the stand-in node and,
//     when node and the repository's homebase folder are at hand, the real
//     home base;
// (b) process CPU time while idle (child running, nothing to do), less the
//     same time measured before supervision started, per minute.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "fake/fake_desktop.h"
#include "homebase/homebase.h"
#include "homebase/shell_state.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

struct HomeBase {
    const char* name;
    fs::path node;
    fs::path homebase_dir;  // empty: a scratch directory (the stand-in needs no files)
};

fs::path scratch_dir() {
    std::random_device random;
    auto dir = fs::temp_directory_path() / ("quillon-bench-" + std::to_string(random()));
    fs::create_directories(dir / "homebase");
    return dir;
}

std::shared_ptr<quillon::ShellState> make_state(const HomeBase& kind, const fs::path& dir) {
    fs::path homebase = kind.homebase_dir.empty() ? dir / "homebase" : kind.homebase_dir;
    return std::make_shared<quillon::ShellState>(dir / "data", homebase, kind.node);
}

std::optional<std::uint32_t> child_id(quillon::ShellState& state) {
    std::lock_guard lock(state.mutex);
    if (!state.child) return std::nullopt;
    return state.child->id();
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds deadline) {
    auto end = Clock::now() + deadline;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

void print_times(const char* what, const char* kind, std::vector<double> ms) {
    if (ms.empty()) {
        std::printf("%-44s %-10s failed\n", what, kind);
        return;
    }
    std::sort(ms.begin(), ms.end());
    double mean = std::accumulate(ms.begin(), ms.end(), 0.0) / static_cast<double>(ms.size());
    std::printf("%-44s %-10s min %7.0f ms  median %7.0f ms  mean %7.0f ms  max %7.0f ms  (%zu runs)\n", what, kind,
                ms.front(), ms[ms.size() / 2], mean, ms.back(), ms.size());
}

// Launch under the lock, then until the port accepts.
std::vector<double> start_up_times(const HomeBase& kind, int runs) {
    std::vector<double> times;
    fs::path dir = scratch_dir();
    auto state = make_state(kind, dir);
    for (int run = 0; run < runs; ++run) {
        auto start = Clock::now();
        {
            std::lock_guard lock(state->mutex);
            if (!quillon::launch_home_base(*state)) break;
        }
        if (!wait_until([] { return quillon::port_in_use(quillon::standard_port); }, 60s)) break;
        times.push_back(Millis(Clock::now() - start).count());
        std::lock_guard lock(state->mutex);
        quillon::stop_home_base(*state);
    }
    fs::remove_all(dir);
    return times;
}

// Kills the supervised home base at a random moment once it has run for
// 3 s (sooner, the relaunch would wait for the 3 s that a home base that
// keeps dying is given) and times until a new one accepts on the port.
std::vector<double> relaunch_times(const quillon::fake::Desktop& desktop, const HomeBase& kind, int runs) {
    std::vector<double> times;
    fs::path dir = scratch_dir();
    auto state = make_state(kind, dir);
    quillon::start_supervision(desktop.app(), state, true);
    auto up = [&] { return child_id(*state) && quillon::port_in_use(quillon::standard_port); };
    // Past the readiness wait, which polls every 300 ms.
    if (wait_until(up, 60s)) std::this_thread::sleep_for(1s);
    std::mt19937 random(std::random_device{}());
    for (int run = 0; run < runs && up(); ++run) {
        std::this_thread::sleep_for(3s +
                                    std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
        auto killed = child_id(*state);
        {
            std::lock_guard lock(state->mutex);
            quillon::os::terminate(*state->child);
        }
        auto start = Clock::now();
        if (!wait_until([&] { return child_id(*state) != killed && quillon::port_in_use(quillon::standard_port); },
                        60s))
            break;
        times.push_back(Millis(Clock::now() - start).count());
    }
    // Its watch loop goes on, idle, with an empty slot.
    std::lock_guard lock(state->mutex);
    quillon::stop_home_base(*state);
    fs::remove_all(dir);
    return times;
}

double cpu_seconds() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void idle_cost(const quillon::fake::Desktop& desktop, const HomeBase& kind, int seconds) {
    auto period = std::chrono::seconds(seconds);
    double before = cpu_seconds();
    std::this_thread::sleep_for(period);
    double baseline = cpu_seconds() - before;

    fs::path dir = scratch_dir();
    auto state = make_state(kind, dir);
    quillon::start_supervision(desktop.app(), state, true);
    if (!wait_until([&] { return child_id(*state) && quillon::port_in_use(quillon::standard_port); }, 60s)) {
        std::printf("idle supervision: the home base did not start\n");
        return;
    }
    std::this_thread::sleep_for(1500ms);  // the readiness wait has ended

    before = cpu_seconds();
    std::this_thread::sleep_for(period);
    double watched = cpu_seconds() - before;
    std::printf(
        "idle supervision CPU (process time)          %.1f us per minute (%.1f us over %d s, baseline %.1f us)\n",
        (watched - baseline) * 1e6 * 60 / seconds, watched * 1e6, seconds, baseline * 1e6);

    std::lock_guard lock(state->mutex);
    quillon::stop_home_base(*state);
    fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    int idle_seconds = argc > 2 ? std::atoi(argv[2]) : 30;

    std::vector<HomeBase> kinds{{"stand-in", QUILLON_BENCH_FAKE_NODE, {}}};
    fs::path real_node = QUILLON_BENCH_NODE;
    fs::path homebase = QUILLON_BENCH_HOMEBASE;
    if (!real_node.empty() && fs::exists(real_node) && fs::exists(homebase / "src" / "index.js"))
        kinds.push_back({"node", real_node, homebase});
    else
        std::printf("the real home base is not at hand (node: \"%s\"); stand-in only\n", real_node.string().c_str());

    if (quillon::port_in_use(quillon::standard_port)) {
        std::printf("port %u is in use: run this in a private network namespace\n", quillon::standard_port);
        return 1;
    }

    quillon::fake::Desktop desktop;
    desktop.start();
    idle_cost(desktop, kinds[0], idle_seconds);
    for (const HomeBase& kind : kinds) {
        print_times("home base start-up (launch -> accepting)", kind.name, start_up_times(kind, runs));
        print_times("killed -> accepting again", kind.name, relaunch_times(desktop, kind, runs));
    }
    return 0;
}
