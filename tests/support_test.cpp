// The fixtures every other test stands on: process runner, simulated daemon
// and throwaway MariaDB, each exercised against the real thing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <netinet/in.h>
#include <pigpiod_if2.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <thread>

#include "mariadb_fixture.h"
#include "proc.h"
#include "sim_fixture.h"

namespace {

using namespace std::chrono_literals;

// 4 * 1048576 = 4194304 bytes. The big-output test also expects this number as text, because `wc
// -c` prints it.
constexpr size_t kBigOutputBytes = 4 << 20;
// pigpio's mode number for an output (the compat pigpio.h leaves it out).
constexpr int kModeOutput = 1;

// The steady clock is used because a change of the system time during a test must not stretch or
// shrink the measured duration.
double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Gone, or a zombie that only waits for its new parent to reap it.
bool pid_gone(pid_t pid) {
    // Signal 0 delivers nothing and only asks whether the pid exists. Failure with an errno other
    // than ESRCH, such as EPERM, means that a process is still there.
    if (kill(pid, 0) != 0 && errno == ESRCH)
        return true;
    std::string stat = qt::read_file("/proc/" + std::to_string(pid) + "/stat");
    // The program name stands in parentheses and may itself hold blanks or a ')', so the search
    // runs from the end. In "123 (sh) Z 1 ..." the four characters from the last ')' are ") Z ",
    // which marks a zombie. Text without a ')' counts as not gone.
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren, 4, ") Z ") == 0;
}

// True when something on the loopback address accepts a connection to the port; the connection is
// closed at once. If socket() fails, connect() gets -1 and fails too, so the answer is false.
bool tcp_connectable(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

// Splits each line at its first '=', so a value may hold further ones. Lines without '=', such as
// a section header, are skipped, nothing is trimmed, and a repeated key keeps its last value.
std::map<std::string, std::string> ini_keys(const std::string &text) {
    std::map<std::string, std::string> keys;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line))
        if (size_t eq = line.find('='); eq != std::string::npos)
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    return keys;
}

// One row of the table below: argv and opt go into qt::run, and the other fields are what its
// result must equal.
struct RunCase {
    const char *name;
    std::vector<std::string> argv;
    qt::ProcOptions opt;
    // The exit code, or 128 plus the signal number for a process killed by a signal: SIGTERM is
    // 15, so 143.
    int status;
    std::string out, err;
};

TEST(Proc, RunCapturesOutputStatusAndEnvironment) {
    const std::string dir = qt::make_temp_dir("qt-proc.");
    // Set in the test's own environment so that a child would inherit it. The second case lists
    // the bare name, without '=', which must remove it; the shell's `${...-unset}` then prints
    // "unset".
    setenv("QT_SUPPORT_DROPPED", "still here", 1);
    const std::vector<RunCase> cases = {
        {"streams and exit code",
         {"sh", "-c", "echo out; echo err >&2; exit 3"},
         {},
         3,
         "out\n",
         "err\n"},
        {"environment added and removed",
         {"sh", "-c", "echo \"$QT_ADDED ${QT_SUPPORT_DROPPED-unset}\""},
         {.env = {"QT_ADDED=1", "QT_SUPPORT_DROPPED"}},
         0,
         "1 unset\n",
         ""},
        {"working directory", {"pwd"}, {.cwd = dir}, 0, dir + "\n", ""},
        {"stdin", {"cat"}, {.stdin_data = "line one\nline two"}, 0, "line one\nline two", ""},
        {"killed by a signal", {"sh", "-c", "kill -TERM $$"}, {}, 128 + SIGTERM, "", ""},
        {"unknown program",
         {"qt-no-such-program"},
         {},
         127,
         "",
         "qt::spawn: cannot execute qt-no-such-program: No such file or directory\n"},
    };
    for (const RunCase &c : cases) {
        // Names the row in a failure message. The checks are EXPECTs, so one failing row does not
        // hide the rows after it.
        SCOPED_TRACE(c.name);
        qt::ProcResult r = qt::run(c.argv, c.opt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(r.timed_out);
    }
    // The environment belongs to the whole test process, so the variable would otherwise reach the
    // children of later tests.
    unsetenv("QT_SUPPORT_DROPPED");
    qt::remove_tree(dir);
    EXPECT_FALSE(qt::file_exists(dir));
}

TEST(Proc, BigOutputOnBothStreamsAndBigStdin) {
    // Several pipe buffers' worth on each stream at once: a runner reading the
    // streams one after the other would hang here.
    const std::string script = "head -c " + std::to_string(kBigOutputBytes) +
                               " /dev/zero >&2 & head -c " + std::to_string(kBigOutputBytes) +
                               " /dev/zero; wait; wc -c";
    // The script reads its stdin only in the final `wc -c`, after both `head` commands have ended.
    // A runner that wrote all the input before draining the outputs would therefore block as well.
    std::string input(kBigOutputBytes, 'x');
    qt::ProcResult r = qt::run({"sh", "-c", script}, {.stdin_data = input, .timeout_s = 60});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.size(), kBigOutputBytes);
    // First the 4194304 zero bytes from `head`, then the line "4194304" from `wc -c`, which shows
    // that the whole input arrived.
    EXPECT_EQ(r.out, std::string(kBigOutputBytes, '\0') + std::to_string(kBigOutputBytes) + "\n");
}

