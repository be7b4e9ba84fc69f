// The local spool against the real things: the built program, the simulated
// daemon, a real MariaDB whose table has a unique key on its time column,
// and the spool's SQLite file on disk. Outages, wrong logins, kills at random
// moments while a backlog is forwarded, and spool files that cannot be
// written or are corrupt; the rows that reach the table are the evidence.

#include "program.h"

#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr char kSpoolPath[] = "spool/spool.sqlite"; // relative to the logger's folder

// A row of the table or the spool: seconds since the epoch, °C, %.
struct Reading {
    double taken;
    double temp, hum;
};

class SpoolTest : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-spool-");
    std::string table = db.fresh_table();

    SpoolTest() {
        if (!db.running())
            db.start();
        db.exec("ALTER TABLE `" + table + "` ADD UNIQUE KEY readings_ts (ts)");
    }
    ~SpoolTest() override {
        if (!db.running())
            db.start();
        qt::remove_tree(dir);
    }

    std::string spoolIni(const std::string &extra = "") {
        return db.ini(table) + "spool=" + kSpoolPath + "\nsql_time_column=ts\n" + extra;
    }
    std::string wrongPassword(std::string ini) {
        const std::string good = "sql_passwd=" + db.password();
        return ini.replace(ini.find(good), good.size(), "sql_passwd=wrong");
    }
    void settings(const std::string &text) { qt::replace_settings(dir, text); }
    qt::ProcOptions options(const qt::SimDaemon &sim) { return qt::program_options(sim, db, dir); }
    std::string spoolFile() { return dir + "/" + kSpoolPath; }

    std::vector<Reading> rows() {
        std::vector<Reading> out;
        for (auto &r :
             db.query("SELECT UNIX_TIMESTAMP(ts), temp, hum FROM `" + table + "` ORDER BY ts"))
            out.push_back({std::stod(r[0]), std::stod(r[1]), std::stod(r[2])});
        return out;
    }

    // The readings waiting in the spool, oldest first.
    std::vector<Reading> spooled() {
        std::vector<Reading> out;
        sqlite3 *s = nullptr;
        if (sqlite3_open_v2(spoolFile().c_str(), &s, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *q = nullptr;
            if (sqlite3_prepare_v2(s, "SELECT taken, temp, hum FROM spool ORDER BY id", -1, &q,
                                   nullptr) == SQLITE_OK)
                while (sqlite3_step(q) == SQLITE_ROW)
                    out.push_back({sqlite3_column_double(q, 0), sqlite3_column_double(q, 1),
                                   sqlite3_column_double(q, 2)});
            sqlite3_finalize(q);
        }
        sqlite3_close(s);
        return out;
    }

    // The reasons of the readings set aside, oldest first.
    std::vector<std::string> refused() {
        std::vector<std::string> out;
        sqlite3 *s = nullptr;
        if (sqlite3_open_v2(spoolFile().c_str(), &s, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_stmt *q = nullptr;
            if (sqlite3_prepare_v2(s, "SELECT error FROM refused ORDER BY id", -1, &q, nullptr) ==
                SQLITE_OK)
                while (sqlite3_step(q) == SQLITE_ROW)
                    out.emplace_back(reinterpret_cast<const char *>(sqlite3_column_text(q, 0)));
            sqlite3_finalize(q);
        }
        sqlite3_close(s);
        return out;
    }

    // Puts readings into the spool as a logger would have left them.
    void preload(const std::vector<Reading> &readings) {
        mkdir((dir + "/spool").c_str(), 0700);
        sqlite3 *s = nullptr;
        ASSERT_EQ(sqlite3_open(spoolFile().c_str(), &s), SQLITE_OK);
        std::string sql = "PRAGMA journal_mode=WAL; CREATE TABLE IF NOT EXISTS spool (id INTEGER "
                          "PRIMARY KEY, taken REAL NOT NULL, temp REAL NOT NULL, hum REAL NOT "
                          "NULL); BEGIN;";
        char buf[128];
        for (const Reading &r : readings) {
            snprintf(buf, sizeof buf, "INSERT INTO spool (taken, temp, hum) VALUES (%.6f, %g, %g);",
                     r.taken, static_cast<double>(static_cast<float>(r.temp)),
                     static_cast<double>(static_cast<float>(r.hum)));
            sql += buf;
        }
        sql += "COMMIT;";
        ASSERT_EQ(sqlite3_exec(s, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
            << sqlite3_errmsg(s);
        sqlite3_close(s);
    }

    // A day of readings a minute apart, ending an hour ago, each with its own
    // microseconds and values.
    static std::vector<Reading> backlog(size_t count) {
        std::vector<Reading> out;
        const double first = std::floor(qt::wall_now()) - 3600 - 60.0 * count;
        for (size_t i = 0; i < count; ++i)
            out.push_back({first + 60.0 * i + (i % 999983) * 1e-6, -20.0 + (i % 600) / 10.0,
                           5.0 + (i % 900) / 10.0});
        return out;
    }
};

// The good reading lines of the output, as values.
std::vector<Reading> goodLines(const std::string &out) {
    std::vector<Reading> found;
    for (const std::string &l : qt::reading_lines(out)) {
        int status = -1;
        double t = 0, h = 0;
        if (sscanf(l.c_str(), "%d %lf %lf", &status, &t, &h) == 3 && status == 0)
            found.push_back({0, t, h});
    }
    return found;
}

// Stored rows carry the sensor's single-precision values; lines print one
// decimal.
void expectSameValues(const std::vector<Reading> &stored, const std::vector<Reading> &expected,
                      const char *what) {
    ASSERT_EQ(stored.size(), expected.size()) << what;
    for (size_t i = 0; i < stored.size(); ++i) {
        EXPECT_NEAR(stored[i].temp, expected[i].temp, 0.051) << what << " row " << i;
        EXPECT_NEAR(stored[i].hum, expected[i].hum, 0.051) << what << " row " << i;
    }
}

size_t countOf(const std::string &text, const std::string &needle) {
    size_t n = 0;
    for (size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
        ++n;
    return n;
}

TEST_F(SpoolTest, SettingsThatAreRefused) {
    struct Case {
        std::string extra;
        std::string message;
    };
    const std::string base = db.ini(table);
    const Case cases[] = {
        {"spool=spool.sqlite\n",
         "spool needs sql_time_column in dht22.ini: without it a reading that waited"},
        {"spool=\nsql_time_column=ts\n", "cannot read spool in dht22.ini: the value is empty"},
        {"spool=s.sqlite\nsql_time_column=\n",
         "cannot read sql_time_column in dht22.ini: the value is empty"},
        {"spool=s.sqlite\nsql_time_column=ts\nspool_max=0\n",
         "cannot read spool_max in dht22.ini: the value must be 1 or more"},
        {"spool=s.sqlite\nsql_time_column=ts\nspool_max=lots\n",
         "cannot read spool_max in dht22.ini: "},
        {"spool=s.sqlite\nsql_time_column=ts\nsql_source=attic\n",
         "sql_source needs sql_source_column in dht22.ini: "},
        {"spool=s.sqlite\nsql_time_column=ts\nsql_source_column=\n",
         "cannot read sql_source_column in dht22.ini: the value is empty"},
    };
    for (const Case &c : cases) {
        settings(base + c.extra);
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
        EXPECT_EQ(r.status, 1) << c.extra;
        EXPECT_EQ(r.out, "0 24.5 65.2\n") << c.extra;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.extra << ": " << r.err;
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_FALSE(qt::file_exists(dir + "/s.sqlite"));
}

// With the server up, the output is what it is without a spool; the row
// carries the time the reading was taken, and the spool is left empty.
TEST_F(SpoolTest, ServerUpStoresAtOnceWithTheReadingsOwnTime) {
    struct Case {
        const char *name;
        std::string ini;
        bool spool;
    };
    const Case cases[] = {
        {"time column alone", db.ini(table) + "sql_time_column=ts\n", false},
        {"spool", spoolIni(), true},
    };
    size_t stored = 0;
    for (const Case &c : cases) {
        settings(c.ini);
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        const double since = qt::wall_now();
        qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
        EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        EXPECT_EQ(r.out, "0 24.5 65.2\nsql_servername: localhost\nsql_user: " + db.user() +
                             "\nsql_db: " + db.database() + "\nsql_table: " + table + "\ngpio: 4\n")
            << c.name;
        // Times travel in UTC; the spool also looks for the table's key.
        const auto statements = db.statements_since(since);
        ASSERT_GE(statements.size(), 2u) << c.name;
        EXPECT_EQ(statements.front(), "SET time_zone = '+00:00'") << c.name;
        std::vector<std::string> inserts;
        for (const std::string &statement : statements)
            if (statement.rfind("INSERT", 0) == 0)
                inserts.push_back(statement);
        ASSERT_EQ(inserts.size(), 1u) << c.name;
        const std::string head = "INSERT INTO `" + table +
                                 "` (temp, hum, `ts`) VALUES (24.500000, 65.199997, FROM_UNIXTIME(";
        EXPECT_EQ(inserts[0].rfind(head, 0), 0u) << inserts[0];
        EXPECT_EQ(statements.back(), inserts[0]) << c.name;
        EXPECT_TRUE(c.spool || statements.size() == 2u) << c.name;
        auto all = rows();
        ASSERT_EQ(all.size(), ++stored) << c.name;
        ASSERT_EQ(sim.frames().size(), 1u);
        // Decoding begins as the frame's last edge arrives.
        EXPECT_NEAR(all.back().taken, sim.frames()[0].wall, 0.5) << c.name;
        EXPECT_NE(std::fmod(all.back().taken, 1.0), 0.0) << "the fraction of a second is kept";
        EXPECT_EQ(qt::file_exists(spoolFile()), c.spool) << c.name;
        EXPECT_TRUE(spooled().empty()) << c.name;
    }
}

// The server goes away for a few periods: every good reading of the outage
// arrives once it is back, in order, each with the time it was taken.
TEST_F(SpoolTest, ServerStoppedAndStartedAgain) {
    settings(spoolIni());
    qt::SimDaemon sim({"--answer", "drift"});
    qt::Child child({QUAVID_BIN, "-i", "2"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() >= 1; }, 30)) << child.err_so_far();
    db.stop();
    ASSERT_TRUE(
        qt::wait_until([&] { return countOf(child.err_so_far(), "wait in the spool") >= 2; }, 30))
        << child.err_so_far();
    db.start();
    ASSERT_TRUE(qt::wait_until(
        [&] {
            const size_t good = qt::good_readings(child.out_so_far());
            return spooled().empty() && rows().size() == good && good >= 5;
        },
        30))
        << child.err_so_far();
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_NE(r.err.find("Fehler mysql_real_connect():2002"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 reading waits in the spool spool/spool.sqlite\n"), std::string::npos)
        << r.err;

    const auto stored = rows();
    expectSameValues(stored, goodLines(r.out), "outage");
    const auto frames = sim.frames();
    ASSERT_GE(frames.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_NEAR(stored[i].taken, frames[i].wall, 0.5) << "row " << i;
    for (size_t i = 1; i < stored.size(); ++i)
        EXPECT_GT(stored[i].taken - stored[i - 1].taken, 1.5) << "each has its own time";
}

// The database stopped (SIGSTOP: it takes connections and never answers)
// during a periodic run: the readings keep their pace, none is printed as a
// time-out, each is in the spool as soon as it is printed; SIGTERM leaves
// them there, and the next run stores each exactly once, with the time the
// sensor answered.
TEST_F(SpoolTest, DatabaseStoppedDuringAPeriodicRun) {
    constexpr size_t kReadingsWhileStopped = 4;
    // The built-in sql_timeout, 10 s: a store that waited for it would
    // hold the readings back for several periods.
    settings(spoolIni());
    qt::SimDaemon sim({"--answer", "drift"});
    qt::Child child({QUAVID_BIN, "-i", "2"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() >= 1; }, 30)) << child.err_so_far();
    qt::ProcResult r;
    {
        qt::Paused stopped(db.pid());
        const size_t printed = qt::good_readings(child.out_so_far());
        EXPECT_TRUE(qt::wait_until(
            [&] {
                return qt::good_readings(child.out_so_far()) >= printed + kReadingsWhileStopped &&
                       spooled().size() >= kReadingsWhileStopped;
            },
            30))
            << child.out_so_far() << child.err_so_far();
        child.signal(SIGTERM);
        r = child.wait(10);
    }
    EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
    for (const std::string &line : qt::reading_lines(r.out))
        EXPECT_EQ(line.rfind("0 ", 0), 0u) << "a good answer printed as a failure: " << line;
    EXPECT_GE(spooled().size(), kReadingsWhileStopped);

    // A sensor of its own: the last one answered moments ago.
    qt::SimDaemon next({"--answer", "drift"});
    qt::ProcResult last = qt::run({QUAVID_BIN}, options(next));
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_TRUE(spooled().empty()) << last.err;
    std::vector<Reading> printed = goodLines(r.out);
    for (const Reading &g : goodLines(last.out))
        printed.push_back(g);
    const auto stored = rows();
    expectSameValues(stored, printed, "through the stop");
    std::vector<qt::SimFrame> frames = sim.frames();
    for (const qt::SimFrame &f : next.frames())
        frames.push_back(f);
    ASSERT_EQ(frames.size(), stored.size());
    for (size_t i = 0; i < stored.size(); ++i)
        EXPECT_NEAR(stored[i].taken, frames[i].wall, 0.5) << "row " << i;
}

// The forwarder tries again by itself: a reading that met a wrong password
// arrives soon after the password is right, before the next reading (8 s
// later; the first retry comes 1 s after the failure), and the retries
// between readings say nothing.
TEST_F(SpoolTest, ForwarderTriesAgainByItself) {
    settings(wrongPassword(spoolIni()));
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::Child child({QUAVID_BIN, "-i", "8"}, options(sim));
    ASSERT_TRUE(qt::wait_until(
        [&] { return child.err_so_far().find("1 reading waits") != std::string::npos; }, 30))
        << child.err_so_far();
    settings(spoolIni());
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() == 1; }, 30)) << child.err_so_far();
    EXPECT_EQ(qt::reading_lines(child.out_so_far()), std::vector<std::string>{"0 24.5 65.2"})
        << "stored by the next reading, not by a retry";
    // The spool forgets the row just after the server has it.
    EXPECT_TRUE(qt::wait_until([&] { return spooled().empty(); }, 30));
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(countOf(r.err, "Fehler mysql_real_connect():1045"), 1u) << r.err;
    EXPECT_EQ(countOf(r.err, "reading"), 1u) << r.err;
    EXPECT_TRUE(spooled().empty());
}

// Editors and cp empty the settings file before they write it. While the
// spool is on, a reading that meets the file empty waits in the spool, and
// one that meets it cut short keeps the spool's settings of the start:
// nothing is pruned, the change is said once, and everything arrives once
// the file is whole.
TEST_F(SpoolTest, SettingsFileEmptiedOrCutDuringARun) {
    constexpr size_t kBacklogReadings = 100;
    const std::vector<Reading> old = backlog(kBacklogReadings);
    preload(old);
    const std::string whole = spoolIni("spool_max=525600\n");
    const std::string cut = whole.substr(0, whole.size() - std::string("5600\n").size());
    ASSERT_EQ(cut.substr(cut.size() - 12), "spool_max=52");
    settings(wrongPassword(whole));
    qt::SimDaemon sim({"--answer", "drift"});
    qt::Child child({QUAVID_BIN, "-i", "2"}, options(sim));
    ASSERT_TRUE(qt::wait_until(
        [&] { return child.err_so_far().find("101 readings wait") != std::string::npos; }, 30))
        << child.err_so_far();
    // Written in place, as an editor does, not replaced whole.
    const std::string wrongCut = wrongPassword(cut);
    qt::write_file(dir + "/dht22.ini", wrongCut);
    ASSERT_TRUE(qt::wait_until(
        [&] { return child.err_so_far().find("103 readings wait") != std::string::npos; }, 30))
        << child.err_so_far();
    qt::write_file(dir + "/dht22.ini", "");
    ASSERT_TRUE(qt::wait_until(
        [&] { return child.err_so_far().find("105 readings wait") != std::string::npos; }, 30))
        << child.err_so_far();
    qt::write_file(dir + "/dht22.ini", whole);
    ASSERT_TRUE(qt::wait_until(
        [&] {
            const size_t good = qt::good_readings(child.out_so_far());
            return spooled().empty() && rows().size() == kBacklogReadings + good;
        },
        30))
        << child.err_so_far();
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(countOf(r.err, "spool_max in dht22.ini changed to 52: this run keeps 525600, taken "
                             "at its start; the new value takes effect at the next start\n"),
              1u)
        << r.err;
    EXPECT_NE(r.err.find("cannot read sql_table in dht22.ini: the key is missing\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("dropped"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("spool in dht22.ini changed"), std::string::npos) << r.err;
    const auto stored = rows();
    ASSERT_EQ(stored.size(), kBacklogReadings + goodLines(r.out).size());
    for (size_t i = 0; i < old.size(); ++i)
        EXPECT_NEAR(stored[i].taken, old[i].taken, 0.5e-6) << "row " << i;
    expectSameValues({stored.begin() + kBacklogReadings, stored.end()}, goodLines(r.out),
                     "the run's own");
}

// The settings file is read for every reading: three readings with a wrong
// password wait, and go with the fourth once the password is right.
TEST_F(SpoolTest, WrongPasswordForThreeReadingsThenTheRightOne) {
    settings(wrongPassword(spoolIni()));
    qt::SimDaemon sim({"--answer", "drift"});
    qt::Child child({QUAVID_BIN, "-i", "2"}, options(sim));
    ASSERT_TRUE(qt::wait_until(
        [&] {
            return child.err_so_far().find("3 readings wait in the spool") != std::string::npos;
        },
        30))
        << child.err_so_far();
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(spooled().size(), 3u);
    settings(spoolIni());
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() >= 4; }, 30)) << child.err_so_far();
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(countOf(r.err, "Fehler mysql_real_connect():1045"), 3u) << r.err;
    EXPECT_EQ(countOf(r.err, "Server has gone away"), 3u) << r.err;
    for (const char *waiting : {"1 reading waits", "2 readings wait", "3 readings wait"})
        EXPECT_EQ(countOf(r.err, waiting), 1u) << r.err;
    expectSameValues(rows(), goodLines(r.out), "after the login came right");
}

// Kills at random moments while a backlog is forwarded, each followed by a
// restart: in the end the table holds every reading exactly once, with its
// own time.
TEST_F(SpoolTest, KilledAtRandomMomentsWhileForwarding) {
    constexpr size_t kBacklogReadings = 40000;
    constexpr int kKills = 12;
    constexpr int kLatestKillMs = 80;
    const std::vector<Reading> preloaded = backlog(kBacklogReadings);
    preload(preloaded);
    settings(spoolIni());
    // Readings back to back, faster than a real sensor answers: the
    // subject is the spool.
    qt::SimDaemon sim({"--ideal", "--answer", "drift"});
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> killAfterMs(0, kLatestKillMs);
    std::vector<Reading> printed;
    int landedMidway = 0;
    for (int k = 0; k < kKills; ++k) {
        const double since = qt::wall_now();
        qt::Child child({QUAVID_BIN}, options(sim));
        // Once the first batch has reached the server, the reading of this
        // run is in the spool and the forwarding is under way.
        ASSERT_TRUE(qt::wait_until([&] { return !db.statements_since(since).empty(); }, 30, 0.002))
            << child.err_so_far();
        std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs(random)));
        child.signal(SIGKILL);
        qt::ProcResult r = child.wait(10);
        for (const Reading &g : goodLines(r.out))
            printed.push_back(g);
        landedMidway += r.status == 128 + SIGKILL && !spooled().empty();
    }
    qt::ProcResult last = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(last.status, 0) << last.err;
    EXPECT_EQ(last.err, "");
    for (const Reading &g : goodLines(last.out))
        printed.push_back(g);
    EXPECT_GE(landedMidway, kKills / 2) << "most kills should meet a backlog being forwarded";
    EXPECT_TRUE(spooled().empty());

    const auto stored = rows();
    ASSERT_EQ(stored.size(), preloaded.size() + printed.size());
    for (size_t i = 0; i < preloaded.size(); ++i) {
        ASSERT_NEAR(stored[i].taken, preloaded[i].taken, 0.5e-6) << "row " << i;
        ASSERT_NEAR(stored[i].temp, preloaded[i].temp, 0.001) << "row " << i;
        ASSERT_NEAR(stored[i].hum, preloaded[i].hum, 0.001) << "row " << i;
    }
    expectSameValues({stored.begin() + preloaded.size(), stored.end()}, printed, "the runs");
}

