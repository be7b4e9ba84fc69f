#include "forwarder.h"

#include "spool.h"

#include <mysql.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// After a failed attempt the forwarder tries again by itself, sooner at
// first so that a server back within seconds is noticed within about one,
// then less often, so that a long outage costs a connection attempt a
// minute. A new reading tries at once in any case.
constexpr std::chrono::seconds kFirstRetryDelay{1};
constexpr std::chrono::seconds kLongestRetryDelay{60};

struct Forwarder {
    ForwardTarget target;
    ForwardHooks hooks;
    std::thread thread;

    std::mutex mu;
    std::condition_variable wake;
    unsigned long long added = 0;     // readings the sink committed
    unsigned long long attempted = 0; // `added` when the latest finished attempt began
    bool stopping = false;
};

// The sink's spool, opened at its first reading and kept open; sink calls
// that overlap take turns.
std::mutex sinkMutex;
Spool *sinkSpool = nullptr;
Forwarder *theForwarder = nullptr; // under sinkMutex; lives to the end of the run

std::atomic<long long> waitingAfterAttempt{0};

[[noreturn]] void spoolFailed(const Forwarder &f, Spool *spool, std::string error) {
    if (spool_corrupt(spool))
        error += "; " + spool_move_aside(f.target.path);
    f.hooks.on_spool_failure(error);
    abort(); // on_spool_failure does not return
}

// Checks once per run, at the first connection that can tell, whether the
// table has the key that makes sending a row again harmless.
void checkKey(Forwarder &f, MYSQL *con, const std::string &table, bool &checked) {
    bool has = false;
    if (checked || !spool_has_time_key(con, table.c_str(), f.target.columns, has))
        return;
    checked = true;
    if (has)
        return;
    const RowColumns &c = f.target.columns;
    std::string columns = *c.time_column;
    if (c.source_column)
        columns += ", " + *c.source_column;
    const std::string message =
        "the table " + table + " has no unique key on (" + columns +
        "): a reading sent again after a lost answer from the server would be stored twice; "
        "add UNIQUE KEY (" +
        columns + ")";
    fprintf(stderr, "%s\n", message.c_str());
    if (f.hooks.on_key_warning)
        f.hooks.on_key_warning(message);
}

// One attempt to send the backlog; true when the spool is empty.
bool attempt(Forwarder &f, Spool *spool, bool report, bool &key_checked) {
    std::string table, error;
    SpoolForward outcome = SpoolForward::kDatabaseFailed;
    if (MYSQL *con = f.hooks.connect(report, table)) {
        checkKey(f, con, table, key_checked);
        outcome = spool_forward(spool, con, table.c_str(), f.target.columns, report, error);
        mysql_close(con);
    }
    if (outcome == SpoolForward::kSpoolFailed)
        spoolFailed(f, spool, error);
    long long waiting = 0;
    if (outcome == SpoolForward::kDatabaseFailed) {
        if (!spool_count(spool, waiting, error))
            spoolFailed(f, spool, error);
        if (report)
            fprintf(stderr, "%lld %s in the spool %s\n", waiting,
                    waiting == 1 ? "reading waits" : "readings wait", f.target.path.c_str());
    }
    waitingAfterAttempt.store(waiting);
    if (f.hooks.on_waiting)
        f.hooks.on_waiting(waiting);
    return outcome == SpoolForward::kAllStored;
}

void forward(Forwarder &f) {
    std::string error;
    Spool *spool = spool_open(f.target.path, error);
    if (!spool) {
        f.hooks.on_spool_failure(error);
        return;
    }
    bool key_checked = false;
    Clock::duration delay = kFirstRetryDelay;
    bool retrying = false;
    Clock::time_point retry_at{};
    std::unique_lock<std::mutex> lock(f.mu);
    for (;;) {
        const auto due = [&] {
            return f.stopping || f.added > f.attempted || (retrying && Clock::now() >= retry_at);
        };
        if (retrying)
            f.wake.wait_until(lock, retry_at, due);
        else
            f.wake.wait(lock, due);
        const bool fresh = f.added > f.attempted;
        if (f.stopping && !fresh)
            break;
        const unsigned long long seen = f.added;
        lock.unlock();
        // Only an attempt for a new reading says why it failed: the retries
        // between readings would repeat the same lines.
        const bool stored = attempt(f, spool, fresh, key_checked);
        lock.lock();
        f.attempted = std::max(f.attempted, seen);
        if (stored) {
            retrying = false;
            delay = kFirstRetryDelay;
        } else {
            retrying = true;
            retry_at = Clock::now() + delay;
            delay = std::min<Clock::duration>(2 * delay, kLongestRetryDelay);
        }
    }
    lock.unlock();
    spool_close(spool);
}

} // namespace

bool forwarder_keep(const ForwardTarget &target, const ForwardHooks &hooks,
                    const QUAVID_reading &reading, std::string &error) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    if (!sinkSpool && !(sinkSpool = spool_open(target.path, error)))
        return false;
    if (!spool_add(sinkSpool, {reading.timestamp, reading.temperature, reading.humidity},
                   target.max_readings, error)) {
        if (spool_corrupt(sinkSpool))
            error += "; " + spool_move_aside(target.path);
        spool_close(sinkSpool);
        sinkSpool = nullptr;
        return false;
    }
    if (!theForwarder) {
        theForwarder = new Forwarder;
        theForwarder->target = target;
        theForwarder->hooks = hooks;
        theForwarder->thread = std::thread(forward, std::ref(*theForwarder));
    }
    {
        std::lock_guard<std::mutex> forwarder_lock(theForwarder->mu);
        ++theForwarder->added;
    }
    theForwarder->wake.notify_one();
    return true;
}

long long forwarder_waiting() {
    return waitingAfterAttempt.load();
}

void forwarder_finish() {
    Forwarder *f = nullptr;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        f = theForwarder;
        theForwarder = nullptr;
        spool_close(sinkSpool);
        sinkSpool = nullptr;
    }
    if (!f)
        return;
    {
        std::lock_guard<std::mutex> lock(f->mu);
        f->stopping = true;
    }
    f->wake.notify_one();
    f->thread.join();
    delete f;
}
