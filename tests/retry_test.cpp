// Retries after failed readings and power-cycling a sensor that keeps
// failing: the built program against the simulated daemon and a real
// MariaDB. The daemon's log shows every start signal and every write to the
// power pin with its time, from which the tests read the schedule.

#include "QUAVID.h"
#include "program.h"

#include <gtest/gtest.h>
#include <pigpiod_if2.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr int kPowerGpio = 17;
// The program's pauses, which the schedule is checked against.
constexpr double kMinIntervalS = 2.0; // between readings of a DHT22
constexpr double kPowerOffS = 2.0;
constexpr double kPowerUpSettleS = 2.0;
// A reading that times out: the 18 ms start signal and five 50 ms polls.
constexpr double kTimedOutReadingS = 0.268;
// Room for a loaded machine (or an emulated one) above the pauses.
constexpr double kSlackS = 0.6;
// How long a good reading's store may take once its line is shown.
constexpr double kStoreWaitS = 10;

const std::string kGood = "dht22:24.5,65.2";

std::vector<std::string> answers(const std::vector<std::string> &list) {
    std::vector<std::string> args;
    for (const std::string &a : list) {
        args.push_back("--answer");
        args.push_back(a);
    }
    return args;
}

struct PowerWrite {
    double wall;
    int level;
};

std::vector<PowerWrite> powerWrites(const qt::SimDaemon &sim, int gpio) {
    std::vector<PowerWrite> writes;
    for (const qt::SimCmd &c : sim.cmds())
        if (c.name == "WRITE" && c.p1 == gpio)
            writes.push_back({c.wall, static_cast<int>(c.p2)});
    return writes;
}

std::vector<double> startWalls(const qt::SimDaemon &sim) {
    std::vector<double> walls;
    for (const qt::SimStart &s : sim.starts())
        walls.push_back(s.wall);
    return walls;
}

std::string notice(int gpio, int failed) {
    return "power-cycled the sensor on GPIO " + std::to_string(gpio) + " after " +
           std::to_string(failed) + " failed readings\n";
}

class Retry : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-retry-");
    std::string table = db.fresh_table();

    Retry() { qt::write_file(dir + "/dht22.ini", db.ini(table)); }
    ~Retry() override { qt::remove_tree(dir); }

    qt::ProcOptions options(const qt::SimDaemon &sim) { return qt::program_options(sim, db, dir); }
    size_t rows() { return db.query("SELECT temp FROM `" + table + "`").size(); }

    // Runs QUAVID in periodic mode until `done` holds, then ends it.
    qt::ProcResult runUntil(const qt::SimDaemon &sim, std::vector<std::string> args,
                            const std::function<bool(const std::string &out)> &done,
                            double timeout_s = 60) {
        args.insert(args.begin(), QUAVID_BIN);
        qt::Child child(args, options(sim));
        EXPECT_TRUE(qt::wait_until([&] { return done(child.out_so_far()); }, timeout_s))
            << child.out_so_far() << child.err_so_far();
        // A reading line is shown before its row is stored: let the stores
        // of the good readings seen so far finish.
        EXPECT_TRUE(qt::wait_until([&] { return rows() >= qt::good_readings(child.out_so_far()); },
                                   kStoreWaitS));
        child.signal(SIGTERM);
        return child.wait(10);
    }
};

// Every other answer fails; one retry, made within the period, gets the
// good one, so every period stores a row, and the readings keep their
// period's pace.
TEST_F(Retry, EveryOtherAnswerFailingStillStoresARowEveryPeriod) {
    qt::SimDaemon sim(answers({"none", kGood, kGood + "+badsum", kGood}));
    qt::ProcResult r = runUntil(sim, {"-i", "5", "--retries", "1"},
                                [](const std::string &out) { return qt::good_readings(out) >= 2; });
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = qt::reading_lines(r.out);
    const std::vector<std::string> expected = {"3 0.0 0.0", "0 24.5 65.2", "1 24.5 65.2",
                                               "0 24.5 65.2"};
    EXPECT_EQ(lines, expected);
    EXPECT_EQ(rows(), qt::good_readings(r.out));

    const std::vector<double> starts = startWalls(sim);
    ASSERT_EQ(starts.size(), 4u);
    for (size_t period = 0; period < 2; ++period) {
        const double first = starts[2 * period], retry = starts[2 * period + 1];
        EXPECT_GE(retry - first, kMinIntervalS) << "period " << period;
        EXPECT_LE(retry - first, kMinIntervalS + kTimedOutReadingS + kSlackS)
            << "period " << period;
        if (period > 0) { // a period after the end of the first reading
            EXPECT_NEAR(first - starts[2 * period - 2], 5.0 + kTimedOutReadingS / 2,
                        kTimedOutReadingS / 2 + kSlackS)
                << "period " << period;
        }
    }
}

