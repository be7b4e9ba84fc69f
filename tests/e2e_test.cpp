// Real readings end to end: the built program, the simulated daemon's sensor
// models and a real MariaDB, in single and periodic mode.

#include "program.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

class EndToEnd : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-e2e-");
    std::string table = db.fresh_table();

    EndToEnd() { qt::write_file(dir + "/dht22.ini", db.ini(table)); }
    ~EndToEnd() override { qt::remove_tree(dir); }

    qt::ProcOptions options(const qt::SimDaemon &sim) { return qt::program_options(sim, db, dir); }
    Rows rows() { return db.query("SELECT temp, hum FROM `" + table + "` ORDER BY id"); }
};

struct Single {
    const char *name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
    std::string line; // the reading line
    Rows stored;
};

void PrintTo(const Single &c, std::ostream *os) {
    *os << c.name;
}

class SingleReading : public EndToEnd, public ::testing::WithParamInterface<Single> {};

TEST_P(SingleReading, PrintsAndStoresWhatTheSensorSent) {
    const Single &c = GetParam();
    qt::SimDaemon sim(c.sim_args);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), QUAVID_BIN);
    qt::ProcResult r = qt::run(argv, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), c.line + "\n");
    EXPECT_EQ(r.out.find("sql_table: ") != std::string::npos, !c.stored.empty()) << r.out;
    EXPECT_EQ(rows(), c.stored);
    EXPECT_EQ(sim.starts().size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Sensors, SingleReading,
    ::testing::Values(
        Single{
            "dht22", {"--answer", "dht22:24.5,65.2"}, {}, "0 24.5 65.2", {{"24.5", "65.199997"}}},
        Single{"dht22_negative",
               {"--answer", "dht22:-10.1,50.0"},
               {"-m", "2"},
               "0 -10.1 50.0",
               {{"-10.1", "50"}}},
        // Nominal pulses jittered by up to 8 us; on top of a real sensor's
        // spread that much would leave the bit windows.
        Single{"dht22_jitter",
               {"--ideal", "--answer", "dht22:30.2,55.5+jitter=8"},
               {},
               "0 30.2 55.5",
               {{"30.200001", "55.5"}}},
        Single{"dht11_auto", {"--answer", "dht11:22,45"}, {}, "0 22.0 45.0", {{"22", "45"}}},
        Single{"dht11_model",
               {"--answer", "dht11:22,45", "--min-low-ms", "18"},
               {"-m", "1"},
               "0 22.0 45.0",
               {{"22", "45"}}},
        // A DHT11 does not answer the 1 ms signal meant for the other models.
        Single{"dht11_short_signal",
               {"--answer", "dht11:22,45", "--min-low-ms", "18"},
               {"-m", "2"},
               "3 0.0 0.0",
               {}},
        Single{
            "dht22_frame_as_dht11", {"--answer", "dht22:24.5,65.2"}, {"-m", "1"}, "2 0.0 0.0", {}},
        Single{"bad_checksum", {"--answer", "dht22:24.5,65.2+badsum"}, {}, "1 0.0 0.0", {}},
        Single{"lost_edge", {"--answer", "dht22:24.5,65.2+drop=20"}, {}, "3 0.0 0.0", {}},
        Single{"extra_edge", {"--answer", "dht22:24.5,65.2+extra=10"}, {}, "1 0.0 0.0", {}},
        // Glitches of 2-5 us: a daemon sampling every microsecond sees them
        // all; one sampling every 5 us (the default) misses some.
        Single{"noise",
               {"--sample-us", "1", "--answer", "dht22:24.5,65.2+noise=2"},
               {},
               "3 0.0 0.0",
               {}},
        Single{"no_answer", {"--answer", "none"}, {}, "3 0.0 0.0", {}}));

// Periodic mode over a mixed run of answers: every good reading printed is
// exactly one row, in order, and nothing else is stored.
TEST_F(EndToEnd, PeriodicReadingsStoreEveryGoodOneOnly) {
    // A real sensor's spread and 2 us of jitter more stay within the bit
    // windows on the daemon's 5 us grid.
    const std::vector<std::string> answers = {"dht22:24.5,65.2",          "dht22:24.6,65.0+badsum",
                                              "dht22:-0.5,70.1+jitter=2", "none",
                                              "dht22:24.7,64.9+drop=3",   "dht11:23,40",
                                              "dht22:24.8,64.8"};
    std::vector<std::string> sim_args;
    for (const auto &a : answers) {
        sim_args.push_back("--answer");
        sim_args.push_back(a);
    }
    qt::SimDaemon sim(sim_args);
    // Every 2 s: a DHT22 answers no start signal within 2 s of its last answer.
    qt::Child child({QUAVID_BIN, "-i", "2"}, options(sim));
    ASSERT_TRUE(qt::wait_until(
        [&] { return qt::reading_lines(child.out_so_far()).size() >= answers.size(); }, 60))
        << child.err_so_far();
    // A reading line is shown before its row is stored.
    EXPECT_TRUE(
        qt::wait_until([&] { return rows().size() >= qt::good_readings(child.out_so_far()); }, 10));
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = qt::reading_lines(r.out);
    const std::vector<std::string> expected = {"0 24.5 65.2", "1 24.5 65.2", "0 -0.5 70.1",
                                               "3 -0.5 70.1", "3 -0.5 70.1", "0 23.0 40.0",
                                               "0 24.8 64.8"};
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(lines[i], expected[i]) << "reading " << i;
    Rows stored = rows();
    size_t good = 0;
    for (const auto &l : lines)
        good += l[0] == '0';
    EXPECT_EQ(stored.size(), good);
    ASSERT_GE(stored.size(), 4u);
    EXPECT_EQ(stored[0], (std::vector<std::string>{"24.5", "65.199997"}));
    EXPECT_EQ(stored[1], (std::vector<std::string>{"-0.5", "70.099998"}));
    EXPECT_EQ(stored[2], (std::vector<std::string>{"23", "40"}));
    EXPECT_EQ(stored[3], (std::vector<std::string>{"24.799999", "64.800003"}));
}