TEST(Proc, TimeoutKillsTheWholeGroup) {
    auto t0 = std::chrono::steady_clock::now();
    // The background sleep keeps stdout open: only a kill of the process
    // group lets the run end soon after the deadline.
    qt::ProcResult r = qt::run({"sh", "-c", "echo started; sleep 30 & wait"}, {.timeout_s = 0.5});
    EXPECT_TRUE(r.timed_out);
    // 128 + 9 = 137: the deadline ends the run with SIGKILL, and output written before it is still
    // returned.
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.out, "started\n");
    // Wide enough for a slow machine after the 0.5 s deadline, yet far below the 30 s that the
    // background sleep would hold stdout open.
    EXPECT_LT(seconds_since(t0), 10.0);
}

TEST(Proc, ChildRunsInBackgroundAndIsStoppedByItsDestructor) {
    pid_t pid;
    {
        // `exec` turns the shell into the sleep under the same pid, so the pid checked after the
        // block is that of the process doing the sleeping.
        qt::Child c({"sh", "-c", "echo ready; echo warn >&2; exec sleep 30"});
        pid = c.pid();
        ASSERT_TRUE(qt::wait_until([&] { return c.out_so_far() == "ready\n"; }, 10));
        ASSERT_TRUE(qt::wait_until([&] { return c.err_so_far() == "warn\n"; }, 10));
        EXPECT_TRUE(c.running());
        EXPECT_FALSE(pid_gone(pid));
    }
    // Checked once, without polling: the destructor must have ended the child by the time it
    // returns, well before the 30 s sleep would finish.
    EXPECT_TRUE(pid_gone(pid));

    // A shell runs its trap only after the current foreground command ends, so the loop sleeps in
    // steps of 0.05 s to answer the signal quickly.
    qt::Child c({"sh", "-c", "trap 'echo got INT; exit 7' INT; while :; do sleep 0.05; done"});
    ASSERT_TRUE(qt::wait_until([&] { return c.running(); }, 5));
    // The shell installs its trap a moment after it starts.
    std::this_thread::sleep_for(300ms);
    c.signal(SIGINT);
    qt::ProcResult r = c.wait(30);
    EXPECT_FALSE(r.timed_out);
    // 7 can only come from the trap. A shell that SIGINT killed before the trap was in place would
    // give 128 + 2 = 130.
    EXPECT_EQ(r.status, 7);
    EXPECT_EQ(r.out, "got INT\n");
    EXPECT_FALSE(c.running());
}

