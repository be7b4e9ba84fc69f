// Faults around a running logger, each with the outcome it must have: the
// database going away, a blocked insert, the settings file changing under
// it, the GPIO daemon dying or stalling, and answers arriving late.

#include "program.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

using qt::good_readings;
using qt::reading_lines;

// LOCK TABLES ... WRITE on the fixture's connection, released when the test
// ends however it ends: a lock left behind would shut every later test of
// the suite out of its table.
class TableLock {
  public:
    TableLock(qt::MariaDB &db, const std::string &table) : db_(db) {
        db_.exec("LOCK TABLES `" + table + "` WRITE");
    }
    ~TableLock() { release(); }
    TableLock(const TableLock &) = delete;
    TableLock &operator=(const TableLock &) = delete;
    void release() {
        if (held_)
            db_.exec("UNLOCK TABLES");
        held_ = false;
    }

  private:
    qt::MariaDB &db_;
    bool held_ = true;
};

// The gaps of a sensor's answer to `bytes` (0 bits 77 us, 1 bits 120 us)
// whose frame opens `delay_us` after the release.
std::string late_answer(std::initializer_list<uint8_t> bytes, int delay_us) {
    std::string gaps = "gaps:" + std::to_string(delay_us) + ",110,130";
    for (uint8_t byte : bytes)
        for (int bit = 7; bit >= 0; --bit)
            gaps += (byte >> bit) & 1 ? ",120" : ",77";
    return gaps;
}

class Faults : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-fault-");
    std::string table = db.fresh_table();

    Faults() {
        if (!db.running())
            db.start();
        settings(db.ini(table));
    }
    ~Faults() override {
        if (!db.running())
            db.start();
        qt::remove_tree(dir);
    }

    void settings(const std::string &text) { qt::replace_settings(dir, text); }
    qt::ProcOptions options(const qt::SimDaemon &sim) { return qt::program_options(sim, db, dir); }
    // 0 when the count cannot be taken (the query has then failed the test).
    size_t row_count(const std::string &tbl) {
        const Rows count = db.query("SELECT COUNT(*) FROM `" + tbl + "`");
        return count.empty() || count[0].empty() ? 0 : std::stoul(count[0][0]);
    }
    size_t rows() { return row_count(table); }
};

TEST_F(Faults, DatabaseDownAtStart) {
    db.stop();
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 1);
    auto err = qt::split_lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind("Fehler mysql_real_connect():2002 (", 0), 0u) << err[0];
    db.start();
    EXPECT_EQ(rows(), 0u);
}

// The reading that meets the outage ends the logger; all before it is kept.
TEST_F(Faults, DatabaseStoppedBetweenPeriodicReadings) {
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows() >= 2; }, 20)) << child.err_so_far();
    db.stop();
    qt::ProcResult r = child.wait(20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    auto err = qt::split_lines(r.err);
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind("Fehler mysql_real_connect():2002 (", 0), 0u) << err[0];
    db.start();
    const size_t stored = rows();
    EXPECT_EQ(stored + 1, good_readings(r.out)) << "every good reading but the last is stored";

    // Started again once the database is back (and the sensor's minimum
    // interval after its last answer has passed), it goes on where it left off.
    ASSERT_FALSE(sim.starts().empty());
    const double answers_again = sim.starts().back().wall + 2.1;
    ASSERT_TRUE(qt::wait_until([&] { return qt::wall_now() >= answers_again; }, 5));
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(), stored + 1);
}

// An insert that outlasts the period: the next readings' sink calls overlap
// it, and once it is through every good reading is stored.
TEST_F(Faults, InsertBlockedLongerThanThePeriod) {
    // A DHT11, which answers every second (a DHT22 only every other second).
    qt::SimDaemon sim({"--answer", "dht11:24,65"});
    TableLock lock(db, table);
    qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
    // Three start signals while the first insert waits for the lock.
    ASSERT_TRUE(qt::wait_until([&] { return sim.starts().size() >= 3; }, 20));
    EXPECT_EQ(rows(), 0u);
    lock.release();
    ASSERT_TRUE(qt::wait_until([&] { return sim.starts().size() >= 5; }, 20));
    std::this_thread::sleep_for(std::chrono::seconds(2)); // let the late frames through
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    // The frames that queued behind the blocked insert were decoded late:
    // their readings timed out first, then arrived and were stored.
    EXPECT_EQ(rows(), good_readings(r.out)) << r.out;
    EXPECT_GE(rows(), 4u);
}

// An answer that comes after the 250 ms wait: the time-out is reported and
// then the frame is decoded and stored, in sink calls that may overlap.
TEST_F(Faults, FrameDecodedJustAfterTheTimeOut) {
    qt::SimDaemon sim({"--answer", late_answer({0x02, 0x8C, 0x00, 0xF5, 0x83}, 300000)});
    qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows() >= 3; }, 20)) << child.err_so_far();
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.err, "");
    auto lines = reading_lines(r.out);
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "3 0.0 0.0");
    EXPECT_EQ(lines[1], "0 24.5 65.2");
    EXPECT_EQ(rows(), good_readings(r.out));
}

