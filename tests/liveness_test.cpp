// The run's liveness: the program's own watchdog, which ends a run that has
// stopped completing readings (the GPIO daemon stalled beyond the bound,
// output that blocks, a store that never ends) but not one whose readings
// are merely long, and the service manager's notify messages, read from a
// datagram socket as the manager would. Its cases wait out the 31 s and
// 60 s bounds, so they run concurrently within each case.

#include "mqtt_fixture.h"
#include "notify_socket.h"
#include "program.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <mutex>
#include <optional>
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

// A loopback database server that never finishes its greeting: it announces
// a long packet and then sends one byte of it every half second, so that no
// read of the client ever waits long enough to time out. What a server or a
// network path stuck in a slow drip looks like: a store that no sql_timeout
// ends.
class DrippingServer {
  public:
    DrippingServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len) != 0 ||
            listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen: " + std::string(strerror(errno)));
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~DrippingServer() {
        stop_ = true;
        thread_.join();
        for (int c : clients_)
            close(c);
        close(fd_);
    }
    DrippingServer(const DrippingServer &) = delete;
    DrippingServer &operator=(const DrippingServer &) = delete;

    // For the client library, with "127.0.0.1" as sql_server.
    std::string env() const { return "MYSQL_TCP_PORT=" + std::to_string(port_); }
    int connections() {
        std::lock_guard<std::mutex> lock(mu_);
        return static_cast<int>(clients_.size());
    }

  private:
    static constexpr int kDripIntervalMs = 500;
    // A packet header: 65535 bytes of payload follow, sequence 0.
    static constexpr char kHeader[] = "\xff\xff\x00\x00";

    void serve() {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, kDripIntervalMs) == 1) {
                const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0 && send(c, kHeader, 4, MSG_NOSIGNAL) == 4) {
                    std::lock_guard<std::mutex> lock(mu_);
                    clients_.push_back(c);
                } else if (c >= 0) {
                    close(c);
                }
            }
            std::lock_guard<std::mutex> lock(mu_);
            for (int c : clients_)
                (void)!send(c, "\x0a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<int> clients_; // under mu_
    std::thread thread_;
};