// A sensor that never answers: of three retries only the first fits before
// the next reading (a retry must end 2 s before it), and the period's
// readings come on time.
TEST_F(Retry, RetriesNeverMoveTheSchedule) {
    qt::SimDaemon sim(answers({"none"}));
    qt::ProcResult r = runUntil(sim, {"-i", "5", "--retries", "3"}, [](const std::string &out) {
        return qt::reading_lines(out).size() >= 3;
    });
    EXPECT_EQ(r.err, "");
    const std::vector<double> starts = startWalls(sim);
    ASSERT_GE(starts.size(), 3u);
    for (size_t first = 0; first + 2 < starts.size(); first += 2) {
        const double retry = starts[first + 1] - starts[first];
        const double next = starts[first + 2] - starts[first];
        // The retry 2 s after the reading's end; the next reading a period
        // after it, with no second retry between.
        EXPECT_GE(retry, kMinIntervalS + kTimedOutReadingS) << "signal " << first;
        EXPECT_LE(retry, kMinIntervalS + kTimedOutReadingS + kSlackS) << "signal " << first;
        EXPECT_GE(next, 5.0 + kTimedOutReadingS) << "signal " << first;
        EXPECT_LE(next, 5.0 + kTimedOutReadingS + kSlackS) << "signal " << first;
    }
    EXPECT_EQ(rows(), 0u);
}

// A sensor that latches up after one answer and answers nothing until its
// supply has been cut: after two failed readings the supply is cut for 2 s
// and restored; the reading due 2 s after the restore falls inside the
// sensor's settling time and is skipped, the one after it comes on the old
// schedule, and the sensor answers again.
TEST_F(Retry, LatchedSensorIsPowerCycledAndRowsResume) {
    qt::SimDaemon sim({"--power-gpio", std::to_string(kPowerGpio), "--answer", kGood + "+latch=1"});
    const double t0 = qt::wall_now();
    qt::ProcResult r = runUntil(
        sim, {"-i", "3", "--power-gpio", std::to_string(kPowerGpio), "--power-cycle-after", "2"},
        [](const std::string &out) { return qt::good_readings(out) >= 2; });
    EXPECT_EQ(r.err, notice(kPowerGpio, 2));
    EXPECT_EQ(qt::reading_lines(r.out), (std::vector<std::string>{"0 24.5 65.2", "3 24.5 65.2",
                                                                  "3 24.5 65.2", "0 24.5 65.2"}));
    EXPECT_EQ(rows(), 2u);

    const std::vector<qt::SimStart> starts = sim.starts();
    const std::vector<qt::SimPower> power = sim.powers();
    ASSERT_EQ(starts.size(), 4u);
    ASSERT_EQ(power.size(), 3u);
    EXPECT_EQ(starts[1].answer, "latched");
    EXPECT_EQ(starts[2].answer, "latched");
    EXPECT_EQ(starts[3].answer, kGood + "+latch=1");
    // Switched on at start (the pin was an input), then off and on again.
    EXPECT_TRUE(power[0].powered);
    EXPECT_FALSE(power[1].powered);
    EXPECT_TRUE(power[2].powered);
    EXPECT_LT(power[0].wall - t0, 1.0);
    EXPECT_GE(starts[0].wall - power[0].wall, kPowerUpSettleS);
    EXPECT_NEAR(starts[0].wall - t0, 3.0, kSlackS);

    EXPECT_GT(power[1].wall, starts[2].wall);
    EXPECT_LT(power[1].wall - starts[2].wall, kTimedOutReadingS + kSlackS);
    EXPECT_GE(power[2].wall - power[1].wall, kPowerOffS);
    EXPECT_LT(power[2].wall - power[1].wall, kPowerOffS + kSlackS);
    EXPECT_GE(starts[3].wall - power[2].wall, kPowerUpSettleS);
    // One period skipped: two periods after the third reading's end.
    EXPECT_NEAR(starts[3].wall - starts[2].wall, 2 * 3.0 + kTimedOutReadingS, kSlackS);
}

