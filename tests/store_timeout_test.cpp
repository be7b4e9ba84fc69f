// A database that stops answering: a server that accepts the connection and
// then says nothing, and a real server stopped in the middle of a run. Each
// must fail the store within its time-out, with the client library's error
// and status 1, never hold the logger for ever.

#include "program.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <netinet/in.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// A loopback listener that takes connections and never writes a byte: what
// a stopped server or a half-dead network looks like to a client.
class SilentServer {
  public:
    SilentServer(bool unix_socket, const std::string &dir) : unix_(unix_socket) {
        fd_ = socket(unix_ ? AF_UNIX : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        int bound = -1;
        if (unix_) {
            path_ = dir + "/silent.sock";
            unlink(path_.c_str());
            sockaddr_un addr{};
            addr.sun_family = AF_UNIX;
            strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
            bound = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
        } else {
            sockaddr_in addr{};
            addr.sin_family = AF_INET;
            addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            bound = bind(fd_, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
            socklen_t len = sizeof addr;
            getsockname(fd_, reinterpret_cast<sockaddr *>(&addr), &len);
            port_ = ntohs(addr.sin_port);
        }
        if (fd_ < 0 || bound != 0 || listen(fd_, 16) != 0)
            throw std::runtime_error("cannot listen: " + std::string(strerror(errno)));
    }
    ~SilentServer() {
        for (int c : taken_)
            close(c);
        close(fd_);
        if (unix_)
            unlink(path_.c_str());
    }
    SilentServer(const SilentServer &) = delete;
    SilentServer &operator=(const SilentServer &) = delete;

    // Where the client library finds it, given port 0 and no socket.
    std::vector<std::string> env() const {
        if (unix_)
            return {"MYSQL_UNIX_PORT=" + path_};
        return {"MYSQL_TCP_PORT=" + std::to_string(port_)};
    }
    // "localhost" means the socket; an address forces TCP.
    std::string host() const { return unix_ ? "localhost" : "127.0.0.1"; }

    // Takes one waiting connection, if there is one, and keeps it open.
    bool take() {
        const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0)
            return false;
        taken_.push_back(c);
        return true;
    }

  private:
    bool unix_;
    int fd_ = -1;
    int port_ = 0;
    std::string path_;
    std::vector<int> taken_;
};

class StoreTimeout : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-timeout-");
    std::string table = db.fresh_table();

    ~StoreTimeout() override { qt::remove_tree(dir); }

