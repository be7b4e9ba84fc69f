// The same program over both paths to the pin: the built binary, the same
// simulated sensor behind the pigpio daemon and behind an emulated kernel
// GPIO chip, and a real MariaDB. Every row must give the same output lines,
// rows, exit status and messages on each path. Then the chip path's own
// failures, each with its message and status 1.

#include "program.h"

#include <gtest/gtest.h>

#include <cmath>
#include <csignal>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::string>>;

constexpr int kPowerGpio = 17;

// A path to the pin: what the simulator is asked to serve, and the options
// that make QUAVID use it.
struct Path {
    const char *name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
};

const Path kPaths[] = {
    {"daemon", {}, {}},
    // Older Raspberry Pi 5 kernels: the header's chip is gpiochip4.
    {"chip", {"--chip-layout", "pi5-old"}, {"--gpio-chip", "auto"}},
};

class Paths : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-paths-");
    std::string table = db.fresh_table();

    Paths() { qt::write_file(dir + "/dht22.ini", db.ini(table) + "sql_time_column=ts\n"); }
    ~Paths() override { qt::remove_tree(dir); }

    static std::vector<std::string> with(std::vector<std::string> a,
                                         const std::vector<std::string> &b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    }
    Rows rows() { return db.query("SELECT temp, hum FROM `" + table + "` ORDER BY id"); }
    std::vector<double> stored_times() {
        std::vector<double> times;
        for (const auto &row :
             db.query("SELECT UNIX_TIMESTAMP(ts) FROM `" + table + "` ORDER BY id"))
            times.push_back(std::stod(row[0]));
        return times;
    }
};

struct Behaviour {
    const char *name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
    std::vector<std::string> lines; // the reading lines
    Rows stored;
    std::string err;
};

void PrintTo(const Behaviour &c, std::ostream *os) {
    *os << c.name;
}

const std::string kPowerNotice =
    "power-cycled the sensor on GPIO " + std::to_string(kPowerGpio) + " after 1 failed readings\n";

const Behaviour kBehaviours[] = {
    {"dht22", {"--answer", "dht22:24.5,65.2"}, {}, {"0 24.5 65.2"}, {{"24.5", "65.199997"}}, ""},
    {"dht22_negative",
     {"--answer", "dht22:-10.1,50.0"},
     {"-m", "2"},
     {"0 -10.1 50.0"},
     {{"-10.1", "50"}},
     ""},
    {"dht11_model",
     {"--answer", "dht11:22,45", "--min-low-ms", "18"},
     {"-m", "1"},
     {"0 22.0 45.0"},
     {{"22", "45"}},
     ""},
    // A DHT11 made since about 2017: tenths of a degree in the fourth byte.
    {"dht11_tenths",
     {"--answer", "bytes:2D,00,16,03,46"},
     {},
     {"0 22.3 45.0"},
     {{"22.299999", "45"}},
     ""},
    // A clone's negative in two's complement: -5.0 C.
    {"clone_negative",
     {"--answer", "bytes:01,F4,FF,CE,C2"},
     {},
     {"0 -5.0 50.0"},
     {{"-5", "50"}},
     ""},
    {"bad_checksum", {"--answer", "dht22:24.5,65.2+badsum"}, {}, {"1 0.0 0.0"}, {}, ""},
    {"no_answer", {"--answer", "none"}, {}, {"3 0.0 0.0"}, {}, ""},
    {"retry",
     {"--answer", "none", "--answer", "dht22:24.5,65.2"},
     {"--retries", "2"},
     {"3 0.0 0.0", "0 24.5 65.2"},
     {{"24.5", "65.199997"}},
     ""},
    // Switched on at the start, cut and restored after the failed reading,
    // and read again once the sensor has settled.
    {"power_cycle",
     {"--power-gpio", std::to_string(kPowerGpio), "--answer", "none", "--answer",
      "dht22:24.5,65.2"},
     {"--retries", "1", "--power-gpio", std::to_string(kPowerGpio), "--power-cycle-after", "1"},
     {"3 0.0 0.0", "0 24.5 65.2"},
     {{"24.5", "65.199997"}},
     kPowerNotice},
};