// A pipe whose reader never reads, filled up before the program gets it:
// the first line the program prints blocks for good.
class FullPipe {
  public:
    FullPipe() {
        if (pipe2(fds_, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe: " + std::string(strerror(errno)));
        const int flags = fcntl(fds_[1], F_GETFL);
        fcntl(fds_[1], F_SETFL, flags | O_NONBLOCK);
        const std::string filler(4096, 'x');
        while (write(fds_[1], filler.data(), filler.size()) > 0) {
        }
        // The program's writes must block, not fail.
        fcntl(fds_[1], F_SETFL, flags);
    }
    ~FullPipe() {
        close(fds_[0]);
        if (fds_[1] >= 0)
            close(fds_[1]);
    }
    FullPipe(const FullPipe &) = delete;
    FullPipe &operator=(const FullPipe &) = delete;
    int write_end() const { return fds_[1]; }
    void close_write_end() {
        close(fds_[1]);
        fds_[1] = -1;
    }

  private:
    int fds_[2] = {-1, -1};
};

// Waits for the child `pid` (SIGKILL to its group past timeout_s); its exit
// status, or -1 when it had to be killed.
int reap(pid_t pid, double timeout_s) {
    const auto start = Clock::now();
    for (;;) {
        int raw = 0;
        if (waitpid(pid, &raw, WNOHANG) == pid)
            return qt::exit_code(raw);
        if (seconds_since(start) > timeout_s) {
            kill(-pid, SIGKILL);
            waitpid(pid, &raw, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

// Three runs that the daemon-stopped case runs beside its own, each stuck or
// slow in its own way. Standard output and error going into a pipe that
// nobody reads: the watchdog ends the run once the bound has passed,
// although another thread holds standard output in its write and the
// message cannot go out either. A good reading's store that never ends
// while the sensor's later answers time out: those time-outs do not count
// once the store is overdue, nor ping the service manager, and the run
// ends. A single reading whose retries, power cycles and slow store
// together take longer than the plain 60 s: its bound allows for them, and
// it ends as it should.
class StuckAndLongRuns {
  public:
    static constexpr int kPeriodicBoundS = 31; // -i 1, the stores' bound well within the slack
    static constexpr double kEndWithinS =
        5; // past the bound: the exit's own wait, a loaded machine
    static constexpr int kSlowStoreTimeoutS = 30; // sql_timeout of the long reading
    static constexpr int kSlowStoreS = 18;        // what its INSERT takes, well within that
    static constexpr int kFailedAttempts = 10;    // each followed by a power cycle

    StuckAndLongRuns(qt::MariaDB &db, const Place &pipe_place, const Place &store_place,
                     const Place &long_place)
        : db_(db), long_place_(long_place), manager_(store_place.dir), long_sim_(longSimArgs()) {
        qt::replace_settings(store_place.dir,
                             db.ini(store_place.table, "127.0.0.1") + "sql_timeout=2\n");
        // The long reading's INSERT is held by a trigger.
        db.exec("CREATE TRIGGER `" + long_place.table + "_slow` BEFORE INSERT ON `" +
                long_place.table + "` FOR EACH ROW SET NEW.temp = NEW.temp + 0 * SLEEP(" +
                std::to_string(kSlowStoreS) + ")");
        qt::replace_settings(long_place.dir, db.ini(long_place.table) + "sql_timeout=" +
                                                 std::to_string(kSlowStoreTimeoutS) + "\n");

        start_ = Clock::now();
        pipe_pid_ =
            qt::spawn({QUAVID_BIN, "-i", "1"}, qt::program_options(pipe_sim_, db, pipe_place.dir),
                      -1, full_.write_end(), full_.write_end(), false);
        full_.close_write_end();
        if (pipe_pid_ > 0)
            pipe_reaper_ = std::thread([this] {
                pipe_status_ = reap(pipe_pid_, 90);
                pipe_ended_s_ = seconds_since(start_);
            });
        stuck_.emplace(
            std::vector<std::string>{QUAVID_BIN, "-i", "1"},
            qt::program_options(store_sim_, db, store_place.dir,
                                {dripping_.env(), manager_.env(), "WATCHDOG_USEC=120000000"}));
        // The pings the stuck run sends, by when they came.
        listener_ = std::thread([this] {
            while (stuck_->running() && seconds_since(start_) < 90) {
                const std::string m = manager_.next(0.5);
                if (m.rfind("WATCHDOG=1\n", 0) == 0)
                    pings_at_.push_back(seconds_since(start_));
                if (m.find("STATUS=last reading 3 ") != std::string::npos)
                    timeouts_at_.push_back(seconds_since(start_));
            }
            stuck_ended_s_ = seconds_since(start_);
        });
        slow_.emplace(std::vector<std::string>{QUAVID_BIN, "--retries",
                                               std::to_string(kFailedAttempts), "--power-gpio",
                                               "17", "--power-cycle-after", "1"},
                      qt::program_options(long_sim_, db, long_place.dir));
    }
    ~StuckAndLongRuns() {
        if (listener_.joinable())
            listener_.join();
        if (pipe_reaper_.joinable())
            pipe_reaper_.join();
    }
    StuckAndLongRuns(const StuckAndLongRuns &) = delete;
    StuckAndLongRuns &operator=(const StuckAndLongRuns &) = delete;

    void check() {
        ASSERT_GT(pipe_pid_, 0);
        listener_.join();
        qt::ProcResult r = stuck_->wait(10);
        const double stuck_ended_s = stuck_ended_s_;
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "no reading has completed for 31 s\n");
        EXPECT_GE(dripping_.connections(), 1);
        const auto lines = qt::reading_lines(r.out);
        ASSERT_GE(lines.size(), 10u) << r.out;
        EXPECT_EQ(lines[0], "0 24.5 65.2");
        EXPECT_EQ(lines.back(), "3 24.5 65.2");
        // Time-outs went on to the end, the pings stopped once the store,
        // bound to two 2 s waits, was overdue: the last one a bound before
        // the end.
        ASSERT_FALSE(timeouts_at_.empty());
        EXPECT_GE(timeouts_at_.back(), stuck_ended_s - 5);
        ASSERT_FALSE(pings_at_.empty());
        EXPECT_LE(pings_at_.back(), stuck_ended_s - kPeriodicBoundS + 1);
        EXPECT_LE(stuck_ended_s, 1 + 2 * 2 + 2 + kPeriodicBoundS + kEndWithinS);

        pipe_reaper_.join();
        EXPECT_EQ(pipe_status_, 1);
        EXPECT_GE(pipe_ended_s_, kPeriodicBoundS - 0.5);
        EXPECT_LE(pipe_ended_s_, kPeriodicBoundS + kEndWithinS);

        r = slow_->wait(150);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 0) << r.err;
        std::string notices;
        for (int i = 0; i < kFailedAttempts; ++i)
            notices += "power-cycled the sensor on GPIO 17 after 1 failed readings\n";
        EXPECT_EQ(r.err, notices);
        EXPECT_GT(seconds_since(start_), 60);
        EXPECT_EQ(qt::reading_lines(r.out).back(), "0 24.5 65.2");
        EXPECT_EQ(std::stoul(db_.query("SELECT COUNT(*) FROM `" + long_place_.table + "`")[0][0]),
                  1u);
    }

  private:
    // Ten failed attempts, then the answer.
    static std::vector<std::string> longSimArgs() {
        std::vector<std::string> args = {"--power-gpio", "17"};
        for (int i = 0; i < kFailedAttempts; ++i)
            args.insert(args.end(), {"--answer", "none"});
        args.insert(args.end(), {"--answer", "dht22:24.5,65.2"});
        return args;
    }

    qt::MariaDB &db_;
    Place long_place_;
    qt::SimDaemon pipe_sim_{{"--answer", "dht22:24.5,65.2"}};
    qt::SimDaemon store_sim_{{"--answer", "dht22:24.5,65.2", "--answer", "none"}};
    FullPipe full_;
    DrippingServer dripping_;
    qt::NotifySocket manager_;
    qt::SimDaemon long_sim_;
    Clock::time_point start_;
    pid_t pipe_pid_ = -1;
    int pipe_status_ = -1;
    double pipe_ended_s_ = 0;
    std::thread pipe_reaper_, listener_;
    std::optional<qt::Child> stuck_, slow_;
    // By the listener, read once it has ended.
    std::vector<double> pings_at_, timeouts_at_;
    double stuck_ended_s_ = 0;
};

// A daemon that stops answering holds the reader's calls for ever: the run
// ends once the bound has passed, with its message and status 1. A healthy
// run beside it, whose sensor falls silent after one reading, lives on past
// the same bound: time-outs are completed readings too. The stuck and long
// runs above go on beside them, to share their wait.
TEST_F(Liveness, DaemonStoppedBeyondTheBound) {
    qt::SimDaemon single_sim({"--answer", "dht22:24.5,65.2"});
    qt::SimDaemon periodic_sim({"--answer", "dht22:24.5,65.2"});
    qt::SimDaemon healthy_sim({"--answer", "dht22:24.5,65.2", "--answer", "none"});

    const Place single_place = place(), periodic_place = place(), healthy_place = place();
    StuckAndLongRuns others(db, place(), place(), place());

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

    others.check();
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

// With a spool, readings that wait for the database show in the status line
// once the forwarder has tried to send them, and so does a table that lacks
// the key exactly-once storing needs.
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
        // The reading's line, with the backlog once the forwarder has tried
        // (which may be before or after the reading's own message).
        const std::string tail = std::string("; ") + waits + " in the spool";
        std::string status = manager.next(5);
        const auto ends_with_tail = [&] {
            return status.size() >= tail.size() &&
                   status.compare(status.size() - tail.size(), tail.size(), tail) == 0;
        };
        while (!status.empty() && !ends_with_tail()) {
            EXPECT_EQ(status.rfind("STATUS=last reading 0 24.5 65.2 at ", 0), 0u) << status;
            status = manager.next(5);
        }
        EXPECT_EQ(status.rfind("STATUS=last reading 0 24.5 65.2 at ", 0), 0u) << status;
        EXPECT_TRUE(ends_with_tail()) << status;
        qt::remove_tree(p.dir + "/notify.sock");
    }
    EXPECT_EQ(rows(p), 0u);

    // The right password, a table without the unique key on the time: the
    // status line carries the warning too.
    qt::replace_settings(p.dir, db.ini(p.table) + "spool=spool.sqlite\nsql_time_column=ts\n");
    qt::NotifySocket manager(p.dir);
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim, p, {manager.env(), "TZ=UTC"}));
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string warning = "the table " + p.table + " has no unique key on (ts)";
    EXPECT_EQ(r.err.rfind(warning, 0), 0u) << r.err;
    std::string status;
    for (std::string m = manager.next(5); !m.empty(); m = manager.next(1))
        status = m;
    EXPECT_EQ(status.rfind("STATUS=last reading 0 24.5 65.2 at ", 0), 0u) << status;
    EXPECT_NE(status.find("; " + warning + ": a reading sent again"), std::string::npos) << status;
    EXPECT_EQ(rows(p), 3u) << "the two that waited and the new one";
}

// Publishing to a broker shows in the status line: connected, or why not.
TEST_F(Liveness, StatusLineShowsTheBroker) {
    qt::Broker &broker = qt::Broker::shared();
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    const Place p = place();
    for (const auto &[port, tail] : {std::pair<int, std::string>{broker.port(), " connected"},
                                     {qt::free_port(), ": Connection refused"}}) {
        qt::replace_settings(
            p.dir, db.ini(p.table) + "[mqtt]\nserver=localhost\nport=" + std::to_string(port) +
                       "\nuser=" + broker.user() + "\npassword=" + broker.password() + "\n");
        qt::NotifySocket manager(p.dir);
        qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim, p, {manager.env(), "TZ=UTC"}));
        EXPECT_EQ(manager.next(5), "READY=1\nSTATUS=waiting for the first reading");
        const std::string status = manager.next(20);
        EXPECT_EQ(status.rfind("STATUS=last reading ", 0), 0u) << status;
        const std::string want = "; MQTT broker localhost:" + std::to_string(port) + tail;
        EXPECT_EQ(status.substr(status.size() - std::min(status.size(), want.size())), want)
            << status;
        child.signal(SIGTERM);
        EXPECT_EQ(child.wait(10).status, 128 + SIGTERM);
        qt::remove_tree(p.dir + "/notify.sock");
    }
}

