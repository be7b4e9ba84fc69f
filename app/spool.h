// The durable local spool: every good reading is committed to an SQLite file
// on the board before it is sent, and leaves the file only once the server
// has accepted it, so that readings taken while the database is away wait
// there (through restarts and power cuts) instead of being lost.
//
// A reading's own time goes into the table's time column, which should carry
// a unique key (with the source column, where one is set): a batch the
// server committed just before the process died, or after the client had
// given up on its answer, is sent again, and its rows come back as
// duplicates of that key; a row at that time with the same values is taken
// as already stored. A row the server refuses for its content (a CHECK, a
// value its column cannot hold, a duplicate of another key, another
// reading at the same time) is set aside in the spool's table "refused"
// with the server's reason, so that it never holds up the rest. Any other
// error keeps every reading waiting.
#pragma once

#include "QUAVID.h"
#include "settings.h"
#include "statement.h"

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
    kDatabaseFailed, // the server's error printed on standard error if asked
    kSpoolFailed,    // `error` says why
};

// Sends every spooled reading, oldest first, in batches, over `con` (which
// may have failed to connect), and forgets each batch once the server has
// taken it. Refused rows are set aside and said so on standard error; the
// server's other errors are printed when `report` is set.
SpoolForward spool_forward(Spool *spool, MYSQL *con, const char *table, const RowColumns &columns,
                           bool report, std::string &error);

// Whether `table` has a unique key that makes sending a row again harmless:
// on the time column, or on it and the source column. False when that
// cannot be told (no such table, the server failed).
bool spool_has_time_key(MYSQL *con, const char *table, const RowColumns &columns, bool &has);

const std::string &spool_path(const Spool *spool);

// Whether the latest failure found the file corrupt.
bool spool_corrupt(const Spool *spool);

// Moves a corrupt spool file aside; says where to, or why it could not.
std::string spool_move_aside(const std::string &path);