class Behaves : public Paths, public ::testing::WithParamInterface<std::tuple<Path, Behaviour>> {};

TEST_P(Behaves, AlikeOnBothPaths) {
    const auto &[path, c] = GetParam();
    qt::SimDaemon sim(with(path.sim_args, c.sim_args));
    std::vector<std::string> argv = with(with({QUAVID_BIN}, path.args), c.args);
    qt::ProcResult r = qt::run(argv, qt::program_options(sim, db, dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(qt::reading_lines(r.out), c.lines);
    EXPECT_EQ(rows(), c.stored);

    // The events are read as they come: the kernel never drops one.
    for (const qt::SimChipOp &op : sim.chip_ops())
        EXPECT_NE(op.op, "overflow");

    // A good reading's time is when the sensor's frame ended.
    const std::vector<qt::SimFrame> frames = sim.frames();
    const std::vector<double> times = stored_times();
    if (!times.empty()) {
        ASSERT_FALSE(frames.empty());
        EXPECT_NEAR(times.back(), frames.back().wall, 0.02);
    }
}

INSTANTIATE_TEST_SUITE_P(Table, Behaves,
                         ::testing::Combine(::testing::ValuesIn(kPaths),
                                            ::testing::ValuesIn(kBehaviours)),
                         [](const auto &info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::get<1>(info.param).name;
                         });

class Periodic : public Paths, public ::testing::WithParamInterface<Path> {};

// Every good reading of a periodic run is one row, and the run goes on
// until it is stopped.
TEST_P(Periodic, ReadsEveryPeriodUntilStopped) {
    const Path &path = GetParam();
    qt::SimDaemon sim(with(path.sim_args, {"--answer", "dht22:24.5,65.2"}));
    qt::Child child(with(with({QUAVID_BIN}, path.args), {"-i", "2"}),
                    qt::program_options(sim, db, dir));
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() >= 2; }, 20)) << child.out_so_far();
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(10);
    EXPECT_EQ(r.status, 128 + SIGTERM);
    const std::vector<std::string> lines = qt::reading_lines(r.out);
    ASSERT_GE(lines.size(), 2u);
    for (const std::string &line : lines)
        EXPECT_EQ(line, "0 24.5 65.2");
    EXPECT_EQ(rows().size(), lines.size());
    EXPECT_EQ(r.err, "");
}

INSTANTIATE_TEST_SUITE_P(BothPaths, Periodic, ::testing::ValuesIn(kPaths),
                         [](const auto &info) { return std::string(info.param.name); });

// `auto` finds the header's chip by its label on every layout: a Pi 4
// (whose line 4 is named GPIO_GCLK, so no name would find it), and a Pi 5
// on older and newer kernels, whose chip numbers differ.
struct Layout {
    const char *layout;
    int header_chip;
};

class AutoFinds : public Paths, public ::testing::WithParamInterface<Layout> {};

TEST_P(AutoFinds, TheHeadersChip) {
    const Layout &c = GetParam();
    qt::SimDaemon sim({"--chip-layout", c.layout, "--answer", "dht22:24.5,65.2"});
    qt::ProcResult r =
        qt::run({QUAVID_BIN, "--gpio-chip", "auto"}, qt::program_options(sim, db, dir));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"});
    std::vector<int> requested;
    for (const qt::SimChipOp &op : sim.chip_ops())
        if (op.op == "request") {
            requested.push_back(op.chip);
            EXPECT_EQ(op.consumer, "QUAVID");
            EXPECT_EQ(op.lines, std::vector<unsigned>{4});
        }
    EXPECT_EQ(requested, std::vector<int>{c.header_chip});
    // The model is told by the answer: the DHT11's 18 ms start signal.
    const std::vector<int64_t> pulses = qt::chip_start_pulses_ns(sim.chip_ops(), c.header_chip, 4);
    ASSERT_EQ(pulses.size(), 1u);
    EXPECT_GE(pulses[0], 18000000);
    EXPECT_LT(pulses[0], 60000000);
}

