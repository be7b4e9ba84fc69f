// Liveness: the program's own watchdog, which ends a run that has stopped
// completing readings, and the service manager's notify protocol (ready,
// watchdog pings, status line). A daemon or database call that never comes
// back would otherwise leave a logger that runs and no longer logs.
#pragma once

#include <string>

// What one run's readings may legitimately take.
struct LivenessTiming {
    int interval_s = 0;  // the period; 0 for a single reading
    double series_s = 0; // the longest series of attempts of one reading
    double store_s = 0;  // the longest store of a good reading
};

// The longest a run may go without a completed reading: for periodic
// readings the longer of two periods, one period plus kPeriodicSlackS, and
// one period plus a whole reading's series and store and a margin; for a
// single reading (interval_s 0), the whole run, at least kSingleRunBoundS.
int liveness_bound_s(const LivenessTiming &timing);

// Arms the watchdog from now for a run with this timing. Once the bound has
// passed without a completed reading (in single mode: without the run's
// end), the process ends as liveness_exit does. Disarmed when the object
// goes, so that a run that returns from main leaves no thread behind.
class LivenessWatch {
  public:
    explicit LivenessWatch(const LivenessTiming &timing);
    ~LivenessWatch();
    LivenessWatch(const LivenessWatch &) = delete;
    LivenessWatch &operator=(const LivenessWatch &) = delete;
};

// Ends the process with status 1 from any thread after writing `message`
// and a newline to standard error. It takes no lock that another thread may
// hold and waits on no output for more than about a second: lines already
// printed go out first where standard output is free, and a message that
// cannot be written (a full pipe, a stalled journal) is dropped.
[[noreturn]] void liveness_exit(const char *message);

// A good reading's store (to the spool or the database) under way for as
// long as this lives, expected to end within bound_s. A reading completed
// while a store is overdue does not count: a store that hangs beyond what
// its time-outs allow must not hide behind the time-outs printed meanwhile.
class LivenessStore {
  public:
    explicit LivenessStore(double bound_s);
    ~LivenessStore();
    LivenessStore(const LivenessStore &) = delete;
    LivenessStore &operator=(const LivenessStore &) = delete;
};

// Tells the service manager that the reader is running.
void liveness_ready();

// A reading has completed (the sink is done with it): feeds the watchdog
// and, under a service manager, pings its watchdog where it asked for that
// and sets the status to this reading line and when it was taken
// (timestamp: seconds since the epoch), and to the spool's backlog when
// readings wait there (spool_waiting > 0). While a store is overdue it
// neither feeds nor pings.
void liveness_reading_done(const char *reading_line, double timestamp, long long spool_waiting);

// The spool's backlog changed between readings: the status line says so.
void liveness_spool_waiting(long long spool_waiting);

// A warning the status line carries from now on, after the reading.
void liveness_set_warning(const std::string &warning);
// The MQTT broker's state ("MQTT broker HOST:PORT connected", or why not:
// "MQTT broker HOST:PORT: <reason>"),
// shown on the status line from the next reading on; empty: none.
void liveness_broker_state(const std::string &state);
