// The run's liveness: the program's own watchdog, which ends a run that has
// stopped completing readings (the GPIO daemon stalled beyond the bound),
// and the service manager's notify messages, read from a datagram socket
// as the manager would. Its cases wait out the 31 s and 60 s bounds, so they
// run concurrently within each case.

#include "notify_socket.h"
#include "program.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Each run of a case in a directory and a table of its own.
struct Place {
    std::string dir, table;
};

class Liveness : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::vector<std::string> dirs;

    ~Liveness() override {
        for (const auto &d : dirs)
            qt::remove_tree(d);
    }

    Place place() {
        Place p{qt::make_temp_dir("quavid-liveness-"), db.fresh_table()};
        qt::replace_settings(p.dir, db.ini(p.table));
        dirs.push_back(p.dir);
        return p;
    }
    qt::ProcOptions options(const qt::SimDaemon &sim, const Place &p,
                            std::vector<std::string> extra_env = {}) {
        return qt::program_options(sim, db, p.dir, extra_env);
    }
    size_t rows(const Place &p) {
        return std::stoul(db.query("SELECT COUNT(*) FROM `" + p.table + "`")[0][0]);
    }
};

// A daemon that stops answering holds the reader's calls for ever: the run
// ends once the bound has passed, with its message and status 1. A healthy
// run beside it, whose sensor falls silent after one reading, lives on past
// the same bound: time-outs are completed readings too.
TEST_F(Liveness, DaemonStoppedBeyondTheBound) {
    qt::SimDaemon single_sim({"--answer", "dht22:24.5,65.2"});
    qt::SimDaemon periodic_sim({"--answer", "dht22:24.5,65.2"});
    qt::SimDaemon healthy_sim({"--answer", "dht22:24.5,65.2", "--answer", "none"});

    const Place single_place = place(), periodic_place = place(), healthy_place = place();

    qt::Paused single_stopped(single_sim.pid());
    const auto single_start = Clock::now();
    qt::Child single({QUAVID_BIN}, options(single_sim, single_place));
    qt::Child healthy({QUAVID_BIN, "-i", "1"}, options(healthy_sim, healthy_place));
    qt::Child periodic({QUAVID_BIN, "-i", "1"}, options(periodic_sim, periodic_place));
    ASSERT_TRUE(qt::wait_until([&] { return rows(periodic_place) >= 2; }, 30))
        << periodic.err_so_far();

    {
        qt::Paused periodic_stopped(periodic_sim.pid());
        const auto stopped_at = Clock::now();
        qt::ProcResult r = periodic.wait(120);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "no reading has completed for 31 s\n");
        // The last reading completed before the stop, at most a period
        // and its wait earlier.
        EXPECT_GE(seconds_since(stopped_at), 31 - 1.5);
        EXPECT_EQ(rows(periodic_place), qt::good_readings(r.out));
    }

    qt::ProcResult r = single.wait(120);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "no reading has completed for 60 s\n");
    EXPECT_GE(seconds_since(single_start), 60 - 0.5);

    ASSERT_TRUE(healthy.running()) << healthy.err_so_far();
    healthy.signal(SIGTERM);
    r = healthy.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    const auto lines = qt::reading_lines(r.out);
    ASSERT_GE(lines.size(), 40u) << r.out;
    EXPECT_EQ(lines[0], "0 24.5 65.2");
    EXPECT_EQ(lines.back(), "3 24.5 65.2");
    EXPECT_EQ(rows(healthy_place), 1u);
}

// A stall well within the bound only delays the readings, in both modes.
TEST_F(Liveness, ShortDaemonStopIsHarmless) {
    constexpr auto kStop = std::chrono::seconds(5);
    qt::SimDaemon single_sim({"--answer", "dht22:24.5,65.2"});
    qt::SimDaemon periodic_sim({"--answer", "dht22:24.5,65.2"});
    const Place single_place = place(), periodic_place = place();
    qt::Child periodic({QUAVID_BIN, "-i", "1"}, options(periodic_sim, periodic_place));
    ASSERT_TRUE(qt::wait_until([&] { return rows(periodic_place) >= 1; }, 30))
        << periodic.err_so_far();
    {
        qt::Paused single_stopped(single_sim.pid());
        qt::Paused periodic_stopped(periodic_sim.pid());
        qt::Child single({QUAVID_BIN}, options(single_sim, single_place));
        std::this_thread::sleep_for(kStop);
        single_stopped.resume();
        periodic_stopped.resume();
        qt::ProcResult r = single.wait(60);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"});
        EXPECT_EQ(rows(single_place), 1u);
    }
    const size_t before = rows(periodic_place);
    ASSERT_TRUE(qt::wait_until([&] { return rows(periodic_place) >= before + 2; }, 30))
        << periodic.err_so_far();
    ASSERT_TRUE(periodic.running());
    periodic.signal(SIGTERM);
    qt::ProcResult r = periodic.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(rows(periodic_place), qt::good_readings(r.out));
}

