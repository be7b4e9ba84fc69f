// The spool's forwarder: with a spool, the sink commits each good reading to
// the spool and returns, and a thread of its own sends the spool's readings
// to the database. A database that is slow, stopped or gone then never
// delays the next frame, and no decoded reading waits in memory only.
#pragma once

#include "QUAVID.h"
#include "statement.h"

#include <functional>
#include <string>

typedef struct st_mysql MYSQL;

// Where the readings go; a run keeps it from its start.
struct ForwardTarget {
    std::string path; // the spool file
    long long max_readings = 0;
    RowColumns columns;
};

struct ForwardHooks {
    // A connection for one attempt and the table to write, or none when the
    // settings or the server failed, said so on standard error if `report`.
    std::function<MYSQL *(bool report, std::string &table)> connect;
    // Ends the process with the message: the spool cannot be used.
    void (*on_spool_failure)(const std::string &message) = nullptr;
    // The table lacks the unique key exactly-once storing needs.
    void (*on_key_warning)(const std::string &message) = nullptr;
    // The backlog after an attempt.
    void (*on_waiting)(long long waiting) = nullptr;
};

// Commits a good reading to the spool (kept open between readings) and wakes
// the forwarder, which starts with the first reading. False with the reason
// when the spool cannot be written.
bool forwarder_keep(const ForwardTarget &target, const ForwardHooks &hooks,
                    const QUAVID_reading &reading, std::string &error);

// The readings waiting after the forwarder's latest attempt.
long long forwarder_waiting();

// Returns once the forwarder has made an attempt that began after the latest
// reading, and stops it: a single reading's run ends with its reading
// stored or waiting in the spool.
void forwarder_finish();
