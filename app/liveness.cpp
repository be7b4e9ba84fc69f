#include "liveness.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A single reading takes well under a second (a 250 ms wait at most, and
// the store); a run still going after this long is stuck, unless its
// retries, power cycles and store time-out allow more.
constexpr int kSingleRunBoundS = 60;
// Periodic readings may be late by a slow store or a slow daemon; a run is
// stuck once a whole period has passed on top of the expected one, and
// never sooner than this over one period, so that short periods ride out a
// hiccup of the network or the database.
constexpr int kPeriodicSlackS = 30;
// Beyond a reading's longest series and store, for the daemon's and the
// program's own latency.
constexpr int kWorkMarginS = 5;
// What the service manager's watchdog is asked to leave beyond our own
// bound when it is set too short: our message comes first, then its SIGABRT.
constexpr int kManagerWatchdogMarginS = 30;
// The end of the process waits this long at most on its output: standard
// output may be a full pipe, and under a service manager both streams go to
// one journal socket, which may stall.
constexpr int kExitOutputWaitMs = 1000;
// Of that, what the lines already printed may take; the message gets the rest.
constexpr int kExitStdoutWaitMs = 300;
constexpr auto kStdoutLockRetry = std::chrono::milliseconds(1);

struct Watch {
    Clock::duration bound{};
    bool single = false;
    Clock::time_point started;
    std::atomic<Clock::rep> last_done{0}; // Clock ticks of the last completion
    std::atomic<bool> any_done{false};

    std::mutex mu;
    std::condition_variable wake;
    bool disarmed = false; // under mu
    std::thread thread;
};

// The watch of this run, while armed.
std::atomic<Watch *> theWatch{nullptr};

// Decided once at start: without a service manager's socket no message is
// ever composed, so a run outside one is timed as before.
bool notifyOn = false;
bool watchdogPings = false;

// The status line's parts, under statusMutex: the latest reading, the
// spool's backlog (which the forwarder updates between readings), the MQTT
// broker's state and a warning about the table.
std::mutex statusMutex;
std::string statusReading;
long long statusWaiting = 0;
std::string brokerState;
std::string statusWarning;

std::string status() {
    std::string message = "STATUS=" + statusReading;
    if (statusWaiting > 0)
        message += "; " + std::to_string(statusWaiting) +
                   (statusWaiting == 1 ? " reading waits" : " readings wait") + " in the spool";
    if (!brokerState.empty())
        message += "; " + brokerState;
    if (!statusWarning.empty())
        message += "; " + statusWarning;
    return message;
}

// The store under way: its start in Clock ticks (0: none) and its bound.
std::atomic<Clock::rep> storeStarted{0};
std::atomic<Clock::rep> storeBound{0};

bool storeOverdue() {
    const Clock::rep started = storeStarted.load();
    return started != 0 && Clock::now().time_since_epoch().count() - started > storeBound.load();
}

// The process's end, straight from the kernel: _exit may be wrapped, and a
// sanitizer's wrapper flushes stdio first, which is what must not be waited
// on.
[[noreturn]] void endNow() {
    syscall(SYS_exit_group, 1);
    __builtin_unreachable();
}

// The end's last resort, armed before any output is tried: a write that
// blocks after all is cut short by the end of the process.
void endOnAlarm(int) {
    endNow();
}

void armExitTimer() {
    struct sigaction action {};
    action.sa_handler = endOnAlarm;
    sigaction(SIGALRM, &action, nullptr);
    itimerval timer{};
    timer.it_value.tv_sec = kExitOutputWaitMs / 1000;
    timer.it_value.tv_usec = kExitOutputWaitMs % 1000 * 1000;
    setitimer(ITIMER_REAL, &timer, nullptr);
}

int msLeft(Clock::time_point until) {
    return static_cast<int>(std::max<Clock::rep>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count()));
}

bool writable(int fd, Clock::time_point until) {
    pollfd p{fd, POLLOUT, 0};
    return poll(&p, 1, msLeft(until)) == 1 && (p.revents & POLLOUT);
}

// Lines still in standard output's buffer, unless another thread holds it
// (stuck in a write, or about to print) past the wait.
void flushStdout(Clock::time_point until) {
    while (ftrylockfile(stdout) != 0) {
        if (Clock::now() >= until)
            return;
        std::this_thread::sleep_for(kStdoutLockRetry);
    }
    // Never unlocked: nothing is printed after this.
    if (writable(STDOUT_FILENO, until))
        fflush_unlocked(stdout);
}

Clock::time_point deadline(const Watch &w) {
    if (w.single)
        return w.started + w.bound;
    return Clock::time_point(Clock::duration(w.last_done.load())) + w.bound;
}

void watch(Watch &w) {
    std::unique_lock<std::mutex> lock(w.mu);
    for (;;) {
        if (w.wake.wait_until(lock, deadline(w), [&] { return w.disarmed; }))
            return;
        // A reading may have completed while we slept towards the old mark.
        if (Clock::now() < deadline(w))
            continue;
        const int bound_s =
            static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(w.bound).count());
        char message[64];
        snprintf(message, sizeof message,
                 w.single && w.any_done.load() ? "the run has not ended within %d s"
                                               : "no reading has completed for %d s",
                 bound_s);
        liveness_exit(message);
    }
}