INSTANTIATE_TEST_SUITE_P(Layouts, AutoFinds,
                         ::testing::Values(Layout{"pi4", 0}, Layout{"pi5-old", 4},
                                           Layout{"pi5-new", 0}),
                         [](const auto &info) {
                             std::string name = info.param.layout;
                             for (char &ch : name)
                                 if (ch == '-')
                                     ch = '_';
                             return name;
                         });

// What the chip path says when it cannot have its line: the whole of
// standard error, status 1, and no line driven.
struct Failure {
    const char *name;
    std::vector<std::string> sim_args;
    std::vector<std::string> args;
    std::string message;
};

void PrintTo(const Failure &c, std::ostream *os) {
    *os << c.name;
}

class ChipFailure : public Paths, public ::testing::WithParamInterface<Failure> {};

TEST_P(ChipFailure, NamesTheChipAndTheReason) {
    const Failure &c = GetParam();
    qt::SimDaemon sim(with(c.sim_args, {"--answer", "dht22:24.5,65.2"}));
    qt::ProcResult r = qt::run(with({QUAVID_BIN}, c.args), qt::program_options(sim, db, dir));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(qt::chip_start_pulses_ns(sim.chip_ops(), 4, 4).empty());
    EXPECT_TRUE(qt::chip_start_pulses_ns(sim.chip_ops(), 0, 4).empty());
}

const char kAsk[] =
    "; give the chip's path, e.g. --gpio-chip /dev/gpiochip0 (gpioinfo lists the lines and their "
    "names)";

INSTANTIATE_TEST_SUITE_P(
    Table, ChipFailure,
    ::testing::Values(
        Failure{"missing",
                {"--chip-layout", "pi4"},
                {"--gpio-chip", "/dev/gpiochip7"},
                "cannot open the GPIO chip /dev/gpiochip7: there is no such chip (gpiodetect lists "
                "the chips there are)"},
        Failure{"no_permission",
                {"--chip-layout", "pi5-new", "--chip-no-permission"},
                {"--gpio-chip", "/dev/gpiochip0"},
                "cannot open the GPIO chip /dev/gpiochip0: permission denied; the user needs group "
                "gpio, which owns the chip (gpio on Raspberry Pi OS: sudo usermod -aG gpio $USER, "
                "then log in again)"},
        Failure{"no_permission_auto",
                {"--chip-layout", "pi5-new", "--chip-no-permission"},
                {"--gpio-chip", "auto"},
                "cannot open the GPIO chip /dev/gpiochip0: permission denied; the user needs group "
                "gpio, which owns the chip (gpio on Raspberry Pi OS: sudo usermod -aG gpio $USER, "
                "then log in again)"},
        Failure{"in_use",
                {"--chip-layout", "pi5-old", "--chip-used", "4:4:dht11"},
                {"--gpio-chip", "auto"},
                "/dev/gpiochip4: line 4 is in use by \"dht11\""},
        Failure{"power_line_in_use",
                {"--chip-layout", "pi4", "--chip-used", "0:17:relay"},
                {"--gpio-chip", "auto", "--power-gpio", "17"},
                "/dev/gpiochip0: line 17 is in use by \"relay\""},
        Failure{"beyond_the_lines",
                {"--chip-layout", "pi4"},
                {"--gpio-chip", "/dev/gpiochip1", "-g", "9"},
                "/dev/gpiochip1 (raspberrypi-exp-gpio) has 8 lines, 0-7: there is no line 9"},
        Failure{"no_uapi_v2",
                {"--chip-layout", "pi5-old", "--chip-no-v2"},
                {"--gpio-chip", "auto"},
                "/dev/gpiochip4: the kernel lacks the GPIO character device's uAPI v2 (Linux "
                "5.10 or later needed)"},
        // This machine has no GPIO chips of its own.
        Failure{"auto_without_chips",
                {},
                {"--gpio-chip", "auto"},
                std::string("--gpio-chip auto: found no GPIO chip in /dev") + kAsk}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