// A duplicate of the time key with the same values proves the row is
// stored and is skipped; a different reading at that time, or a duplicate of
// another key, is refused for its content: set aside, said once, and the rest
// goes on.
TEST_F(SpoolTest, DuplicatesOfTheTimeKeyCountAsStoredOnlyWithTheSameValues) {
    const std::vector<Reading> old = backlog(4);
    char sql[256];
    snprintf(sql, sizeof sql,
             "INSERT INTO `%s` (temp, hum, ts) VALUES (%g, %g, FROM_UNIXTIME(%.6f)), "
             "(%g, %g, FROM_UNIXTIME(%.6f))",
             table.c_str(), old[1].temp, old[1].hum, old[1].taken, old[2].temp + 1, old[2].hum,
             old[2].taken);
    db.exec(sql);
    preload(old);
    settings(spoolIni());
    // Readings back to back, faster than a real sensor answers: the
    // subject is the spool.
    qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    char collision[256];
    snprintf(collision, sizeof collision,
             "the server refused the reading %.1f %.1f taken at %.6f: another row holds the same "
             "time: Duplicate entry '",
             old[2].temp, old[2].hum, old[2].taken);
    auto err = qt::split_lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind(collision, 0), 0u) << err[0];
    EXPECT_NE(err[0].find("' for key 'readings_ts'; set it aside in the spool spool/spool.sqlite "
                          "(table refused)"),
              std::string::npos)
        << err[0];
    EXPECT_EQ(rows().size(), 5u) << "the two already there, two others and the new one";
    EXPECT_TRUE(spooled().empty());
    EXPECT_EQ(refused().size(), 1u);

    db.exec("ALTER TABLE `" + table + "` ADD UNIQUE KEY one_temp (temp)");
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    err = qt::split_lines(r.err);
    ASSERT_EQ(err.size(), 1u) << r.err;
    EXPECT_EQ(err[0].rfind("the server refused the reading 24.5 65.2 taken at ", 0), 0u) << err[0];
    EXPECT_NE(err[0].find(": Duplicate entry '24.5' for key 'one_temp'; set it aside in the "
                          "spool spool/spool.sqlite (table refused)"),
              std::string::npos)
        << err[0];
    EXPECT_EQ(rows().size(), 5u);
    EXPECT_TRUE(spooled().empty());
    const auto aside = refused();
    ASSERT_EQ(aside.size(), 2u);
    EXPECT_NE(aside[1].find("Duplicate entry '24.5' for key 'one_temp'"), std::string::npos)
        << aside[1];

    // Once set aside, a reading is not sent again.
    db.exec("ALTER TABLE `" + table + "` DROP KEY one_temp");
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rows().size(), 6u);
    EXPECT_EQ(refused().size(), 2u);
}