TEST(SimLog, ParsesEachKindOfLine) {
    qt::SimStart s;
    ASSERT_TRUE(qt::parse_sim_start("1700000000.123456 start gpio=4 low_us=18012 tick=4294967000 "
                                    "answer=dht22:21.5,40 bytes=01,90,00,D7,68",
                                    s));
    EXPECT_DOUBLE_EQ(s.wall, 1700000000.123456);
    EXPECT_EQ(s.gpio, 4);
    EXPECT_EQ(s.low_us, 18012);
    // 4294967000 lies just below 2^32 = 4294967296 and does not fit a signed 32-bit number, so
    // this fails if the tick is parsed as one.
    EXPECT_EQ(s.tick, 4294967000u);
    EXPECT_EQ(s.answer, "dht22:21.5,40");
    EXPECT_EQ(s.bytes, "01,90,00,D7,68");
    // The line carries neither age_ms nor measured: -1 and the empty string stand for an absent
    // field.
    EXPECT_EQ(s.age_ms, -1);
    EXPECT_EQ(s.measured, "");
    ASSERT_TRUE(qt::parse_sim_start("1.5 start gpio=4 low_us=18012 tick=7 answer=drift "
                                    "bytes=02,58,00,B4,0E age_ms=29012 measured=-1.2,59.9",
                                    s));
    EXPECT_EQ(s.answer, "drift");
    EXPECT_EQ(s.bytes, "02,58,00,B4,0E");
    EXPECT_EQ(s.age_ms, 29012);
    EXPECT_EQ(s.measured, "-1.2,59.9");

    qt::SimFrame f;
    ASSERT_TRUE(
        qt::parse_sim_frame("5.000001 frame gpio=17 edges=84 first_tick=10 last_tick=4010", f));
    EXPECT_EQ(f.gpio, 17);
    EXPECT_EQ(f.edges, 84);
    EXPECT_EQ(f.first_tick, 10u);
    EXPECT_EQ(f.last_tick, 4010u);

    qt::SimPower p;
    ASSERT_TRUE(qt::parse_sim_power("6.25 power gpio=17 level=0 powered=1 tick=99", p));
    EXPECT_DOUBLE_EQ(p.wall, 6.25);
    EXPECT_EQ(p.gpio, 17);
    EXPECT_EQ(p.level, 0);
    EXPECT_TRUE(p.powered);
    EXPECT_EQ(p.tick, 99u);
    // The same line without powered= is refused as a whole rather than filled with a default.
    EXPECT_FALSE(qt::parse_sim_power("6.25 power gpio=17 level=0 tick=99", p));

    qt::SimCmd c;
    ASSERT_TRUE(qt::parse_sim_cmd("5.5 cmd MODES p1=4 p2=1 p3=0 res=-3", c));
    EXPECT_EQ(c.name, "MODES");
    EXPECT_EQ(c.p1, 4);
    EXPECT_EQ(c.p2, 1);
    EXPECT_EQ(c.res, -3);

    // Each text goes through all three parsers, so it must be refused both by the parser of its
    // own kind and by the other two. The faults are an empty line, a missing time, a missing
    // low_us, a count that is no number, a negative tick and a command without a name.
    for (const char *bad :
         {"", "start gpio=4 low_us=1 tick=1 answer=none", "1.0 start gpio=4 tick=1 answer=none",
          "1.0 frame gpio=4 edges=x "
          "first_tick=1 last_tick=2",
          "1.0 frame gpio=4 edges=1 first_tick=-1 last_tick=2", "1.0 cmd p1=1 p2=2 p3=3 res=0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(qt::parse_sim_start(bad, s));
        EXPECT_FALSE(qt::parse_sim_frame(bad, f));
        EXPECT_FALSE(qt::parse_sim_cmd(bad, c));
    }
}

TEST(SimLog, ChipLinesAndTheStartPulsesDrivenThroughAChip) {
    qt::SimChipOp op;
    ASSERT_TRUE(qt::parse_sim_chip("2.5 chip op=request chip=4 lines=4,17 consumer=QUAVID "
                                   "flags=0x134,0x8 buffer=256 res=0 mono_ns=1000",
                                   op));
    EXPECT_EQ(op.op, "request");
    EXPECT_EQ(op.chip, 4);
    EXPECT_EQ(op.lines, (std::vector<unsigned>{4, 17}));
    EXPECT_EQ(op.flags, (std::vector<uint64_t>{0x134, 0x8}));
    EXPECT_EQ(op.consumer, "QUAVID");
    EXPECT_EQ(op.res, "0");
    EXPECT_EQ(op.mono_ns, 1000);
    // A well-formed line of another kind is refused, and so is a chip line that lacks op=.
    EXPECT_FALSE(qt::parse_sim_chip("2.5 start gpio=4 low_us=1 tick=1 answer=none", op));
    EXPECT_FALSE(qt::parse_sim_chip("2.5 chip chip=4", op));

    // Low by SET_VALUES, by reconfiguring to an output at 0, and on another
    // line or chip (not counted); each pulse ends with the switch to input.
    std::vector<qt::SimChipOp> ops;
    for (const char *line : {
             "1.0 chip op=value chip=0 line=4 level=1 mono_ns=100",
             "1.0 chip op=value chip=0 line=4 level=0 mono_ns=1000",
             "1.0 chip op=value chip=0 line=17 level=0 mono_ns=1500",
             "1.0 chip op=config chip=0 lines=4 flags=0x134 res=0 mono_ns=19000",
             "1.0 chip op=value chip=0 line=4 level=0 mono_ns=50000",
             "1.0 chip op=config chip=0 lines=4 flags=0x8 res=0 mono_ns=50010",
             "1.0 chip op=value chip=1 line=4 level=0 mono_ns=50500",
             "1.0 chip op=config chip=0 lines=4 flags=0x134 res=0 mono_ns=52000",
             "1.0 chip op=config chip=0 lines=4 flags=0x134 res=0 mono_ns=60000",
         }) {
        ASSERT_TRUE(qt::parse_sim_chip(line, op)) << line;
        ops.push_back(op);
    }
    EXPECT_EQ(qt::chip_start_pulses_ns(ops, 0, 4), (std::vector<int64_t>{18000, 2000}));
    EXPECT_TRUE(qt::chip_start_pulses_ns(ops, 0, 17).empty());
}

TEST(SimDaemon, ServesThePigpioClientAndLogsItsCommands) {
    qt::SimDaemon sim;
    ASSERT_GT(sim.port(), 0);
    EXPECT_EQ(sim.env(),
              (std::vector<std::string>{"PIGPIO_ADDR=127.0.0.1", "PIGPIO_PORT=" + sim.port_str()}));
    EXPECT_TRUE(tcp_connectable(sim.port()));

    // pigpio_start takes non-const char pointers, hence local strings whose data() can be passed
    // instead of literals.
    std::string addr = "127.0.0.1", port_text = sim.port_str();
    int pi = pigpio_start(addr.data(), port_text.data());
    ASSERT_GE(pi, 0) << sim.stderr_so_far();
    EXPECT_EQ(set_mode(pi, 4, kModeOutput), 0);
    EXPECT_EQ(get_mode(pi, 4), kModeOutput);
    pigpio_stop(pi);
    // The log may trail the client's calls, so it is polled. MODEG is the later of the two
    // commands; once it shows up, the earlier MODES must be there too, and one pass over the log
    // is enough for that.
    ASSERT_TRUE(qt::wait_until(
        [&] {
            for (const qt::SimCmd &c : sim.cmds())
                if (c.name == "MODEG" && c.p1 == 4 && c.res == kModeOutput)
                    return true;
            return false;
        },
        10))
        << ::testing::PrintToString(sim.log_lines());
    bool saw_set = false;
    for (const qt::SimCmd &c : sim.cmds())
        saw_set = saw_set || (c.name == "MODES" && c.p1 == 4 && c.p2 == kModeOutput && c.res == 0);
    EXPECT_TRUE(saw_set);

    // A restarted daemon comes back on the same port with a fresh log, and the
    // earlier lines stay readable.
    const int port = sim.port();
    // Counted before the restart: the log may grow afterwards, but a smaller count would mean that
    // earlier lines were lost.
    const size_t lines_before = sim.log_lines().size();
    sim.restart();
    EXPECT_EQ(sim.port(), port);
    EXPECT_TRUE(tcp_connectable(port));
    EXPECT_GE(sim.log_lines().size(), lines_before);
    sim.kill9();
    EXPECT_FALSE(sim.running());
    EXPECT_TRUE(qt::wait_until([&] { return !tcp_connectable(port); }, 5));
}

TEST(SimDaemon, FailsLoudlyWhenTheDaemonCannotStart) {
    try {
        // The constructor itself must throw; reaching the next statement is the failure. Only
        // std::runtime_error is caught, so another type of exception fails the test as well.
        qt::SimDaemon sim({"--no-such-option"});
        ADD_FAILURE() << "a daemon with an unknown option came up on port " << sim.port();
    } catch (const std::runtime_error &e) {
        EXPECT_NE(std::string(e.what()).find("pigpiod-sim exited"), std::string::npos) << e.what();
    }
}

TEST(MariaDB, ServesTheTestUserOverSocketAndTcp) {
    qt::MariaDB &db = qt::MariaDB::shared();
    const std::string table = db.fresh_table();
    // Taken after fresh_table() so that the table's own CREATE TABLE falls before t0; the loop
    // over the statements below relies on this order.
    const double t0 = qt::wall_now();

    MYSQL *m = mysql_init(nullptr);
    ASSERT_NE(mysql_real_connect(m, "localhost", db.user().c_str(), db.password().c_str(),
                                 db.database().c_str(), 0, db.socket().c_str(), 0),
              nullptr)
        << mysql_error(m);
    const std::string insert = "INSERT INTO " + table + " (temp, hum) VALUES (21.5, 40.25)";
    EXPECT_EQ(mysql_query(m, insert.c_str()), 0) << mysql_error(m);
    // The table does not exist, so the server must report an error: mysql_query returns non-zero
    // then.
    EXPECT_NE(mysql_query(m, "INSERT INTO quavid_test.nope (temp) VALUES (1)"), 0);
    mysql_close(m);

    auto rows = db.query("SELECT temp, hum, id, ts IS NOT NULL FROM " + table);
    ASSERT_EQ(rows.size(), 1u);
    // Values come back as text. The insert named only temp and hum, so the id of 1 and the
    // non-null ts were filled in by the table's defaults.
    EXPECT_EQ(rows[0], (std::vector<std::string>{"21.5", "40.25", "1", "1"}));
    std::vector<std::string> seen = db.statements_since(t0);
    EXPECT_NE(std::find(seen.begin(), seen.end(), insert), seen.end())
        << ::testing::PrintToString(seen);
    for (const std::string &s : seen)
        EXPECT_EQ(s.find("CREATE TABLE"), std::string::npos) << "the fixture's own: " << s;
    EXPECT_TRUE(db.statements_since(qt::wall_now() + 3600).empty());

    m = mysql_init(nullptr);
    // The client library uses the Unix socket for "localhost"; the numeric address makes it go
    // over TCP, here with the fixture's port.
    EXPECT_NE(mysql_real_connect(m, "127.0.0.1", db.user().c_str(), db.password().c_str(),
                                 db.database().c_str(), static_cast<unsigned>(db.port()), nullptr,
                                 0),
              nullptr)
        << mysql_error(m);
    mysql_close(m);
    m = mysql_init(nullptr);
    // Shows that the password is really checked, without which the successful connections above
    // would prove little. The handle still has to be closed after a failed connect.
    EXPECT_EQ(mysql_real_connect(m, "localhost", db.user().c_str(), "wrong password",
                                 db.database().c_str(), 0, db.socket().c_str(), 0),
              nullptr);
    mysql_close(m);
}

TEST(MariaDB, EnvironmentAndIniPointAtTheServer) {
    qt::MariaDB &db = qt::MariaDB::shared();
    // The client programs find the server only through env(), as the
    // program under test does with port 0 and no socket.
    for (const auto &[host, account] :
         {std::pair{"localhost", "quavid@localhost"}, std::pair{"127.0.0.1", "quavid@%"}}) {
        SCOPED_TRACE(host);
        // CURRENT_USER() names the account the server matched, which tells the socket route from
        // the TCP route. `-N -B` leaves just the bare value, and the password must be joined to
        // `-p`, since after a blank it would be taken for the database name.
        qt::ProcResult r =
            qt::run({"mariadb", "--no-defaults", "-N", "-B", "-h", host, "-u", db.user(),
                     "-p" + db.password(), db.database(), "-e", "SELECT CURRENT_USER()"},
                    {.env = db.env(), .timeout_s = 30});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(account) + "\n");
    }

    auto keys = ini_keys(db.ini("readings_x", "127.0.0.1"));
    // ini_keys() drops the section header, so it is checked here; rfind with position 0 matches
    // only at the very start of the text.
    EXPECT_EQ(db.ini("t").rfind("[dht22]\n", 0), 0u);
    // Whole maps are compared, so an unexpected extra key fails just as a missing one does.
    EXPECT_EQ(keys, (std::map<std::string, std::string>{{"sql_server", "127.0.0.1"},
                                                        {"sql_username", db.user()},
                                                        {"sql_passwd", db.password()},
                                                        {"sql_db", db.database()},
                                                        {"sql_table", "readings_x"},
                                                        {"gpio", "4"}}));
}

