#include "spool.h"

#include <fcntl.h>
#include <glib.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

namespace {

// Rows per multi-row INSERT: a day at one reading a minute goes in three
// statements, and a batch stays far below the server's packet limit (about
// 90 bytes a row).
constexpr int kForwardBatchRows = 500;

// How long a statement waits for another process holding the file (the
// sqlite3 command line looking at the backlog).
constexpr int kBusyTimeoutMs = 10000;

// Readings in order of arrival. Ids only grow and rows leave only from the
// oldest end, so the ids held are contiguous.
constexpr char kSchema[] = "CREATE TABLE IF NOT EXISTS spool ("
                           "id INTEGER PRIMARY KEY, "
                           "taken REAL NOT NULL, " // seconds since the epoch
                           "temp REAL NOT NULL, "
                           "hum REAL NOT NULL);"
                           // Readings the server refused for their content,
                           // with its reason; kept until someone looks.
                           "CREATE TABLE IF NOT EXISTS refused ("
                           "id INTEGER PRIMARY KEY, "
                           "taken REAL NOT NULL, "
                           "temp REAL NOT NULL, "
                           "hum REAL NOT NULL, "
                           "refused_at REAL NOT NULL, " // seconds since the epoch
                           "error TEXT NOT NULL)";

bool isCorrupt(int rc) {
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

} // namespace

struct Spool {
    std::string path;
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr, *oldest = nullptr, *forget = nullptr, *bounds = nullptr,
                 *aside = nullptr;
    bool corrupt = false;
    unsigned long long dropped = 0; // since the process started
};

namespace {

bool failed(Spool *spool, int rc, const char *what, std::string &error) {
    if (isCorrupt(rc))
        spool->corrupt = true;
    error = std::string("cannot ") + what + " the spool " + spool->path + ": " +
            (spool->db ? sqlite3_errmsg(spool->db) : sqlite3_errstr(rc));
    if (const int system = spool->db ? sqlite3_system_errno(spool->db) : 0; system != 0)
        error += std::string(" (") + strerror(system) + ")";
    return false;
}

bool exec(Spool *spool, const char *sql, const char *what, std::string &error) {
    const int rc = sqlite3_exec(spool->db, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || failed(spool, rc, what, error);
}

// Runs a statement without result rows and resets it.
bool step(Spool *spool, sqlite3_stmt *stmt, const char *what, std::string &error) {
    const int rc = sqlite3_step(stmt);
    sqlite3_reset(stmt);
    sqlite3_clear_bindings(stmt);
    return rc == SQLITE_DONE || failed(spool, rc, what, error);
}

// Ends a write transaction: committed, or rolled back after `ok` was false.
bool finish(Spool *spool, bool ok, std::string &error) {
    if (!ok) {
        sqlite3_exec(spool->db, "ROLLBACK", nullptr, nullptr, nullptr);
        return false;
    }
    return exec(spool, "COMMIT", "write", error);
}

bool bounds(Spool *spool, sqlite3_int64 &first, sqlite3_int64 &count, std::string &error) {
    const int rc = sqlite3_step(spool->bounds);
    if (rc != SQLITE_ROW) {
        sqlite3_reset(spool->bounds);
        return failed(spool, rc, "read", error);
    }
    first = sqlite3_column_int64(spool->bounds, 0);
    const sqlite3_int64 last = sqlite3_column_int64(spool->bounds, 1);
    count = sqlite3_column_type(spool->bounds, 0) == SQLITE_NULL ? 0 : last - first + 1;
    sqlite3_reset(spool->bounds);
    return true;
}

// A reading the server refused, and why.
struct Refused {
    RowValues row;
    std::string reason;
};

// Sets the refused readings aside and forgets the readings up to and
// including `last_id`, in one transaction: a reading is either waiting or
// stored or set aside, never two of them. The commit is not synced: a kill
// cannot undo it (the log is written), only a power cut can, and the batch
// sent again then comes back as readings already stored. The next reading's
// synced commit makes it durable too.
bool settle(Spool *spool, sqlite3_int64 last_id, const std::vector<Refused> &refused,
            std::string &error) {
    if (!exec(spool, "PRAGMA synchronous=NORMAL", "write", error) ||
        !exec(spool, "BEGIN IMMEDIATE", "write", error))
        return false;
    bool ok = true;
    for (const Refused &r : refused) {
        if (!ok)
            break;
        sqlite3_bind_double(spool->aside, 1, r.row.timestamp);
        sqlite3_bind_double(spool->aside, 2, r.row.temperature);
        sqlite3_bind_double(spool->aside, 3, r.row.humidity);
        sqlite3_bind_double(spool->aside, 4, static_cast<double>(time(nullptr)));
        sqlite3_bind_text(spool->aside, 5, r.reason.c_str(), -1, SQLITE_TRANSIENT);
        ok = step(spool, spool->aside, "write", error);
    }
    if (ok) {
        sqlite3_bind_int64(spool->forget, 1, last_id);
        ok = step(spool, spool->forget, "write", error);
    }
    return finish(spool, ok, error) && exec(spool, "PRAGMA synchronous=FULL", "write", error);
}

std::string utcStamp() {
    const time_t now = time(nullptr);
    struct tm utc;
    gmtime_r(&now, &utc);
    char buf[32];
    strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &utc);
    return buf;
}

// Moves a corrupt spool (and its journal files) to a name that says so, where
// it can still be looked into, so that the next reading starts a new one.
std::string moveAside(const std::string &path) {
    std::string aside = path + ".corrupt-" + utcStamp();
    for (int n = 1; g_file_test(aside.c_str(), G_FILE_TEST_EXISTS); ++n)
        aside = path + ".corrupt-" + utcStamp() + "." + std::to_string(n);
    if (rename(path.c_str(), aside.c_str()) != 0)
        return "could not move it aside to " + aside + ": " + strerror(errno);
    for (const char *suffix : {"-wal", "-shm", "-journal"})
        rename((path + suffix).c_str(), (aside + suffix).c_str());
    return "moved it aside to " + aside;
}

bool prepare(Spool *spool, const char *sql, sqlite3_stmt **stmt, std::string &error) {
    const int rc = sqlite3_prepare_v3(spool->db, sql, -1, SQLITE_PREPARE_PERSISTENT, stmt, nullptr);
    return rc == SQLITE_OK || failed(spool, rc, "read", error);
}

bool setUp(Spool *spool, std::string &error) {
    const std::string folder = [&] {
        gchar *dir = g_path_get_dirname(spool->path.c_str());
        std::string text = dir;
        g_free(dir);
        return text;
    }();
    if (g_mkdir_with_parents(folder.c_str(), 0777) != 0) {
        error = "cannot create the spool's folder " + folder + ": " + strerror(errno);
        return false;
    }
    // SQLite would retry a file it cannot create as read-only and then report
    // it missing: create it here, where the reason can be told.
    const int fd = open(spool->path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = "cannot open the spool " + spool->path + ": " + strerror(errno);
        return false;
    }
    close(fd);
    const int rc =
        sqlite3_open_v2(spool->path.c_str(), &spool->db,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK)
        return failed(spool, rc, "open", error);
    sqlite3_extended_result_codes(spool->db, 1);
    sqlite3_busy_timeout(spool->db, kBusyTimeoutMs);
    // WAL with a sync at every commit: a committed reading survives a kill
    // and a power cut, and a commit costs one sync of the log.
    if (!exec(spool, "PRAGMA journal_mode=WAL", "open", error) ||
        !exec(spool, "PRAGMA synchronous=FULL", "open", error) ||
        !exec(spool, kSchema, "open", error))
        return false;
    return prepare(spool, "INSERT INTO spool (taken, temp, hum) VALUES (?, ?, ?)", &spool->insert,
                   error) &&
           prepare(spool, "SELECT id, taken, temp, hum FROM spool ORDER BY id LIMIT ?",
                   &spool->oldest, error) &&
           prepare(spool, "DELETE FROM spool WHERE id <= ?", &spool->forget, error) &&
           prepare(spool, "SELECT MIN(id), MAX(id) FROM spool", &spool->bounds, error) &&
           prepare(spool,
                   "INSERT INTO refused (taken, temp, hum, refused_at, error) "
                   "VALUES (?, ?, ?, ?, ?)",
                   &spool->aside, error);
}

bool readOldest(Spool *spool, int limit, std::vector<sqlite3_int64> &ids,
                std::vector<RowValues> &rows, std::string &error) {
    ids.clear();
    rows.clear();
    sqlite3_bind_int(spool->oldest, 1, limit);
    int rc;
    while ((rc = sqlite3_step(spool->oldest)) == SQLITE_ROW) {
        ids.push_back(sqlite3_column_int64(spool->oldest, 0));
        rows.push_back({sqlite3_column_double(spool->oldest, 1),
                        static_cast<float>(sqlite3_column_double(spool->oldest, 2)),
                        static_cast<float>(sqlite3_column_double(spool->oldest, 3))});
    }
    sqlite3_reset(spool->oldest);
    return rc == SQLITE_DONE || failed(spool, rc, "read", error);
}

std::string escaped(MYSQL *con, const std::string &text) {
    std::string out(text.size() * 2 + 1, '\0');
    out.resize(mysql_real_escape_string(con, out.data(), text.c_str(), text.size()));
    return out;
}

// Runs a query of one result set; false when it failed.
bool queryRows(MYSQL *con, const std::string &query, std::vector<std::vector<std::string>> &rows) {
    rows.clear();
    if (mysql_query(con, query.c_str()) != 0)
        return false;
    MYSQL_RES *result = mysql_store_result(con);
    if (!result)
        return false;
    const unsigned int fields = mysql_num_fields(result);
    while (MYSQL_ROW row = mysql_fetch_row(result)) {
        std::vector<std::string> values;
        for (unsigned int f = 0; f < fields; ++f)
            values.emplace_back(row[f] ? row[f] : "");
        rows.push_back(std::move(values));
    }
    mysql_free_result(result);
    return true;
}

// The table's unique keys that pin a reading down: made of the time column,
// or of it and the source column. A duplicate of one of those means a row
// at the same time (from the same source) is already there.
bool timeKeys(MYSQL *con, const char *table, const RowColumns &columns,
              std::vector<std::string> &keys) {
    keys.clear();
    std::vector<std::vector<std::string>> rows;
    if (!queryRows(con,
                   "SELECT INDEX_NAME, COLUMN_NAME FROM information_schema.STATISTICS WHERE "
                   "TABLE_SCHEMA = DATABASE() AND TABLE_NAME = '" +
                       escaped(con, table) + "' AND NON_UNIQUE = 0 ORDER BY INDEX_NAME",
                   rows))
        return false;
    // Column names compare without regard to case, as the server does.
    const auto same = [](const std::string &a, const std::optional<std::string> &b) {
        return b && g_ascii_strcasecmp(a.c_str(), b->c_str()) == 0;
    };
    for (size_t i = 0; i < rows.size();) {
        const std::string &name = rows[i][0];
        bool pins = true, has_time = false;
        for (; i < rows.size() && rows[i][0] == name; ++i) {
            has_time = has_time || same(rows[i][1], columns.time_column);
            pins = pins && (same(rows[i][1], columns.time_column) ||
                            same(rows[i][1], columns.source_column));
        }
        if (pins && has_time)
            keys.push_back(name);
    }
    return true;
}

// Whether a statement failed on a duplicate of one of `keys`. The server
// names the key at the end of its message, "... for key 'NAME'" (MySQL 8 as
// 'TABLE.NAME').
bool duplicateOfTimeKey(unsigned int code, const std::string &message, const char *table,
                        const std::vector<std::string> &keys) {
    if (code != ER_DUP_ENTRY)
        return false;
    const std::string marker = " for key '";
    const size_t at = message.rfind(marker);
    if (at == std::string::npos || message.back() != '\'')
        return false;
    const std::string key =
        message.substr(at + marker.size(), message.size() - at - marker.size() - 1);
    for (const std::string &k : keys)
        if (key == k || key == std::string(table) + "." + k)
            return true;
    return false;
}

// The server's errors for a row it will never take as it is, whatever
// happens to the server, while it takes other rows: the row is set aside.
// Every other error (the connection, the server, the table, privileges)
// may pass, and keeps every reading waiting.
bool refusedForItsContent(unsigned int code) {
    constexpr unsigned int kMySqlCheckConstraintViolated = 3819; // MySQL 8's CHECK
    switch (code) {
    case ER_CONSTRAINT_FAILED:               // a CHECK constraint (MariaDB)
    case kMySqlCheckConstraintViolated:      // the same on MySQL 8
    case ER_WARN_DATA_OUT_OF_RANGE:          // beyond the column's type, strict mode
    case ER_DATA_OUT_OF_RANGE:               // beyond a function's range
    case ER_DATA_TOO_LONG:                   // the source beyond its column's length
    case WARN_DATA_TRUNCATED:                // cut to fit, strict mode
    case ER_TRUNCATED_WRONG_VALUE:           // a time the column cannot hold
    case ER_TRUNCATED_WRONG_VALUE_FOR_FIELD: // a value the column's type cannot hold
    case ER_WRONG_VALUE_FOR_TYPE:            // the same, from a conversion
    case ER_BAD_NULL_ERROR:                  // NULL (a time FROM_UNIXTIME cannot give)
    case ER_DUP_ENTRY:                       // another unique key already holds the value
    case ER_DUP_ENTRY_WITH_KEY_NAME:         // the same, in its other wording
        return true;
    default:
        return false;
    }
}

// Half the sensors' resolution (0.1): a stored value within it is the same
// reading, whatever the column's type rounded it to.
constexpr double kSameValueMargin = 0.05;

enum class Held { kNo, kYes, kUnknown };

// Whether the table already holds this reading: a row at the same time
// (from the same source) with the same values.
Held alreadyStored(MYSQL *con, const char *table, const RowColumns &columns, const RowValues &row) {
    char values[160];
    snprintf(values, sizeof values, " AND ABS(temp - %f) < %g AND ABS(hum - %f) < %g",
             static_cast<double>(row.temperature), kSameValueMargin,
             static_cast<double>(row.humidity), kSameValueMargin);
    std::string query = "SELECT COUNT(*) FROM " + quote_identifier(table) + " WHERE " +
                        quote_identifier(columns.time_column->c_str()) + " = " +
                        time_literal(row.timestamp);
    if (columns.source_column)
        query += " AND " + quote_identifier(columns.source_column->c_str()) + " = " +
                 string_literal(columns.source);
    query += values;
    std::vector<std::vector<std::string>> rows;
    if (!queryRows(con, query, rows) || rows.size() != 1)
        return Held::kUnknown;
    return rows[0][0] == "0" ? Held::kNo : Held::kYes;
}

std::string describe(const RowValues &row) {
    char buf[96];
    snprintf(buf, sizeof buf, "%.1f %.1f taken at %.6f", static_cast<double>(row.temperature),
             static_cast<double>(row.humidity), row.timestamp);
    return buf;
}

// Sends a batch row by row after the server refused it whole: rows already
// there (a MyISAM table keeps those before the refused one, a batch
// committed after the client gave up is all there) are skipped, refused
// ones collected in `refused`. Returns how many rows are settled: all of
// them, or fewer when the server failed, its reason then printed if
// `report`.
size_t rowByRow(MYSQL *con, const char *table, const RowColumns &columns,
                const std::vector<RowValues> &rows, bool report, std::vector<Refused> &refused) {
    std::vector<std::string> keys;
    bool keys_known = false;
    const auto failure = [&](size_t settled) {
        if (report)
            fprintf(stderr, "%s\n", mysql_error(con));
        return settled;
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        Held held = alreadyStored(con, table, columns, rows[i]);
        if (held == Held::kUnknown)
            return failure(i);
        if (held == Held::kYes)
            continue;
        const std::string one = insert_statement(table, columns, &rows[i], 1);
        if (mysql_query(con, one.c_str()) == 0)
            continue;
        const unsigned int code = mysql_errno(con);
        const std::string message = mysql_error(con);
        if (!refusedForItsContent(code))
            return failure(i);
        if (code == ER_DUP_ENTRY && !keys_known) {
            if (!timeKeys(con, table, columns, keys))
                return failure(i);
            keys_known = true;
        }
        if (duplicateOfTimeKey(code, message, table, keys)) {
            // Stored meanwhile by a commit that had been under way, or a
            // different reading at the same time: two loggers met.
            held = alreadyStored(con, table, columns, rows[i]);
            if (held == Held::kUnknown)
                return failure(i);
            if (held == Held::kYes)
                continue;
            refused.push_back({rows[i], "another row holds the same time: " + message});
        } else {
            refused.push_back({rows[i], message});
        }
    }
    return rows.size();
}

} // namespace

Spool *spool_open(const std::string &path, std::string &error) {
    Spool *spool = new Spool;
    spool->path = path;
    if (setUp(spool, error))
        return spool;
    const bool corrupt = spool->corrupt;
    spool_close(spool);
    if (corrupt)
        error += "; " + moveAside(path);
    return nullptr;
}

void spool_close(Spool *spool) {
    if (!spool)
        return;
    for (sqlite3_stmt *stmt :
         {spool->insert, spool->oldest, spool->forget, spool->bounds, spool->aside})
        sqlite3_finalize(stmt);
    sqlite3_close(spool->db);
    delete spool;
}

const std::string &spool_path(const Spool *spool) {
    return spool->path;
}

bool spool_corrupt(const Spool *spool) {
    return spool->corrupt;
}

std::string spool_move_aside(const std::string &path) {
    return moveAside(path);
}

bool spool_add(Spool *spool, const RowValues &row, long long max_readings, std::string &error) {
    if (!exec(spool, "BEGIN IMMEDIATE", "write", error))
        return false;
    sqlite3_int64 first = 0, count = 0;
    bool ok = bounds(spool, first, count, error);
    std::vector<sqlite3_int64> ids;
    std::vector<RowValues> dropped;
    if (ok && count >= max_readings) {
        const sqlite3_int64 excess = count - max_readings + 1;
        ok = readOldest(spool, static_cast<int>(std::min<sqlite3_int64>(excess, 1000000000)), ids,
                        dropped, error) &&
             [&] {
                 sqlite3_bind_int64(spool->forget, 1, first + excess - 1);
                 return step(spool, spool->forget, "write", error);
             }();
    }
    if (ok) {
        sqlite3_bind_double(spool->insert, 1, row.timestamp);
        sqlite3_bind_double(spool->insert, 2, row.temperature);
        sqlite3_bind_double(spool->insert, 3, row.humidity);
        ok = step(spool, spool->insert, "write", error);
    }
    if (!finish(spool, ok, error))
        return false;
    for (const RowValues &gone : dropped)
        fprintf(stderr,
                "the spool %s is full (spool_max=%lld): dropped its oldest reading, %.1f %.1f "
                "taken at %.6f (%llu dropped so far)\n",
                spool->path.c_str(), max_readings, static_cast<double>(gone.temperature),
                static_cast<double>(gone.humidity), gone.timestamp, ++spool->dropped);
    return true;
}

bool spool_count(Spool *spool, long long &count, std::string &error) {
    sqlite3_int64 first = 0, n = 0;
    if (!bounds(spool, first, n, error))
        return false;
    count = n;
    return true;
}

SpoolForward spool_forward(Spool *spool, MYSQL *con, const char *table, const RowColumns &columns,
                           bool report, std::string &error) {
    std::vector<sqlite3_int64> ids;
    std::vector<RowValues> rows;
    for (;;) {
        if (!readOldest(spool, kForwardBatchRows, ids, rows, error))
            return SpoolForward::kSpoolFailed;
        if (rows.empty())
            return SpoolForward::kAllStored;
        const std::string batch = insert_statement(table, columns, rows.data(), rows.size());
        std::vector<Refused> refused;
        size_t settled = rows.size();
        if (mysql_query(con, batch.c_str()) != 0) {
            // One row the server refuses for its content fails the whole
            // batch, and so do rows of a batch already stored (the server
            // committed it after the client gave up, or just before a
            // kill): send it row by row.
            if (!refusedForItsContent(mysql_errno(con))) {
                if (report)
                    fprintf(stderr, "%s\n", mysql_error(con));
                return SpoolForward::kDatabaseFailed;
            }
            settled = rowByRow(con, table, columns, rows, report, refused);
        }
        if (settled > 0 && !settle(spool, ids[settled - 1], refused, error))
            return SpoolForward::kSpoolFailed;
        for (const Refused &r : refused)
            fprintf(stderr,
                    "the server refused the reading %s: %s; set it aside in the spool %s "
                    "(table refused)\n",
                    describe(r.row).c_str(), r.reason.c_str(), spool->path.c_str());
        if (settled < rows.size())
            return SpoolForward::kDatabaseFailed;
    }
}

bool spool_has_time_key(MYSQL *con, const char *table, const RowColumns &columns, bool &has) {
    std::vector<std::vector<std::string>> found;
    std::vector<std::string> keys;
    if (!queryRows(con,
                   "SELECT COUNT(*) FROM information_schema.TABLES WHERE TABLE_SCHEMA = "
                   "DATABASE() AND TABLE_NAME = '" +
                       escaped(con, table) + "'",
                   found) ||
        found.size() != 1 || found[0][0] == "0" || !timeKeys(con, table, columns, keys))
        return false;
    has = !keys.empty();
    return true;
}
