// What the local spool costs and how fast it drains, against a running
// server, through the same spool and statement code the program uses:
//   - one reading with the server up: the sink's connect, INSERT and close,
//     beside the same with the reading committed to the spool first and
//     forwarded from it (alternating, medians);
//   - a backlog of N readings forwarded in one go.
// It connects as the program does with sql_server=localhost (the server's
// unix socket, MYSQL_UNIX_PORT). TABLE must have a unique key on ts.
//
//   spool_bench USER PASSWORD_FILE DATABASE TABLE SPOOL_DIR READINGS BACKLOG...
//
// Prints "reading_ms plain=X spool=Y" and "backlog N ms=Z" lines.

#include "spool.h"

#include <mysql.h>
#include <sqlite3.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr char kHost[] = "localhost";
constexpr long long kSpoolMax = 525600;
// Backlog readings one minute apart, ending a day before now.
constexpr double kBacklogPeriodS = 60;
constexpr double kBacklogEndAgoS = 86400;

[[noreturn]] void fail(const std::string &what) {
    fprintf(stderr, "spool_bench: %s\n", what.c_str());
    exit(1);
}

double nowS() {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return ts.tv_sec + ts.tv_nsec * 1e-9;
}

double monoMs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec * 1e-6;
}

struct Db {
    std::string user, password, database, table;
};

MYSQL *connect(const Db &db) {
    MYSQL *con = mysql_init(nullptr);
    if (!con || !mysql_real_connect(con, kHost, db.user.c_str(), db.password.c_str(),
                                    db.database.c_str(), 0, nullptr, 0))
        fail(std::string("connect: ") + (con ? mysql_error(con) : "no handle"));
    return con;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Fills the spool in one transaction, as a long outage would have left it.
void preload(const std::string &path, long count) {
    sqlite3 *s = nullptr;
    if (sqlite3_open(path.c_str(), &s) != SQLITE_OK)
        fail("cannot open " + path);
    sqlite3_stmt *insert = nullptr;
    sqlite3_exec(s, "BEGIN", nullptr, nullptr, nullptr);
    if (sqlite3_prepare_v2(s, "INSERT INTO spool (taken, temp, hum) VALUES (?, ?, ?)", -1, &insert,
                           nullptr) != SQLITE_OK)
        fail(sqlite3_errmsg(s));
    const double first = nowS() - kBacklogEndAgoS - kBacklogPeriodS * count;
    for (long i = 0; i < count; ++i) {
        sqlite3_bind_double(insert, 1, first + kBacklogPeriodS * i + (i % 997) * 1e-6);
        sqlite3_bind_double(insert, 2, 20.0 + (i % 100) / 10.0);
        sqlite3_bind_double(insert, 3, 40.0 + (i % 300) / 10.0);
        sqlite3_step(insert);
        sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    sqlite3_exec(s, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(s);
}

} // namespace

int main(int argc, char *argv[]) {
    if (argc < 7)
        fail("usage: spool_bench USER PASSWORD_FILE DATABASE TABLE SPOOL_DIR READINGS BACKLOG...");
    Db db{argv[1], "", argv[3], argv[4]};
    std::ifstream(argv[2]) >> db.password;
    const std::string dir = argv[5];
    const int readings = atoi(argv[6]);
    if (mysql_library_init(0, nullptr, nullptr))
        fail("mysql_library_init");
    std::string error;

    Spool *spool = spool_open(dir + "/reading.sqlite", error);
    if (!spool)
        fail(error);
    std::vector<double> plain, spooled;
    for (int i = 0; i < readings; ++i) {
        const RowValues row{nowS(), 21.5f, 47.7f};
        double t0 = monoMs();
        MYSQL *con = connect(db);
        const std::string one =
            insert_statement(db.table.c_str(), RowColumns{std::string("ts"), {}, {}}, &row, 1);
        if (mysql_query(con, one.c_str()))
            fail(mysql_error(con));
        mysql_close(con);
        plain.push_back(monoMs() - t0);

        const RowValues next{nowS(), 21.6f, 47.8f};
        t0 = monoMs();
        if (!spool_add(spool, next, kSpoolMax, error))
            fail(error);
        con = connect(db);
        if (spool_forward(spool, con, db.table.c_str(), RowColumns{std::string("ts"), {}, {}}, true,
                          error) != SpoolForward::kAllStored)
            fail("forward: " + error);
        mysql_close(con);
        spooled.push_back(monoMs() - t0);
    }
    spool_close(spool);
    printf("reading_ms plain=%.3f spool=%.3f\n", median(plain), median(spooled));

    for (int a = 7; a < argc; ++a) {
        const long count = atol(argv[a]);
        const std::string path = dir + "/backlog" + std::to_string(count) + ".sqlite";
        spool_close(spool_open(path, error)); // the file and its table
        preload(path, count);
        Spool *backlog = spool_open(path, error);
        if (!backlog)
            fail(error);
        const double t0 = monoMs();
        MYSQL *con = connect(db);
        if (spool_forward(backlog, con, db.table.c_str(), RowColumns{std::string("ts"), {}, {}},
                          true, error) != SpoolForward::kAllStored)
            fail("forward: " + error);
        mysql_close(con);
        printf("backlog %ld ms=%.1f\n", count, monoMs() - t0);
        spool_close(backlog);
    }
    mysql_library_end();
    return 0;
}