void notify(const std::string &message) {
    sd_notify(0, message.c_str());
}

} // namespace

int liveness_bound_s(const LivenessTiming &timing) {
    const int work_s = static_cast<int>(std::ceil(timing.series_s + timing.store_s)) + kWorkMarginS;
    const int interval_s = timing.interval_s;
    if (interval_s == 0)
        return std::max(kSingleRunBoundS, work_s);
    return std::max({2 * interval_s, interval_s + kPeriodicSlackS, interval_s + work_s});
}

[[noreturn]] void liveness_exit(const char *message) {
    // Two failures at once: the first one's message is the one that goes.
    static std::atomic<bool> ending{false};
    if (ending.exchange(true))
        for (;;)
            pause();
    armExitTimer();
    const Clock::time_point start = Clock::now();
    flushStdout(start + std::chrono::milliseconds(kExitStdoutWaitMs));
    // One write, so that the message is not interleaved with another's.
    char newline[] = "\n";
    iovec parts[] = {{const_cast<char *>(message), strlen(message)}, {newline, 1}};
    if (writable(STDERR_FILENO, start + std::chrono::milliseconds(kExitOutputWaitMs)))
        (void)!writev(STDERR_FILENO, parts, 2);
    endNow();
}

LivenessStore::LivenessStore(double bound_s) {
    storeBound.store(
        std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(bound_s))
            .count());
    storeStarted.store(Clock::now().time_since_epoch().count());
}

LivenessStore::~LivenessStore() {
    storeStarted.store(0);
}

LivenessWatch::LivenessWatch(const LivenessTiming &timing) {
    const int interval_s = timing.interval_s;
    const int bound_s = liveness_bound_s(timing);
    notifyOn = getenv("NOTIFY_SOCKET") != nullptr;
    uint64_t watchdog_us = 0;
    watchdogPings = notifyOn && sd_watchdog_enabled(0, &watchdog_us) > 0;
    // The service manager's watchdog must leave room for our own, whose
    // message says what went wrong; one that fires first kills silently, and
    // one shorter than the period kills a healthy run. A unit's WatchdogSec=
    // cannot follow the -i it is run with, so ask for room where it is short.
    if (watchdogPings && watchdog_us <= static_cast<uint64_t>(bound_s) * 1000000) {
        const int asked_s = bound_s + kManagerWatchdogMarginS;
        sd_notify(
            0,
            ("WATCHDOG_USEC=" + std::to_string(static_cast<uint64_t>(asked_s) * 1000000)).c_str());
        fprintf(stderr,
                "the service manager's watchdog (%.0f s) is not longer than the %d s within "
                "which a reading must complete: asked it for %d s\n",
                static_cast<double>(watchdog_us) / 1e6, bound_s, asked_s);
    }

    Watch *w = new Watch;
    w->bound = std::chrono::seconds(bound_s);
    w->single = interval_s == 0;
    w->started = Clock::now();
    w->last_done.store(w->started.time_since_epoch().count());
    w->thread = std::thread(watch, std::ref(*w));
    theWatch.store(w);
}

// Runs once the reader is gone, so no reading can still complete.
LivenessWatch::~LivenessWatch() {
    Watch *w = theWatch.exchange(nullptr);
    {
        std::lock_guard<std::mutex> lock(w->mu);
        w->disarmed = true;
    }
    w->wake.notify_all();
    w->thread.join();
    delete w;
}

void liveness_ready() {
    if (notifyOn)
        notify("READY=1\nSTATUS=waiting for the first reading");
}

void liveness_reading_done(const char *reading_line, double timestamp, long long spool_waiting) {
    const bool counts = !storeOverdue();
    if (Watch *w = theWatch.load(); w && counts) {
        w->last_done.store(Clock::now().time_since_epoch().count());
        w->any_done.store(true);
    }
    if (!notifyOn)
        return;
    const time_t whole_s = static_cast<time_t>(timestamp);
    struct tm local {};
    char when[64] = "";
    if (localtime_r(&whole_s, &local))
        strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S %Z", &local);
    std::lock_guard<std::mutex> lock(statusMutex);
    statusReading = std::string("last reading ") + reading_line + " at " + when;
    statusWaiting = spool_waiting;
    notify((watchdogPings && counts ? "WATCHDOG=1\n" : "") + status());
}

void liveness_spool_waiting(long long spool_waiting) {
    if (!notifyOn)
        return;
    std::lock_guard<std::mutex> lock(statusMutex);
    const bool changed = spool_waiting != statusWaiting;
    statusWaiting = spool_waiting;
    // Before the first reading's line the status says it is waiting for one.
    if (changed && !statusReading.empty())
        notify(status());
}

void liveness_set_warning(const std::string &warning) {
    std::lock_guard<std::mutex> lock(statusMutex);
    statusWarning = warning;
    if (notifyOn && !statusReading.empty())
        notify(status());
}

void liveness_broker_state(const std::string &state) {
    std::lock_guard<std::mutex> lock(statusMutex);
    brokerState = state;
}
