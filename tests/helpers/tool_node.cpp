// Stand-in for the node executable in the tray action tests, started as
// `tool_node <script> <args…>` in the homebase directory.
//
// "src/index.js": a home base that never listens, so that it only sits in
// the child slot; it writes "started" to its output (the log) once running,
// and ends after two minutes so a failed test leaves nothing behind.
//
// Any other script (a tool such as bin/relay-pair): appends its arguments as
// one line to tool-runs.txt in $TARNWICK_DATA, then does what the script
// file (read relative to the working directory) says: "<exit code>", then
// optionally "write-env" (writes .env in $TARNWICK_DATA) or "delete-env".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    if (std::string(argv[1]) == "src/index.js") {
        std::fputs("started\n", stdout);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::minutes(2));
        return 0;
    }
    const char* data = std::getenv("TARNWICK_DATA");
    if (!data) return 100;
    std::filesystem::path data_dir(data);
    {
        std::ofstream runs(data_dir / "tool-runs.txt", std::ios::app | std::ios::binary);
        for (int i = 1; i < argc; ++i) runs << (i > 1 ? " " : "") << argv[i];
        runs << "\n";
    }
    std::ifstream script(argv[1]);
    int code = 1;
    std::string action;
    if (!(script >> code)) return 1;
    script >> action;
    if (action == "write-env") std::ofstream(data_dir / ".env", std::ios::binary) << "PORT=8788\n";
    if (action == "delete-env") std::filesystem::remove(data_dir / ".env");
    return code;
}
