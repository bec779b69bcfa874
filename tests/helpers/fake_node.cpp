// Stand-in for the node executable, started as `fake_node <script> <args…>`
// in the homebase directory, as the shell starts node.
//
// "src/index.js": a home base. It listens on 127.0.0.1:$PORT (retrying while
// the port is taken, so a second copy would show up on the port as soon as
// it is free), answers every request with "HTTP/1.1 200 OK", prints
// "listening <port>" just before it listens (whoever finds the port listening
// finds the line in the log too), and lives at most five minutes, so a
// failed test leaves nothing behind; FAKE_NODE_LIFETIME_MS shortens that, for
// a home base that keeps dying. FAKE_NODE_LISTEN_AFTER_MS puts off the
// listening, for a home base slow to start.
//
// Any other script (a tool such as bin/relay-pair): writes tool-report.txt
// into $TARNWICK_DATA, one "key=value" a line (each argument, the working
// directory, TARNWICK_DATA and PORT), then exits with the number written in
// the script file, read relative to the working directory; 1 when it has none
// (as node fails on a missing script).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include "../core/loopback_server.h"

namespace {

using namespace std::chrono_literals;

int run_home_base() {
    const char* port_text = std::getenv("PORT");
    if (!port_text) return 2;
    auto port = static_cast<std::uint16_t>(std::atoi(port_text));
    if (const char* delay = std::getenv("FAKE_NODE_LISTEN_AFTER_MS"))
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(delay)));
    std::unique_ptr<quillon::test::LoopbackServer> server;
    auto give_up = std::chrono::steady_clock::now() + 5min;
    while (std::chrono::steady_clock::now() < give_up) {
        server = std::make_unique<quillon::test::LoopbackServer>(
            port, std::vector<std::string>{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok"}, 0ms,
            [port] {
                std::printf("listening %u\n", static_cast<unsigned>(port));
                std::fflush(stdout);
            });
        if (server->listening()) break;
        std::this_thread::sleep_for(50ms);
    }
    if (!server->listening()) return 3;
    if (const char* lifetime = std::getenv("FAKE_NODE_LIFETIME_MS"))
        give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(lifetime));
    std::this_thread::sleep_until(give_up);
    return 0;
}

int run_tool(int argc, char** argv) {
    const char* data = std::getenv("TARNWICK_DATA");
    if (!data) return 100;
    std::ofstream report(std::filesystem::path(data) / "tool-report.txt", std::ios::binary);
    for (int i = 1; i < argc; ++i) report << "arg=" << argv[i] << "\n";
    report << "cwd=" << std::filesystem::current_path().string() << "\n";
    report << "TARNWICK_DATA=" << data << "\n";
    const char* port = std::getenv("PORT");
    report << "PORT=" << (port ? port : "<unset>") << "\n";
    report.close();

    std::ifstream script(argv[1]);
    int code = 1;
    if (!(script >> code)) return 1;
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::string(argv[1]) == "src/index.js") return run_home_base();
    return run_tool(argc, argv);
}