// "STATUS=last reading <line> at <local time>", with TZ=UTC; the time within
// a generous minute of now.
void expect_status(const std::string &message, const std::string &line) {
    const std::string head = "STATUS=last reading " + line + " at ";
    ASSERT_EQ(message.rfind(head, 0), 0u) << message;
    const std::string when = message.substr(head.size());
    ASSERT_EQ(when.size(), std::string("2026-12-22 10:00:00 UTC").size()) << message;
    EXPECT_EQ(when.substr(19), " UTC") << message;
    struct tm parsed {};
    ASSERT_NE(strptime(when.c_str(), "%Y-%m-%d %H:%M:%S", &parsed), nullptr) << message;
    EXPECT_NEAR(static_cast<double>(timegm(&parsed)), static_cast<double>(time(nullptr)), 60)
        << message;
}

TEST_F(Liveness, NotifyMessages) {
    constexpr double kMessageWaitS = 20;
    const std::string ready = "READY=1\nSTATUS=waiting for the first reading";
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2", "--answer", "none"});
    const Place p = place();

    // Asked for watchdog pings, well beyond the 31 s bound of -i 1.
    {
        qt::NotifySocket manager(p.dir);
        qt::Child child({QUAVID_BIN, "-i", "1"},
                        options(sim, p, {manager.env(), "WATCHDOG_USEC=120000000", "TZ=UTC"}));
        EXPECT_EQ(manager.next(kMessageWaitS), ready);
        std::string m = manager.next(kMessageWaitS);
        ASSERT_EQ(m.rfind("WATCHDOG=1\n", 0), 0u) << m;
        expect_status(m.substr(11), "0 24.5 65.2");
        m = manager.next(kMessageWaitS);
        ASSERT_EQ(m.rfind("WATCHDOG=1\n", 0), 0u) << m;
        expect_status(m.substr(11), "3 24.5 65.2");
        child.signal(SIGTERM);
        qt::ProcResult r = child.wait(10);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(qt::reading_lines(r.out).at(0), "0 24.5 65.2");
    }
    // Not asked for pings: the status alone. A single run too says it is
    // ready and what it read.
    qt::remove_tree(p.dir + "/notify.sock");
    {
        qt::NotifySocket manager(p.dir);
        qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim, p, {manager.env(), "TZ=UTC"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(manager.next(kMessageWaitS), ready);
        expect_status(manager.next(kMessageWaitS), "3 0.0 0.0");
        EXPECT_EQ(manager.next(0.2), "");
    }
}

// With a spool, readings that wait for the database show in the status line.
TEST_F(Liveness, StatusLineShowsTheSpoolsBacklog) {
    qt::SimDaemon sim({"--ideal", "--answer", "dht22:24.5,65.2"});
    const Place p = place();
    std::string ini = db.ini(p.table);
    ini.replace(ini.find("sql_passwd="), std::string("sql_passwd=").size(), "sql_passwd=wrong");
    qt::replace_settings(p.dir, ini + "spool=spool.sqlite\nsql_time_column=ts\n");
    for (const char *waits : {"1 reading waits", "2 readings wait"}) {
        qt::NotifySocket manager(p.dir);
        qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim, p, {manager.env(), "TZ=UTC"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(manager.next(5), "READY=1\nSTATUS=waiting for the first reading");
        const std::string status = manager.next(5);
        EXPECT_EQ(status.rfind("STATUS=last reading 0 24.5 65.2 at ", 0), 0u) << status;
        const std::string tail = std::string("; ") + waits + " in the spool";
        EXPECT_EQ(status.substr(status.size() - std::min(status.size(), tail.size())), tail)
            << status;
        qt::remove_tree(p.dir + "/notify.sock");
    }
    EXPECT_EQ(rows(p), 0u);
}

// A manager's watchdog that would fire before the program's own: the
// program asks it for room beyond its own bound, says so, and runs as asked.
TEST_F(Liveness, ShortManagerWatchdogIsExtended) {
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    const Place p = place();
    qt::NotifySocket manager(p.dir);
    qt::ProcResult r =
        qt::run({QUAVID_BIN}, options(sim, p, {manager.env(), "WATCHDOG_USEC=30000000"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "the service manager's watchdog (30 s) is not longer than the 60 s within "
                     "which a reading must complete: asked it for 90 s\n");
    EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"});
    EXPECT_EQ(manager.next(5), "WATCHDOG_USEC=90000000");
    EXPECT_EQ(manager.next(5), "READY=1\nSTATUS=waiting for the first reading");
    EXPECT_EQ(manager.next(5).rfind("WATCHDOG=1\nSTATUS=last reading 0 24.5 65.2 at ", 0), 0u);
}

} // namespace
