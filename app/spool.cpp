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
                           "hum REAL NOT NULL)";

bool isCorrupt(int rc) {
    return (rc & 0xff) == SQLITE_CORRUPT || (rc & 0xff) == SQLITE_NOTADB;
}

} // namespace

struct Spool {
    std::string path;
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr, *oldest = nullptr, *forget = nullptr, *bounds = nullptr;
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

// Forgets the readings up to and including `last_id`. The commit is not
// synced: a kill cannot undo it (the log is written), only a power cut can,
// and the batch sent again then comes back as duplicates of the time key.
// The next reading's synced commit makes it durable too.
bool forget(Spool *spool, sqlite3_int64 last_id, std::string &error) {
    sqlite3_bind_int64(spool->forget, 1, last_id);
    return exec(spool, "PRAGMA synchronous=NORMAL", "write", error) &&
           step(spool, spool->forget, "write", error) &&
           exec(spool, "PRAGMA synchronous=FULL", "write", error);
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
           prepare(spool, "SELECT MIN(id), MAX(id) FROM spool", &spool->bounds, error);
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

// The table's unique keys made of the time column alone: a duplicate of one
// of those, and only those, means the row is already stored.
std::vector<std::string> timeKeys(MYSQL *con, const char *table, const std::string &column) {
    const auto escaped = [con](const std::string &text) {
        std::string out(text.size() * 2 + 1, '\0');
        out.resize(mysql_real_escape_string(con, out.data(), text.c_str(), text.size()));
        return out;
    };
    const std::string query =
        "SELECT INDEX_NAME FROM information_schema.STATISTICS WHERE TABLE_SCHEMA = DATABASE() "
        "AND TABLE_NAME = '" +
        escaped(table) + "' GROUP BY INDEX_NAME HAVING MAX(NON_UNIQUE) = 0 AND COUNT(*) = 1 " +
        "AND MAX(COLUMN_NAME) = '" + escaped(column) + "'";
    std::vector<std::string> keys;
    if (mysql_query(con, query.c_str()) != 0)
        return keys;
    if (MYSQL_RES *result = mysql_store_result(con)) {
        while (MYSQL_ROW row = mysql_fetch_row(result))
            if (row[0])
                keys.emplace_back(row[0]);
        mysql_free_result(result);
    }
    return keys;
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
    for (sqlite3_stmt *stmt : {spool->insert, spool->oldest, spool->forget, spool->bounds})
        sqlite3_finalize(stmt);
    sqlite3_close(spool->db);
    delete spool;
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

SpoolForward spool_forward(Spool *spool, MYSQL *con, const char *table,
                           const std::string &time_column, std::string &error) {
    const std::optional<std::string> column = time_column;
    std::vector<sqlite3_int64> ids;
    std::vector<RowValues> rows;
    for (;;) {
        if (!readOldest(spool, kForwardBatchRows, ids, rows, error))
            return SpoolForward::kSpoolFailed;
        if (rows.empty())
            return SpoolForward::kAllStored;
        const std::string batch = insert_statement(table, column, rows.data(), rows.size());
        if (mysql_query(con, batch.c_str()) != 0) {
            // A batch the server took just before the process was killed
            // comes back as duplicates of the time key: send it row by row,
            // skipping those already stored.
            const unsigned int code = mysql_errno(con);
            const std::string message = mysql_error(con);
            std::vector<std::string> keys;
            if (code == ER_DUP_ENTRY)
                keys = timeKeys(con, table, time_column);
            if (!duplicateOfTimeKey(code, message, table, keys)) {
                fprintf(stderr, "%s\n", message.c_str());
                return SpoolForward::kDatabaseFailed;
            }
            for (size_t i = 0; i < rows.size(); ++i) {
                const std::string one = insert_statement(table, column, &rows[i], 1);
                if (mysql_query(con, one.c_str()) != 0 &&
                    !duplicateOfTimeKey(mysql_errno(con), mysql_error(con), table, keys)) {
                    fprintf(stderr, "%s\n", mysql_error(con));
                    if (i > 0 && !forget(spool, ids[i - 1], error))
                        return SpoolForward::kSpoolFailed;
                    return SpoolForward::kDatabaseFailed;
                }
            }
        }
        if (!forget(spool, ids.back(), error))
            return SpoolForward::kSpoolFailed;
    }
}

namespace {

// The sink's spool, opened at its first reading and kept open; sink calls
// that overlap take turns.
std::mutex sinkSpoolMutex;
Spool *sinkSpool = nullptr;

bool spoolFailure(std::string &error) {
    if (sinkSpool->corrupt)
        error += "; " + moveAside(sinkSpool->path);
    spool_close(sinkSpool);
    sinkSpool = nullptr;
    return false;
}

} // namespace

bool spool_store(const SpoolSettings &settings, const char *table, const QUAVID_reading &reading,
                 const std::function<MYSQL *()> &connect, long long &waiting, std::string &error) {
    std::lock_guard<std::mutex> lock(sinkSpoolMutex);
    waiting = 0;
    if (sinkSpool && sinkSpool->path != *settings.path) {
        spool_close(sinkSpool);
        sinkSpool = nullptr;
    }
    if (!sinkSpool && !(sinkSpool = spool_open(*settings.path, error)))
        return false;
    if (!spool_add(sinkSpool, {reading.timestamp, reading.temperature, reading.humidity},
                   settings.max_readings, error))
        return spoolFailure(error);

    MYSQL *con = connect();
    const SpoolForward outcome = spool_forward(sinkSpool, con, table, *settings.time_column, error);
    mysql_close(con);
    if (outcome == SpoolForward::kSpoolFailed)
        return spoolFailure(error);
    if (outcome == SpoolForward::kDatabaseFailed) {
        if (!spool_count(sinkSpool, waiting, error))
            return spoolFailure(error);
        fprintf(stderr, "%lld %s in the spool %s\n", waiting,
                waiting == 1 ? "reading waits" : "readings wait", sinkSpool->path.c_str());
    }
    return true;
}