    void settings(const std::string &text) { qt::replace_settings(dir, text); }
    size_t rows() { return std::stoul(db.query("SELECT COUNT(*) FROM `" + table + "`")[0][0]); }
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The login meets the silence: the handshake read times out, the statement
// finds no connection, and the run ends with status 1; the reading line is
// out before the store waits.
TEST_F(StoreTimeout, ServerThatNeverAnswers) {
    struct Case {
        const char *name;
        bool unix_socket;
        bool periodic;
        int timeout_s; // 0: no sql_timeout, the built-in bound
    };
    const Case cases[] = {
        {"tcp, single, built-in bound", false, false, 0},
        {"unix socket, single", true, false, 2},
        {"tcp, periodic", false, true, 2},
        {"unix socket, periodic", true, true, 2},
    };
    constexpr double kBuiltInTimeoutS = 10;
    for (const Case &c : cases) {
        SilentServer server(c.unix_socket, dir);
        std::string ini = db.ini(table, server.host());
        if (c.timeout_s)
            ini += "sql_timeout=" + std::to_string(c.timeout_s) + "\n";
        settings(ini);
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        std::vector<std::string> argv = {QUAVID_BIN};
        if (c.periodic)
            argv.insert(argv.end(), {"-i", "1"});
        qt::Child child(argv, qt::program_options(sim, db, dir, server.env()));

        ASSERT_TRUE(qt::wait_until([&] { return server.take(); }, 30)) << c.name;
        const auto connected = std::chrono::steady_clock::now();
        const double timeout_s = c.timeout_s ? c.timeout_s : kBuiltInTimeoutS;
        // Flushed before the connect began: shown while the store waits.
        EXPECT_TRUE(qt::wait_until(
            [&] { return child.out_so_far().rfind("0 24.5 65.2\n", 0) == 0; }, timeout_s * 0.8))
            << c.name << ": " << child.out_so_far();

        qt::ProcResult r = child.wait(90);
        EXPECT_FALSE(r.timed_out) << c.name;
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_GE(seconds_since(connected), timeout_s - 0.5) << c.name;
        auto err = qt::split_lines(r.err);
        ASSERT_EQ(err.size(), 2u) << c.name << ": " << r.err;
        EXPECT_EQ(err[0].rfind("Fehler mysql_real_connect():2013 (", 0), 0u) << c.name << err[0];
        EXPECT_EQ(err[1], "Server has gone away") << c.name;
        EXPECT_EQ(qt::reading_lines(r.out).at(0), "0 24.5 65.2") << c.name;
    }
    EXPECT_EQ(rows(), 0u);
}

// The real server, stopped between or during the stores of a periodic run:
// the store under way fails within its time-out and ends the run; what was
// stored before stays.
TEST_F(StoreTimeout, ServerStoppedDuringAPeriodicRun) {
    settings(db.ini(table) + "sql_timeout=2\n");
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::Child child({QUAVID_BIN, "-i", "1"}, qt::program_options(sim, db, dir));
    ASSERT_TRUE(qt::wait_until([&] { return rows() >= 2; }, 30)) << child.err_so_far();
    qt::ProcResult r;
    {
        qt::Paused stopped(db.pid());
        r = child.wait(60);
    }
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    // Met at the login, or with the statement sent and its answer awaited.
    auto err = qt::split_lines(r.err);
    ASSERT_FALSE(err.empty());
    if (err[0].rfind("Fehler mysql_real_connect():", 0) == 0) {
        ASSERT_EQ(err.size(), 2u) << r.err;
        EXPECT_EQ(err[0].rfind("Fehler mysql_real_connect():2013 (", 0), 0u) << err[0];
        EXPECT_EQ(err[1], "Server has gone away");
    } else {
        EXPECT_EQ(err, std::vector<std::string>{"Lost connection to server during query"});
    }
    // The statement that timed out may still have been carried out once
    // the server went on; no other reading is lost or doubled.
    const size_t good = qt::good_readings(r.out);
    EXPECT_GE(rows() + 1, good);
    EXPECT_LE(rows(), good);
}

// The server finishes a commit after the logger has given up on its answer
// (a trigger holds it past sql_timeout). With the spool, the reading waits
// and is sent again: with a unique key on the time it is found stored and
// kept once; without one, the logger says at its first connection that such
// a reading is stored twice, and names the key to add.
TEST_F(StoreTimeout, CommitFinishedAfterTheLoggerGaveUp) {
    struct Case {
        const char *name;
        bool key;
        size_t stored; // after the second reading
    };
    const Case cases[] = {{"unique key on the time", true, 2},
                          {"no unique key: stored twice, as the warning says", false, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        table = db.fresh_table();
        if (c.key)
            db.exec("ALTER TABLE `" + table + "` ADD UNIQUE KEY readings_ts (ts)");
        // The flag is MyISAM so that a retry sees it at once.
        db.exec("CREATE TABLE `" + table + "_slowed` (done INT) ENGINE=MyISAM");
        db.exec("CREATE TRIGGER `" + table + "_slow` BEFORE INSERT ON `" + table +
                "` FOR EACH ROW BEGIN IF (SELECT COUNT(*) FROM `" + table +
                "_slowed`) = 0 THEN INSERT INTO `" + table +
                "_slowed` VALUES (1); DO SLEEP(3); END IF; END");
        qt::remove_tree(dir + "/spool.sqlite");
        settings(db.ini(table) + "sql_timeout=1\nspool=spool.sqlite\nsql_time_column=ts\n");
        const std::string warning = "the table " + table +
                                    " has no unique key on (ts): a reading sent again after a "
                                    "lost answer from the server would be stored twice; add "
                                    "UNIQUE KEY (ts)\n";
        const std::string warned = c.key ? "" : warning;

        qt::SimDaemon sim({"--answer", "drift"});
        qt::ProcResult r = qt::run({QUAVID_BIN}, qt::program_options(sim, db, dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, warned + "Lost connection to server during query\n1 reading waits in the "
                                  "spool spool.sqlite\n");
        ASSERT_TRUE(qt::wait_until([&] { return rows() == 1; }, 30)) << "the late commit";

        r = qt::run({QUAVID_BIN}, qt::program_options(sim, db, dir));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, warned);
        EXPECT_EQ(rows(), c.stored);
    }
}

// "sql_timeout" takes whole seconds from 1 to 3600; anything else ends the
// run with a message naming the key, before the database is contacted.
TEST_F(StoreTimeout, TimeoutSetting) {
    const std::string bad = "cannot read sql_timeout in dht22.ini: the value must be whole "
                            "seconds from 1 to 3600\n";
    struct Case {
        std::string value;
        int status;
    };
    const Case cases[] = {{"1", 0},
                          {"3600", 0},
                          {"0", 1},
                          {"3601", 1},
                          {"-5", 1},
                          {"2.5", 1},
                          {"ten", 1},
                          {"", 1},
                          {"10s", 1},
                          {"99999999999999999999", 1},
                          {std::string("5") + '\0' + "0", 1}};
    size_t stored = 0;
    for (const Case &c : cases) {
        settings(db.ini(table) + "sql_timeout=" + c.value + "\n");
        qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
        qt::ProcResult r = qt::run({QUAVID_BIN}, qt::program_options(sim, db, dir));
        EXPECT_EQ(r.status, c.status) << c.value;
        if (c.status == 0) {
            EXPECT_EQ(r.err, "") << c.value;
            ++stored;
        } else {
            EXPECT_EQ(r.out, "0 24.5 65.2\n") << c.value;
            EXPECT_EQ(r.err, bad) << c.value;
        }
    }
    EXPECT_EQ(rows(), stored);
}

} // namespace
