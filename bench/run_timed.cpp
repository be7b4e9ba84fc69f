// Runs a command as a child process and appends to RESULT_FILE one line:
//
//   WALL_US USER_US SYS_US MAXRSS_KB EXIT_STATUS
//
// the same figures /usr/bin/time reports (from wait4's rusage), but with
// microseconds instead of its hundredths of a second: a reading's whole
// process takes some 70 ms of wall time and a few ms of CPU, which
// hundredths cannot resolve. The wall time runs from just before the fork to
// the return of wait4. The runner forks from a process far smaller than
// any it measures, so its own pages never set the child's peak.
//
//   run_timed RESULT_FILE COMMAND [ARG...]
//
// Exits with the command's status (128 + signal for a killed one).

#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

constexpr int64_t kUsPerS = 1000000;
constexpr int64_t kNsPerUs = 1000;
constexpr int kExecFailedStatus = 127;
constexpr int kSignalStatusBase = 128;

int64_t us_of(const timeval &t) {
    return int64_t{t.tv_sec} * kUsPerS + t.tv_usec;
}
int64_t us_of(const timespec &t) {
    return int64_t{t.tv_sec} * kUsPerS + t.tv_nsec / kNsPerUs;
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: run_timed RESULT_FILE COMMAND [ARG...]\n");
        return 2;
    }
    FILE *out = std::fopen(argv[1], "a");
    if (!out) {
        std::fprintf(stderr, "run_timed: %s: %s\n", argv[1], std::strerror(errno));
        return 2;
    }

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid = fork();
    if (pid < 0) {
        std::fprintf(stderr, "run_timed: fork: %s\n", std::strerror(errno));
        return 2;
    }
    if (pid == 0) {
        execvp(argv[2], argv + 2);
        std::fprintf(stderr, "run_timed: %s: %s\n", argv[2], std::strerror(errno));
        _exit(kExecFailedStatus);
    }
    int wstatus = 0;
    rusage usage{};
    while (wait4(pid, &wstatus, 0, &usage) < 0) {
        if (errno != EINTR) {
            std::fprintf(stderr, "run_timed: wait4: %s\n", std::strerror(errno));
            return 2;
        }
    }
    timespec end{};
    clock_gettime(CLOCK_MONOTONIC, &end);

    const int status =
        WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : kSignalStatusBase + WTERMSIG(wstatus);
    std::fprintf(out, "%lld %lld %lld %ld %d\n", static_cast<long long>(us_of(end) - us_of(start)),
                 static_cast<long long>(us_of(usage.ru_utime)),
                 static_cast<long long>(us_of(usage.ru_stime)), usage.ru_maxrss, status);
    std::fclose(out);
    return status;
}