// One reading the table refuses in a backlog: set aside with the server's
// reason, said once, and every other reading stored exactly once, on
// transactional and non-transactional tables, with and without the key
// (a MyISAM table keeps the rows before the refused one of a batch).
TEST_F(SpoolTest, RefusedReadingIsSetAsideTheRestStoredOnce) {
    struct Case {
        const char *name;
        std::vector<std::string> alter;
        const char *reason; // the start of the server's message
        bool key;
    };
    const Case cases[] = {
        {"CHECK, InnoDB",
         {"ADD CONSTRAINT hum_range CHECK (hum BETWEEN 0 AND 100)"},
         "CONSTRAINT `hum_range` failed for ",
         true},
        {"CHECK, MyISAM",
         {"ENGINE=MyISAM", "ADD CONSTRAINT hum_range CHECK (hum BETWEEN 0 AND 100)"},
         "CONSTRAINT `hum_range` failed for ",
         true},
        {"CHECK, MyISAM without the key",
         {"ENGINE=MyISAM", "DROP KEY readings_ts",
          "ADD CONSTRAINT hum_range CHECK (hum BETWEEN 0 AND 100)"},
         "CONSTRAINT `hum_range` failed for ",
         false},
        {"out of range, InnoDB",
         {"MODIFY hum DECIMAL(3,1)"},
         "Out of range value for column 'hum'",
         true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        table = db.fresh_table();
        if (c.key)
            db.exec("ALTER TABLE `" + table + "` ADD UNIQUE KEY readings_ts (ts)");
        else
            db.exec("ALTER TABLE `" + table + "` ADD KEY readings_ts (ts)");
        for (const std::string &alter : c.alter)
            db.exec("ALTER TABLE `" + table + "` " + alter);
        qt::remove_tree(dir + "/spool");
        std::vector<Reading> old = backlog(5);
        old[2].hum = 100.5;
        preload(old);
        settings(spoolIni());
        qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
        for (int run = 0; run < 2; ++run) {
            qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
            EXPECT_EQ(r.status, 0) << r.err;
            std::vector<std::string> err = qt::split_lines(r.err);
            if (!c.key) {
                ASSERT_FALSE(err.empty());
                EXPECT_EQ(err[0], "the table " + table +
                                      " has no unique key on (ts): a reading sent again after a "
                                      "lost answer from the server would be stored twice; add "
                                      "UNIQUE KEY (ts)");
                err.erase(err.begin());
            }
            if (run == 0) {
                char head[160];
                snprintf(head, sizeof head,
                         "the server refused the reading %.1f 100.5 taken at %.6f: ", old[2].temp,
                         old[2].taken);
                ASSERT_EQ(err.size(), 1u) << r.err;
                EXPECT_EQ(err[0].rfind(std::string(head) + c.reason, 0), 0u) << err[0];
                EXPECT_NE(err[0].find("; set it aside in the spool spool/spool.sqlite (table "
                                      "refused)"),
                          std::string::npos)
                    << err[0];
            } else {
                EXPECT_TRUE(err.empty()) << "said once: " << r.err;
            }
        }
        const auto stored = rows();
        ASSERT_EQ(stored.size(), old.size() - 1 + 2);
        for (size_t i = 0, row = 0; i < old.size(); ++i) {
            if (i == 2)
                continue;
            EXPECT_NEAR(stored[row].taken, old[i].taken, 0.5e-6) << "row " << row;
            EXPECT_NEAR(stored[row].hum, old[i].hum, 0.001) << "row " << row;
            ++row;
        }
        EXPECT_TRUE(spooled().empty());
        const auto aside = refused();
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].rfind(c.reason, 0), 0u) << aside[0];
    }
}

