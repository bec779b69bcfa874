// Under Wine the processes a test starts (stand-in nodes, tools, home bases)
// would outlive a test program that CTest kills at its TIMEOUT, and go on
// holding its ports. So the program runs in a job that ends every process in
// it once its last handle is closed, which happens when the program ends,
// however it ends. On Linux contain.sh does the same.
#ifdef _WIN32
#include <windows.h>

namespace {

// The handle stays open until the program ends: closing it ends the program.
[[maybe_unused]] const bool in_job = [] {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return false;
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
           AssignProcessToJobObject(job, GetCurrentProcess());
}();

}  // namespace

#endif
