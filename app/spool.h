// The durable local spool: every good reading is committed to an SQLite file
// on the board before it is sent, and leaves the file only once the server
// has accepted it, so that readings taken while the database is away wait
// there (through restarts and power cuts) instead of being lost.
//
// A reading's own time goes into the table's time column, which should carry
// a unique key: a batch the server committed just before the process died is
// sent again after the restart, and its rows come back as duplicates of that
// key, which are taken as already stored. A duplicate of any other key, or
// any other error, is no such proof: the readings stay in the spool.
#pragma once

#include "QUAVID.h"
#include "settings.h"
#include "statement.h"

#include <functional>
#include <string>

struct Spool;
typedef struct st_mysql MYSQL;

// Opens the spool file at `path` (relative to the working directory, or
// absolute), creating it and its folder if missing. On failure returns none
// with the reason; a corrupt file is moved aside first, and the message names
// both paths.
Spool *spool_open(const std::string &path, std::string &error);
void spool_close(Spool *spool);

// Commits one reading. When the spool already holds `max_readings`, the
// oldest ones are dropped to make room, each drop counted on standard error.
bool spool_add(Spool *spool, const RowValues &row, long long max_readings, std::string &error);

// The readings waiting.
bool spool_count(Spool *spool, long long &count, std::string &error);

enum class SpoolForward {
    kAllStored,      // the spool is empty
    kDatabaseFailed, // the server's error printed on standard error
    kSpoolFailed,    // `error` says why
};

// Sends every spooled reading, oldest first, in batches, over `con` (which
// may have failed to connect), and forgets each batch once the server has
// taken it.
SpoolForward spool_forward(Spool *spool, MYSQL *con, const char *table,
                           const std::string &time_column, std::string &error);

// The sink's way for a good reading when "spool" is set: commit it to the
// spool (kept open between readings), connect with `connect`, forward the
// backlog. A database failure prints how many readings wait and returns
// true; a spool failure returns false with its reason in `error`. `waiting`
// is then the backlog left (0 when the server took everything).
bool spool_store(const SpoolSettings &settings, const char *table, const QUAVID_reading &reading,
                 const std::function<MYSQL *()> &connect, long long &waiting, std::string &error);