// The settings file is read afresh for each stored reading: whatever it has
// become by then decides, and a broken one ends the logger with status 1.
TEST_F(Faults, SettingsFileChangedBetweenReadings) {
    const std::string other = db.fresh_table();
    struct Case {
        const char *name;
        std::function<void()> change;
        int status;        // 0: still running afterwards
        std::string table; // where the next readings go
    };
    const std::string ini = db.ini(table);
    const Case cases[] = {
        {"replaced", [&] { settings(db.ini(other)); }, 0, other},
        {"edited in place", // appended to: never seen empty or half-written
         [&] { std::ofstream(dir + "/dht22.ini", std::ios::app) << "# edited\n"; }, 0, table},
        {"truncated", [&] { settings(ini.substr(0, ini.find("sql_user") + 5)); }, 1, ""},
        {"emptied", [&] { settings(""); }, 1, ""},
        {"removed", [&] { qt::remove_tree(dir + "/dht22.ini"); }, 1, ""},
        {"made unreadable",
         [&] {
             qt::remove_tree(dir + "/dht22.ini");
             ASSERT_EQ(symlink("/nonexistent/dht22.ini", (dir + "/dht22.ini").c_str()), 0);
         },
         1, ""},
    };
    for (const Case &c : cases) {
        settings(ini);
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
        const size_t before = rows();
        ASSERT_TRUE(qt::wait_until([&] { return rows() > before; }, 20)) << c.name;
        c.change();
        if (c.status == 0) {
            const size_t target_before = row_count(c.table);
            EXPECT_TRUE(qt::wait_until([&] { return row_count(c.table) >= target_before + 2; }, 20))
                << c.name;
            child.signal(SIGTERM);
            EXPECT_EQ(child.wait(10).status, 128 + SIGTERM) << c.name;
        } else {
            qt::ProcResult r = child.wait(20);
            EXPECT_EQ(r.status, 1) << c.name;
            EXPECT_FALSE(r.timed_out) << c.name;
        }
    }
}

// A daemon that dies ends the logger with status 1 and a message, so that a
// supervisor restarts it; once the daemon is back, so is the logger.
TEST_F(Faults, GpioDaemonKilledAndStartedAgain) {
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows() >= 1; }, 20)) << child.err_so_far();
    sim.kill9();
    qt::ProcResult r = child.wait(20);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lost the connection to the GPIO daemon: "), std::string::npos) << r.err;
    const size_t stored = rows();
    EXPECT_EQ(stored, good_readings(r.out));

    sim.restart();
    r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rows(), stored + 1);
}

// A daemon that is only slow, or a sensor that stops answering, changes
// nothing: the logger goes on.
TEST_F(Faults, SlowDaemonOrSilentSensorIsNoFailure) {
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2", "--answer", "none"});
    qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return sim.starts().size() >= 2; }, 20));
    // Stalled for three periods: calls wait for their answers, then go on.
    ASSERT_GT(sim.pid(), 0);
    kill(sim.pid(), SIGSTOP);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    kill(sim.pid(), SIGCONT);
    const size_t starts = sim.starts().size();
    ASSERT_TRUE(qt::wait_until([&] { return sim.starts().size() >= starts + 2; }, 20));
    EXPECT_TRUE(child.running());
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rows(), 1u);
}

// The callback thread held up behind an insert for two periods of -i 30
// handles the answers of a wake-up signal and a reading only afterwards,
// when the periodic thread is long past them: the wake-up's answer (values
// below -30 C here) must still be left undecoded, and the reading's stored.
// The first reading's frame comes after its time-out, so that the reading
// thread's time-outs keep the readings completing while the insert waits.
TEST_F(Faults, LateCallbackThreadStillTellsWakeUpAnswers) {
    qt::SimDaemon sim({"--answer", "dht22:-33.3,11.1",                                  // wake-up
                       "--answer", late_answer({0x01, 0x9B, 0x00, 0xD3, 0x6F}, 300000), // 21.1 C
                       "--answer", "dht22:-44.4,22.2",                                  // wake-up
                       "--answer", "dht22:22.2,42.2",                                   // reading
                       "--answer", "dht22:-55.5,33.3"}); // wake-up...
    // An insert may wait this long for the lock.
    settings(db.ini(table) + "sql_timeout=3600\n");
    TableLock lock(db, table);
    qt::Child child({QUAVID_BIN, "-i", "30"}, options(sim));
    const auto timeouts = [&] {
        size_t n = 0;
        for (const std::string &line : reading_lines(child.out_so_far()))
            n += line.rfind("3 ", 0) == 0;
        return n;
    };
    // The first reading's insert waits; the second reading times out behind it.
    ASSERT_TRUE(qt::wait_until([&] { return timeouts() >= 2; }, 90)) << child.err_so_far();
    EXPECT_EQ(rows(), 0u);
    lock.release();

    const auto stored = [&] {
        return db.query("SELECT temp, hum FROM `" + table + "` ORDER BY id");
    };
    ASSERT_TRUE(qt::wait_until([&] { return stored().size() >= 2; }, 20)) << child.err_so_far();
    std::this_thread::sleep_for(std::chrono::seconds(1)); // whatever else was queued
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    const Rows expected = {{"21.1", "41.099998"}, {"22.200001", "42.200001"}};
    EXPECT_EQ(stored(), expected) << r.out;
    for (const std::string &line : reading_lines(r.out))
        EXPECT_EQ(line.find(" -"), std::string::npos) << "a wake-up answer was read: " << line;
}

} // namespace
