#include "liveness.h"

#include <systemd/sd-daemon.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// A single reading takes well under a second (a 250 ms wait at most, and
// the store); a run still going after this long is stuck.
constexpr int kSingleRunBoundS = 60;
// Periodic readings may be late by a slow store or a slow daemon; a run is
// stuck once a whole period has passed on top of the expected one, and
// never sooner than this over one period, so that short periods ride out a
// hiccup of the network or the database.
constexpr int kPeriodicSlackS = 30;
// What the service manager's watchdog is asked to leave beyond our own
// bound when it is set too short: our message comes first, then its SIGABRT.
constexpr int kManagerWatchdogMarginS = 30;

struct Watch {
    Clock::duration bound{};
    bool single = false;
    void (*on_stuck)() = nullptr;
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
        if (w.single && w.any_done.load())
            fprintf(stderr, "the run has not ended within %d s\n", bound_s);
        else
            fprintf(stderr, "no reading has completed for %d s\n", bound_s);
        w.on_stuck();
    }
}

void notify(const std::string &message) {
    sd_notify(0, message.c_str());
}

} // namespace

int liveness_bound_s(int interval_s) {
    if (interval_s == 0)
        return kSingleRunBoundS;
    return std::max(2 * interval_s, interval_s + kPeriodicSlackS);
}

LivenessWatch::LivenessWatch(int interval_s, void (*on_stuck)()) {
    const int bound_s = liveness_bound_s(interval_s);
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
    w->on_stuck = on_stuck;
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
    if (Watch *w = theWatch.load()) {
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
    notify((watchdogPings ? "WATCHDOG=1\n" : "") + status());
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
