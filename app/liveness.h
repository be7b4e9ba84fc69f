// Liveness: the program's own watchdog, which ends a run that has stopped
// completing readings, and the service manager's notify protocol (ready,
// watchdog pings, status line). A daemon or database call that never comes
// back would otherwise leave a logger that runs and no longer logs.
#pragma once

#include <string>

// The longest a run may go without a completed reading: for periodic
// readings every interval_s seconds the longer of two periods and one
// period plus kPeriodicSlackS; for a single reading (interval_s 0), the
// whole run.
int liveness_bound_s(int interval_s);

// Arms the watchdog from now for a run with this interval (0: a single
// reading). Once the bound has passed without a completed reading (in
// single mode: without the run's end), a message goes to standard error and
// on_stuck (which must not return) ends the process. Disarmed when the object goes, so that a run
// that returns from main leaves no thread behind.
class LivenessWatch {
  public:
    LivenessWatch(int interval_s, void (*on_stuck)());
    ~LivenessWatch();
    LivenessWatch(const LivenessWatch &) = delete;
    LivenessWatch &operator=(const LivenessWatch &) = delete;
};

// Tells the service manager that the reader is running.
void liveness_ready();

// A reading has completed (the sink is done with it): feeds the watchdog
// and, under a service manager, pings its watchdog where it asked for that
// and sets the status to this reading line and when it was taken
// (timestamp: seconds since the epoch), and to the spool's backlog when
// readings wait there (spool_waiting > 0).
void liveness_reading_done(const char *reading_line, double timestamp, long long spool_waiting);

// The spool's backlog changed between readings: the status line says so.
void liveness_spool_waiting(long long spool_waiting);

// A warning the status line carries from now on, after the reading.
void liveness_set_warning(const std::string &warning);
// The MQTT broker's state ("MQTT broker HOST:PORT connected", or why not:
// "MQTT broker HOST:PORT: <reason>"),
// shown on the status line from the next reading on; empty: none.
void liveness_broker_state(const std::string &state);
