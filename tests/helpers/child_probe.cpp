// Stand-in for node in the launch tests. Started as `child_probe <args…>`, it
//  1. writes "<tag> out 1", "<tag> err 2", "<tag> out 3", "<tag> err 4" as
//     lines alternately to standard output and standard error;
//  2. writes probe-<tag>.txt into its working directory: its arguments, the
//     variables the launch sets plus PROBE_MARK, whether standard input is at
//     end of file and (Linux) what it is and which descriptors are open, one
//     "key=value" a line;
//  3. exits with PROBE_EXIT_CODE when that is set, else stays alive until it
//     is killed (at most five minutes, so a failed test leaves nothing behind).
// <tag> is PROBE_TAG, or "probe". The report appears under its final name only
// once complete, after the output lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/os.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace {

std::string open_descriptors() {
#ifdef _WIN32
    return "not listed on Windows";
#else
    std::string list;
    DIR* dir = opendir("/proc/self/fd");
    if (!dir) return "unknown";
    while (dirent* entry = readdir(dir)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(dirfd(dir))) continue;
        list += (list.empty() ? "" : ",") + name;
    }
    closedir(dir);
    return list;
#endif
}

// A test's own standard input may be the null device already: say which file
// it is, where the system can tell.
std::string input_file() {
#ifdef _WIN32
    return "not known on Windows";
#else
    char target[4096];
    ssize_t length = readlink("/proc/self/fd/0", target, sizeof target);
    return length < 0 ? "unknown" : std::string(target, static_cast<std::size_t>(length));
#endif
}

}  // namespace

int main(int argc, char** argv) {
    std::string tag = quillon::os::env_var("PROBE_TAG").value_or("probe");

    std::string report = "argc=" + std::to_string(argc - 1) + "\n";
    for (int i = 1; i < argc; ++i) report += "arg" + std::to_string(i) + "=" + argv[i] + "\n";
    for (const char* name : {"TARNWICK_DATA", "PORT", "BIND", "QUILLON_SHELL", "NODE_ENV", "PROBE_MARK"}) {
        report += std::string(name) + "=" + quillon::os::env_var(name).value_or("<unset>") + "\n";
    }
    char byte;
    report += std::string("stdin=") + (std::fread(&byte, 1, 1, stdin) == 0 && std::feof(stdin) ? "eof" : "data") + "\n";
    report += "stdin_file=" + input_file() + "\n";
    report += "fds=" + open_descriptors() + "\n";

#ifdef _WIN32
    // Bytes as written, like node: no LF to CR LF translation.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    for (int line = 1; line <= 4; ++line) {
        std::FILE* stream = line % 2 ? stdout : stderr;
        std::fprintf(stream, "%s %s %d\n", tag.c_str(), line % 2 ? "out" : "err", line);
        std::fflush(stream);
    }

    std::string name = "probe-" + tag;
    {
        std::ofstream file(name + ".tmp", std::ios::binary);
        file << report;
    }
    std::filesystem::rename(name + ".tmp", name + ".txt");

    if (auto code = quillon::os::env_var("PROBE_EXIT_CODE")) return std::atoi(code->c_str());
    std::this_thread::sleep_for(std::chrono::minutes(5));
    return 0;
}