TEST(MariaDB, StopAndStartKeepSocketPortAndData) {
    qt::MariaDB &db = qt::MariaDB::shared();
    const std::string table = db.fresh_table();
    db.exec("INSERT INTO " + db.database() + "." + table + " (temp, hum) VALUES (1, 2)");
    // Socket and port are copied before the stop, to be compared with what the server has after
    // its restart.
    const std::string socket = db.socket();
    const int port = db.port();
    db.stop();
    EXPECT_FALSE(db.running());
    EXPECT_FALSE(tcp_connectable(port));
    EXPECT_FALSE(db.try_exec("SELECT 1").empty());
    // The server is shared with the other tests of this process, so it has to be running again
    // when this one ends.
    db.start();
    EXPECT_EQ(db.socket(), socket);
    EXPECT_EQ(db.port(), port);
    EXPECT_TRUE(tcp_connectable(port));
    // The fixture's reconnected session has the test database as its default again.
    EXPECT_EQ(db.query("SELECT temp, hum FROM " + table),
              (std::vector<std::vector<std::string>>{{"1", "2"}}));
}

// Run only as the victim of WatchdogCleansUpAfterACrashedTestProcess.
TEST(MariaDB, DISABLED_CrashVictim) {
    // In the victim's process shared() starts a server of its own, so killing that process leaves
    // the parent test's server alone.
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string pid = db.query("SELECT @@pid_file")[0][0];
    // Printed as key=value lines because the parent test reads them back with ini_keys().
    std::printf("dir=%s\nserver_pid=%s\n", db.dir().c_str(), qt::read_file(pid).c_str());
    // Stdout is a pipe here and thus fully buffered; without the flush the parent would see
    // nothing during the sleep.
    std::fflush(stdout);
    std::this_thread::sleep_for(120s);
}