// Several boards in one table: each stores its source, "<hostname>:<gpio>"
// (of -g) unless sql_source names one. With a unique key on (time, source), two
// boards' readings in the same microsecond are both stored; with the key on
// the time alone the second is refused as a collision and set aside.
TEST_F(SpoolTest, SourceColumnForSeveralBoards) {
    char host[256] = "";
    gethostname(host, sizeof host - 1);
    struct Case {
        const char *name;
        const char *key;
        size_t stored;
        bool collision;
    };
    const Case cases[] = {
        {"key on (ts, source)", "ADD UNIQUE KEY board_ts (ts, source)", 4, false},
        {"key on ts alone", "ADD UNIQUE KEY readings_ts (ts)", 3, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        table = db.fresh_table();
        db.exec("ALTER TABLE `" + table + "` ADD source VARCHAR(64) NULL, " + c.key);
        struct Board {
            std::string ini;
            int offset; // of the values
        };
        const Reading same = backlog(1)[0];
        const std::string base = spoolIni("sql_source_column=source\n");
        const Board boards[] = {{base, 1}, {base + "sql_source=attic\n", 2}};
        std::string errors;
        const std::string home = dir;
        for (const Board &b : boards) {
            dir = qt::make_temp_dir("quavid-board-");
            // The same microsecond on both boards, other values.
            preload({{same.taken, same.temp + b.offset, same.hum}});
            settings(b.ini);
            qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
            qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
            EXPECT_EQ(r.status, 0) << r.err;
            errors += r.err;
            qt::remove_tree(dir);
        }
        dir = home;
        const auto sources = db.query("SELECT source, COUNT(*) FROM `" + table +
                                      "` GROUP BY source ORDER BY source");
        const std::string first = std::string(host) + ":4";
        const std::vector<std::vector<std::string>> expected =
            c.collision ? std::vector<std::vector<std::string>>{{"attic", "1"}, {first, "2"}}
                        : std::vector<std::vector<std::string>>{{"attic", "2"}, {first, "2"}};
        EXPECT_EQ(sources, expected);
        EXPECT_EQ(rows().size(), c.stored);
        EXPECT_EQ(countOf(errors, "another row holds the same time"), c.collision ? 1u : 0u)
            << errors;
        EXPECT_EQ(countOf(errors, "has no unique key"), 0u) << errors;
    }
    // Without a key on the time: the warning names the key to add.
    table = db.fresh_table();
    db.exec("ALTER TABLE `" + table + "` ADD source VARCHAR(64) NULL");
    settings(spoolIni("sql_source_column=source\n"));
    qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "the table " + table +
                         " has no unique key on (ts, source): a reading sent again after a lost "
                         "answer from the server would be stored twice; add UNIQUE KEY (ts, "
                         "source)\n");
    EXPECT_EQ(rows().size(), 1u);

    // Without a spool the row carries its source too.
    settings(db.ini(table) + "sql_source_column=source\nsql_source=cellar\n");
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(db.query("SELECT source FROM `" + table + "` ORDER BY id"),
              (std::vector<std::vector<std::string>>{{std::string(host) + ":4"}, {"cellar"}}));
}