// A manager's watchdog that would fire before the program's own: the
// program asks it for room beyond its own bound, says so, and runs as asked.
// The bound follows the retries, the power cycles and the store's time-out:
// the supply's 2 s to settle, 11 attempts of 0.27 s with 4 s between them
// where the supply is cycled (2 s without) and 2 s for the cycle after the
// last, twice sql_timeout for the store, and 5 s of margin.
TEST_F(Liveness, ShortManagerWatchdogIsExtended) {
    struct Case {
        std::vector<std::string> args;
        std::string settings; // added to dht22.ini
        int manager_s, bound_s;
    };
    const Case cases[] = {
        {{}, "", 30, 60},
        {{"--retries", "10", "--power-gpio", "17", "--power-cycle-after", "1"}, "", 60, 72},
        {{}, "sql_timeout=30\n", 60, 66},
    };
    for (const Case &c : cases) {
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        const Place p = place();
        qt::replace_settings(p.dir, db.ini(p.table) + c.settings);
        qt::NotifySocket manager(p.dir);
        std::vector<std::string> argv = {QUAVID_BIN};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        qt::ProcResult r = qt::run(
            argv,
            options(sim, p,
                    {manager.env(), "WATCHDOG_USEC=" + std::to_string(c.manager_s) + "000000"}));
        const int asked_s = c.bound_s + 30;
        SCOPED_TRACE(c.bound_s);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "the service manager's watchdog (" + std::to_string(c.manager_s) +
                             " s) is not longer than the " + std::to_string(c.bound_s) +
                             " s within which a reading must complete: asked it for " +
                             std::to_string(asked_s) + " s\n");
        EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"});
        EXPECT_EQ(manager.next(5), "WATCHDOG_USEC=" + std::to_string(asked_s) + "000000");
        EXPECT_EQ(manager.next(5), "READY=1\nSTATUS=waiting for the first reading");
        EXPECT_EQ(manager.next(5).rfind("WATCHDOG=1\nSTATUS=last reading 0 24.5 65.2 at ", 0), 0u);
    }
}

} // namespace