// A 30 s period sends a wake-up signal 4 s before the reading; the sensor's
// answer to it is captured and thrown away, and only the reading's own
// answer reaches the table.
TEST_F(EndToEnd, WakeUpAnswerIsNotDecoded) {
    qt::SimDaemon sim({"--answer", "dht22:11.1,22.2", "--answer", "dht22:24.5,65.2"});
    const double t0 = qt::wall_now();
    qt::Child child({QUAVID_BIN, "-i", "30"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() == 1; }, 45)) << child.err_so_far();
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    auto starts = sim.starts();
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_NEAR(starts[0].wall - t0, 26.0, 1.5);
    EXPECT_NEAR(starts[1].wall - starts[0].wall, 4.0, 0.5);
    EXPECT_EQ(sim.frames().size(), 2u) << "the sensor answered both";
    EXPECT_EQ(r.out.rfind("0 24.5 65.2\n", 0), 0u) << r.out;
    EXPECT_EQ(r.out.find("11.1"), std::string::npos);
    EXPECT_EQ(rows(), (Rows{{"24.5", "65.199997"}}));
}

// Why periods from 30 s on send a wake-up signal: a sensor answers with what
// it measured when it was last asked. The first reading of -i 30 carries what
// the sensor measured at the wake-up 4 s before, fresh; that of -i 29, with
// no wake-up, what it measured 29 s before (here: when it was switched on),
// stale by the room's change since.
TEST_F(EndToEnd, WakeUpSignalMakesPeriodicReadingsFresh) {
    struct Run {
        explicit Run(const char *p) : period(p) {}
        const char *period;
        std::string dir = qt::make_temp_dir("quavid-e2e-");
        std::string table = qt::MariaDB::shared().fresh_table();
        std::unique_ptr<qt::SimDaemon> sim =
            std::make_unique<qt::SimDaemon>(std::vector<std::string>{"--answer", "drift"});
        std::unique_ptr<qt::Child> child;
    };
    Run runs[] = {Run("30"), Run("29")};
    for (Run &run : runs) {
        qt::write_file(run.dir + "/dht22.ini", db.ini(run.table));
        run.child =
            std::make_unique<qt::Child>(std::vector<std::string>{QUAVID_BIN, "-i", run.period},
                                        qt::program_options(*run.sim, db, run.dir));
    }
    auto stored = [&](const Run &run) {
        return db.query("SELECT temp, hum FROM `" + run.table + "` ORDER BY id");
    };
    for (Run &run : runs) {
        SCOPED_TRACE(std::string("-i ") + run.period);
        ASSERT_TRUE(qt::wait_until([&] { return !stored(run).empty(); }, 45))
            << run.child->err_so_far();
        run.child->signal(SIGTERM);
        run.child->wait(10);
    }

    // The values a start signal's answer carried, and those the sensor
    // measured at it, as the daemon logged them.
    auto values = [](const std::string &text, char separator) {
        size_t at = text.find(separator);
        return std::make_pair(std::stod(text.substr(0, at)), std::stod(text.substr(at + 1)));
    };
    for (Run &run : runs) {
        SCOPED_TRACE(std::string("-i ") + run.period);
        Rows rows = stored(run);
        ASSERT_FALSE(rows.empty());
        auto [temp, hum] = std::make_pair(std::stod(rows[0][0]), std::stod(rows[0][1]));
        std::vector<qt::SimStart> starts = run.sim->starts();
        bool woken = std::string(run.period) == "30";
        ASSERT_EQ(starts.size(), woken ? 2u : 1u); // the wake-up, then the reading
        const qt::SimStart &reading = starts.back();
        auto [now_temp, now_hum] = values(reading.measured, ',');
        if (woken) {
            EXPECT_NEAR(reading.age_ms, 4000, 1000) << "measured at the wake-up";
            EXPECT_NEAR(temp, now_temp, 0.4) << "within a few tenths of the room now";
            EXPECT_NEAR(hum, now_hum, 0.7);
        } else {
            EXPECT_GE(reading.age_ms, 28000) << "measured at power-up";
            EXPECT_LE(temp, now_temp - 0.5) << "the room has warmed since";
            EXPECT_GE(hum, now_hum + 1.5) << "and dried";
        }
    }
    for (Run &run : runs)
        qt::remove_tree(run.dir);
}

} // namespace