// A server in Europe/Berlin, readings in the hour repeated when its clocks
// go back: each is stored with its own time, none an hour off, none taken
// for a duplicate of another.
TEST_F(SpoolTest, ServerInATimeZoneWithARepeatedHour) {
    db.exec("USE mysql; " +
            qt::run({"mariadb-tzinfo-to-sql", "/usr/share/zoneinfo/Europe/Berlin", "Europe/Berlin"},
                    qt::ProcOptions{})
                .out +
            "\nUSE " + db.database());
    db.exec("SET GLOBAL time_zone = 'Europe/Berlin'");
    // 2026-10-25 00:45, 01:15 and 01:45 UTC: 02:45 summer time, then 02:15
    // and 02:45 winter time in Berlin.
    constexpr double kRepeatedHourStartS = 1792888200; // 00:30 UTC
    std::vector<Reading> repeated;
    for (double minutes : {15, 45, 75})
        repeated.push_back({kRepeatedHourStartS + minutes * 60 + 0.25, 21.0 + minutes / 10, 50.0});
    preload(repeated);
    settings(spoolIni());
    qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    db.exec("SET GLOBAL time_zone = SYSTEM");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const auto stored =
        db.query("SELECT UNIX_TIMESTAMP(ts), temp FROM `" + table + "` ORDER BY ts LIMIT 3");
    ASSERT_EQ(stored.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(std::stod(stored[i][0]), repeated[i].taken, 0.5e-6) << "row " << i;
        EXPECT_NEAR(std::stod(stored[i][1]), repeated[i].temp, 0.001) << "row " << i;
    }
    EXPECT_EQ(rows().size(), 4u);
}

