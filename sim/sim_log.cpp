/*
 * Appends timestamped event lines to a single process-wide stream that log_open selects and
 * log_close drops, with one mutex held for the whole of a line so that events from different
 * threads don't mix.
 */
#include "sim_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace {

std::mutex g_log_mutex;
FILE *g_log_file = nullptr;
// True only for a stream that came from fopen, which keeps log_close from closing stderr.
bool g_log_owned = false;

} // namespace

bool log_open(const char *path) {
    std::lock_guard lock(g_log_mutex);
    if (path == nullptr || path[0] == '\0') {
        return true;
    }
    if (path[0] == '-' && path[1] == '\0') {
        g_log_file = stderr;
        return true;
    }
    g_log_file = std::fopen(path, "a");
    if (g_log_file == nullptr) {
        return false;
    }
    g_log_owned = true;
    std::setvbuf(g_log_file, nullptr, _IOLBF, 0);
    return true;
}

void log_close() {
    std::lock_guard lock(g_log_mutex);
    if (g_log_owned) {
        std::fclose(g_log_file);
    }
    g_log_file = nullptr;
    g_log_owned = false;
}

void log_event(const char *event, const char *fmt, ...) {
    std::lock_guard lock(g_log_mutex);
    // With no log open, events are dropped before any formatting is done.
    if (g_log_file == nullptr) {
        return;
    }
    // Wall-clock time, because the benchmark lines these events up with
    // timestamps taken by other processes.
    timespec wall{};
    clock_gettime(CLOCK_REALTIME, &wall);
    // Nanoseconds are cut to microseconds and zero-padded: 5042999 ns prints as .005042.
    std::fprintf(g_log_file, "%lld.%06ld %s ", static_cast<long long>(wall.tv_sec),
                 wall.tv_nsec / 1000, event);
    va_list args;
    va_start(args, fmt);
    std::vfprintf(g_log_file, fmt, args);
    va_end(args);
    std::fputc('\n', g_log_file);
    std::fflush(g_log_file);
}