TEST(MariaDB, WatchdogCleansUpAfterACrashedTestProcess) {
    // The test binary starts itself again, limited to the one victim test. The DISABLED_ prefix
    // keeps that test out of normal runs, so the extra flag is needed to run it.
    qt::Child victim({"/proc/self/exe", "--gtest_also_run_disabled_tests",
                      "--gtest_filter=MariaDB.DISABLED_CrashVictim"});
    std::string dir, server_pid;
    ASSERT_TRUE(qt::wait_until(
        [&] {
            // The output may still be incomplete. operator[] yields an empty string for a missing
            // key, so the wait goes on until server_pid, which is printed after dir, has a value.
            auto keys = ini_keys(victim.out_so_far());
            dir = keys["dir"];
            server_pid = keys["server_pid"];
            return !server_pid.empty();
        },
        120))
        << victim.out_so_far() << victim.err_so_far();
    ASSERT_TRUE(qt::file_exists(dir + "/data"));
    const pid_t server = std::atoi(server_pid.c_str());
    // Guards the kill() calls that follow: pid 0 would address this test's own process group, and
    // a negative number another group or every process it may signal.
    ASSERT_GT(server, 0);
    EXPECT_FALSE(pid_gone(server));

    // SIGKILL cannot be caught, so no destructor or exit handler runs in the victim; the directory
    // and the server must be cleaned up from outside that process.
    victim.signal(SIGKILL);
    EXPECT_EQ(victim.wait(30).status, 128 + SIGKILL);
    EXPECT_TRUE(qt::wait_until([&] { return !qt::file_exists(dir); }, 30)) << dir;
    EXPECT_TRUE(qt::wait_until([&] { return pid_gone(server); }, 30)) << server;
    // If the cleanup did not happen, the checks above have already failed; this and remove_tree()
    // keep a failed run from leaving a server and its files behind.
    if (!pid_gone(server))
        kill(server, SIGKILL);
    qt::remove_tree(dir);
}

} // namespace