// A full spool drops its oldest readings, each counted; the rest arrive.
TEST_F(SpoolTest, FullSpoolDropsTheOldest) {
    const std::vector<Reading> old = backlog(4);
    preload(old);
    settings(wrongPassword(spoolIni("spool_max=3\n")));
    // Readings back to back, faster than a real sensor answers: the
    // subject is the spool.
    qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(countOf(r.err, "the spool spool/spool.sqlite is full (spool_max=3): dropped its "
                             "oldest reading"),
              2u)
        << r.err;
    EXPECT_NE(r.err.find("(2 dropped so far)"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("3 readings wait in the spool"), std::string::npos) << r.err;
    settings(spoolIni("spool_max=3\n"));
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    // The spool held three; the new reading pushed out one more.
    const auto stored = rows();
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_NEAR(stored[0].taken, old[3].taken, 0.5e-6);
    EXPECT_NEAR(stored[1].temp, 24.5, 0.001);
    EXPECT_NEAR(stored[2].temp, 24.5, 0.001);
}

// A spool that cannot be written ends the logger with status 1 and the
// reason; what it held is kept, and arrives once the spool can be written.
TEST_F(SpoolTest, SpoolThatCannotBeWritten) {
    // As root, file modes are no obstacle: the logger runs without the
    // capabilities that override them.
    const std::vector<std::string> unprivileged =
        geteuid() == 0
            ? std::vector<std::string>{"setpriv", "--bounding-set=-dac_override,-dac_read_search",
                                       "--"}
            : std::vector<std::string>{};
    struct Case {
        const char *name;
        std::string ini;
        std::vector<std::string> launcher;
        std::string message;
    };
    const std::string readOnly = "ro/spool.sqlite";
    mkdir((dir + "/ro").c_str(), 0555);
    const Case cases[] = {
        {"read-only folder", db.ini(table) + "spool=" + readOnly + "\nsql_time_column=ts\n",
         unprivileged, "cannot open the spool ro/spool.sqlite: Permission denied"},
        {"folder that cannot be made",
         db.ini(table) + "spool=ro/sub/spool.sqlite\nsql_time_column=ts\n", unprivileged,
         "cannot create the spool's folder ro/sub: Permission denied"},
        // A file-size limit of 0 fails every write as a full disk does; the
        // signal it would raise is ignored, as the launcher leaves it.
        {"full disk",
         spoolIni(),
         {"bash", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"", "limited"},
         "cannot open the spool spool/spool.sqlite: disk I/O error (File too large)"},
    };
    preload(backlog(2));
    for (const Case &c : cases) {
        settings(c.ini);
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        std::vector<std::string> argv = c.launcher;
        for (const std::string &word : qt::target_command(QUAVID_BIN))
            argv.push_back(word);
        qt::ProcResult r = qt::run(argv, options(sim));
        EXPECT_EQ(r.status, 1) << c.name << ": " << r.err;
        EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << c.name << ": " << r.err;
        EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"}) << c.name;
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_EQ(spooled().size(), 2u) << "the full disk lost nothing the spool held";
    settings(spoolIni());
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows().size(), 3u);
}

// The disk fills while readings wait: the reading that meets it ends the
// logger with status 1 and the reason; every reading committed before stays.
TEST_F(SpoolTest, DiskFillsWhileReadingsWait) {
    settings(wrongPassword(spoolIni()));
    // Readings back to back, faster than a real sensor answers: the
    // subject is the spool.
    qt::SimDaemon sim({"--ideal", "--answer", "drift"});
    std::vector<std::string> argv = {"bash", "-c", "trap '' XFSZ; exec \"$@\"", "logger"};
    for (const std::string &word : qt::target_command(QUAVID_BIN))
        argv.push_back(word);
    argv.insert(argv.end(), {"-i", "2"});
    qt::Child child(argv, options(sim));
    ASSERT_TRUE(qt::wait_until(
        [&] { return child.err_so_far().find("2 readings wait") != std::string::npos; }, 30))
        << child.err_so_far();
    const struct rlimit full = {0, RLIM_INFINITY};
    ASSERT_EQ(prlimit(child.pid(), RLIMIT_FSIZE, &full, nullptr), 0);
    qt::ProcResult r = child.wait(30);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("\ncannot write the spool spool/spool.sqlite: "), std::string::npos)
        << r.err;
    std::vector<Reading> printed = goodLines(r.out);
    ASSERT_EQ(printed.size(), 3u) << r.out;
    printed.pop_back(); // met the full disk: never committed
    EXPECT_EQ(spooled().size(), 2u);

    settings(spoolIni());
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    for (const Reading &g : goodLines(r.out))
        printed.push_back(g);
    expectSameValues(rows(), printed, "after the disk had room again");
}

// A corrupt spool is moved aside, never deleted or overwritten; the next
// reading starts a new one.
TEST_F(SpoolTest, CorruptSpoolIsMovedAside) {
    mkdir((dir + "/spool").c_str(), 0700);
    std::string garbage;
    for (int i = 0; i < 200; ++i)
        garbage += "these are not the pages of an SQLite database\n";
    qt::write_file(spoolFile(), garbage);
    settings(spoolIni());
    // Readings back to back, faster than a real sensor answers: the
    // subject is the spool.
    qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 1);
    const std::string head = "cannot open the spool spool/spool.sqlite: file is not a database; "
                             "moved it aside to spool/spool.sqlite.corrupt-";
    ASSERT_EQ(r.err.rfind(head, 0), 0u) << r.err;
    const std::string aside =
        r.err.substr(r.err.find("spool/spool.sqlite.corrupt-"),
                     r.err.size() - r.err.find("spool/spool.sqlite.corrupt-") - 1);
    EXPECT_EQ(qt::read_file(dir + "/" + aside), garbage);
    EXPECT_FALSE(qt::file_exists(spoolFile()));

    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows().size(), 1u);
    EXPECT_EQ(qt::read_file(dir + "/" + aside), garbage);
}

} // namespace
