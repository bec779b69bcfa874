// A broken property stops the run as a crash does, so libFuzzer keeps the
// input that broke it. Unlike assert it stays in optimised builds.
#pragma once

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition) ((condition) ? static_cast<void>(0) : quillon::fuzz::fail(#condition, __FILE__, __LINE__))

namespace quillon::fuzz {

[[noreturn]] inline void fail(const char* condition, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: property broken: %s\n", file, line, condition);
    std::abort();
}

}  // namespace quillon::fuzz