struct Single {
    const char *name;
    std::vector<std::string> answers;
    std::vector<std::string> args;
    std::vector<std::string> lines;
    size_t rows;
    std::string err;
    std::vector<int> power_levels; // written to the power pin, in order
};

void PrintTo(const Single &c, std::ostream *os) {
    *os << c.name;
}

class SingleMode : public Retry, public ::testing::WithParamInterface<Single> {};

// Single mode takes the whole series, then ends with status 0. Every start
// signal keeps the sensor's minimum interval from the end of the reading
// before, and 2 s from the supply's return.
TEST_P(SingleMode, TakesTheSeriesThenEnds) {
    const Single &c = GetParam();
    qt::SimDaemon sim(answers(c.answers));
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), QUAVID_BIN);
    qt::ProcResult r = qt::run(argv, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(qt::reading_lines(r.out), c.lines);
    EXPECT_EQ(rows(), c.rows);

    const std::vector<double> starts = startWalls(sim);
    ASSERT_EQ(starts.size(), c.lines.size());
    for (size_t i = 1; i < starts.size(); ++i)
        EXPECT_GE(starts[i] - starts[i - 1], kMinIntervalS) << "signal " << i;

    int gpio = -1;
    for (size_t i = 0; i + 1 < c.args.size(); ++i)
        if (c.args[i] == "--power-gpio")
            gpio = std::stoi(c.args[i + 1]);
    const std::vector<PowerWrite> power = powerWrites(sim, gpio);
    std::vector<int> levels;
    for (const PowerWrite &w : power)
        levels.push_back(w.level);
    EXPECT_EQ(levels, c.power_levels);
    for (size_t i = 0; i < power.size(); ++i) {
        if (i % 2 == 1 && i + 1 < power.size()) { // off, then on again
            EXPECT_GE(power[i + 1].wall - power[i].wall, kPowerOffS);
        }
        for (double s : starts) {
            if (i % 2 == 0 && s > power[i].wall) {
                EXPECT_GE(s - power[i].wall, kPowerUpSettleS) << "power write " << i;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Series, SingleMode,
    ::testing::Values(Single{"retries_until_good",
                             {"none", kGood + "+badsum", kGood, "none"},
                             {"--retries", "5"},
                             {"3 0.0 0.0", "1 0.0 0.0", "0 24.5 65.2"},
                             1,
                             "",
                             {}},
                      Single{"retries_used_up",
                             {"none"},
                             {"--retries", "2", "-m", "2"},
                             {"3 0.0 0.0", "3 0.0 0.0", "3 0.0 0.0"},
                             0,
                             "",
                             {}},
                      Single{"power_cycle_within_the_series",
                             {"none", "none", kGood},
                             {"--retries=3", "--power-gpio", "17", "--power-cycle-after", "2"},
                             {"3 0.0 0.0", "3 0.0 0.0", "0 24.5 65.2"},
                             1,
                             notice(17, 2),
                             {1, 0, 1}},
                      // The last attempt's cycle is still made, for the next run to find
                      // a fresh sensor; the supply is cut at level 1 here.
                      Single{"power_cycle_after_the_last_reading",
                             {"none"},
                             {"--power-gpio", "5", "--power-off-level", "1", "--power-cycle-after",
                              "1"},
                             {"3 0.0 0.0"},
                             0,
                             notice(5, 1),
                             {0, 1, 0}}));

// A power pin already driving the supply on is left alone, and the reading
// comes at once; one driving it off is switched on, 2 s before the reading.
TEST_F(Retry, PowerPinIsSwitchedOnOnlyWhenItIsNotOn) {
    for (int level : {1, 0}) {
        qt::SimDaemon sim(answers({kGood}));
        std::string host = "127.0.0.1", port = sim.port_str();
        const int pi = pigpio_start(host.data(), port.data());
        ASSERT_GE(pi, 0);
        ASSERT_EQ(gpio_write(pi, kPowerGpio, static_cast<unsigned>(level)), 0);
        pigpio_stop(pi);

        const double t0 = qt::wall_now();
        qt::ProcResult r =
            qt::run({QUAVID_BIN, "--power-gpio", std::to_string(kPowerGpio)}, options(sim));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"});
        const std::vector<PowerWrite> power = powerWrites(sim, kPowerGpio);
        const std::vector<double> starts = startWalls(sim);
        ASSERT_EQ(starts.size(), 1u);
        if (level == 1) {
            EXPECT_EQ(power.size(), 1u) << "only the test's own write";
            EXPECT_LT(starts[0] - t0, kPowerUpSettleS - kSlackS);
        } else {
            ASSERT_EQ(power.size(), 2u);
            EXPECT_EQ(power[1].level, 1);
            EXPECT_GE(starts[0] - power[1].wall, kPowerUpSettleS);
        }
    }
}

std::atomic<int> cyclesNoticed{0};
void countCycle(int, int) {
    cyclesNoticed.fetch_add(1);
}

// The reader stopped while the supply is cut (its periodic thread asleep in
// the cut) returns only once the supply is back: a stop never leaves the
// sensor unpowered.
TEST(RetryReader, StopDuringThePowerCutRestoresTheSupplyFirst) {
    qt::SimDaemon sim;
    std::string host = "127.0.0.1", port = sim.port_str();
    const int pi = pigpio_start(host.data(), port.data());
    ASSERT_GE(pi, 0);
    QUAVID_reader *r = QUAVID(pi, 4, MODEL_OTHER, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(QUAVID_power(r, 4, 0, 1, countCycle), -1) << "the sensor's own pin";
    ASSERT_EQ(QUAVID_power(r, kPowerGpio, 0, 1, countCycle), 0);
    QUAVID_auto_read(r, 3); // the first reading, unanswered, starts the cycle
    ASSERT_TRUE(qt::wait_until(
        [&] {
            const auto w = powerWrites(sim, kPowerGpio);
            return w.size() == 2 && w[1].level == 0;
        },
        20));
    QUAVID_cancel(r);
    const double stopped = qt::wall_now();
    const std::vector<PowerWrite> power = powerWrites(sim, kPowerGpio);
    ASSERT_EQ(power.size(), 3u);
    EXPECT_EQ(power[2].level, 1);
    EXPECT_GE(power[2].wall - power[1].wall, kPowerOffS);
    EXPECT_LE(power[2].wall, stopped);
    EXPECT_EQ(cyclesNoticed.load(), 1);
    pigpio_stop(pi);
}

// Without the new options the daemon sees what it always saw: the pin made
// an input at creation, then per reading the line driven low and released,
// a period plus the reading's time apart; nothing else changes or asks
// after any line.
TEST_F(Retry, WithoutTheNewOptionsTheSignalsAreUnchanged) {
    qt::SimDaemon sim;
    qt::ProcResult r = runUntil(sim, {"-i", "1"}, [](const std::string &out) {
        return qt::reading_lines(out).size() >= 4;
    });
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lineCmds;
    std::vector<double> lowered;
    for (const qt::SimCmd &c : sim.cmds()) {
        if (c.name == "MODES" || c.name == "WRITE" || c.name == "MODEG" || c.name == "READ" ||
            c.name == "PUD") {
            lineCmds.push_back(c.name + " " + std::to_string(c.p1) + " " + std::to_string(c.p2));
            if (c.name == "WRITE")
                lowered.push_back(c.wall);
        }
    }
    ASSERT_GE(lowered.size(), 4u);
    std::vector<std::string> expected = {"MODES 4 0"};
    for (size_t i = 0; i < lowered.size(); ++i) {
        expected.push_back("WRITE 4 0");
        expected.push_back("MODES 4 0");
    }
    EXPECT_EQ(lineCmds, expected);
    for (size_t i = 1; i < lowered.size(); ++i) {
        EXPECT_GE(lowered[i] - lowered[i - 1], 1.0 + kTimedOutReadingS);
        EXPECT_LE(lowered[i] - lowered[i - 1], 1.0 + kTimedOutReadingS + kSlackS);
    }
}

} // namespace
