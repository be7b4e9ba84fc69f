/*
 * Runs one throwaway database server per test process and gives the tests SQL access to it as
 * root. The first call to shared() builds a data directory, starts the server on a free port,
 * creates the test account and registers the teardown for process exit. Starting and stopping go
 * through launch(), start() and stop(), which keep the process ids, the watchdog pipe and the root
 * connection in step. SQL helpers share that single root connection, so mu_ serialises them, and
 * they all end in run_sql(). A separate watchdog process cleans up if the test process dies first.
 */
#include "mariadb_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <mysql.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include "proc.h"

namespace qt {
namespace {

constexpr double kInstallTimeoutS = 120;
constexpr double kReadyTimeoutS = 60;
constexpr double kShutdownTimeoutS = 60;
constexpr double kConnectPollS = 0.05;
constexpr int kPortAttempts = 5;
constexpr size_t kPasswordChars = 24;
// sockaddr_un.sun_path holds 108 bytes including the terminating NUL.
constexpr size_t kMaxSocketPathBytes = 107;
constexpr const char *kUser = "quavid";
constexpr const char *kDatabase = "quavid_test";

// Runs detached from the test process and waits for EOF on its stdin, which
// only comes when the test process has gone (the write end is ours alone and
// close-on-exec). Then nobody else is left to shut the server down.
constexpr const char *kWatchdogScript = R"(read -r _ || :
kill -KILL "$1" 2>/dev/null
n=0
while kill -0 "$1" 2>/dev/null && [ "$n" -lt 50 ]; do sleep 0.1; n=$((n+1)); done
rm -rf "$2"
)";

// Letters and digits only, so the result can stand unescaped in the settings text that ini()
// builds.
std::string random_password() {
    static const char kAlphabet[] =
        "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    // The bounds are inclusive: 62 characters plus the terminating NUL make sizeof 63, so the
    // indexes run from 0 to 61 and never pick the NUL.
    std::uniform_int_distribution<size_t> pick(0, sizeof kAlphabet - 2);
    std::string pw;
    for (size_t i = 0; i < kPasswordChars; ++i)
        pw += kAlphabet[pick(rd)];
    return pw;
}

// Keeps the socket path within the limit: "/mysqld.sock" takes 12 bytes, so a directory name of up
// to 95 bytes is accepted. A longer one is removed and replaced by one directly under /tmp, where
// the whole socket path is 28 bytes.
std::string short_temp_dir() {
    std::string dir = make_temp_dir("qmdb.");
    if ((dir + "/mysqld.sock").size() <= kMaxSocketPathBytes)
        return dir;
    remove_tree(dir);
    std::string tmpl = "/tmp/qmdb.XXXXXX";
    if (!mkdtemp(tmpl.data()))
        throw std::system_error(errno, std::generic_category(), "mkdtemp " + tmpl);
    return tmpl;
}

std::string tail_of(const std::string &text, size_t bytes) {
    return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Checks without blocking. A true result means the child has been collected or can't be waited
// for, so its pid must not be signalled or waited for again; the kernel may give it to another
// process.
bool reaped(pid_t pid) {
    int st = 0;
    pid_t r;
    do {
        r = waitpid(pid, &st, WNOHANG);
    } while (r < 0 && errno == EINTR);
    return r == pid || r < 0;
}

void reap_blocking(pid_t pid) {
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
}

// The caller owns the returned handle and must close it. On failure the result is null and *error
// holds the reason; on success *error is left as it was, so a polling caller may still see the
// text of an earlier attempt.
MYSQL *connect_socket(const std::string &socket, const char *user, const char *password,
                      const char *db, std::string *error) {
    MYSQL *m = mysql_init(nullptr);
    if (!m) {
        *error = "mysql_init failed";
        return nullptr;
    }
    unsigned int timeout_s = 10;
    mysql_options(m, MYSQL_OPT_CONNECT_TIMEOUT, &timeout_s);
    mysql_options(m, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    if (!mysql_real_connect(m, "localhost", user, password, db, 0, socket.c_str(),
                            CLIENT_MULTI_STATEMENTS)) {
        *error = mysql_error(m);
        // The message has to be copied before this call, because mysql_error() points into the
        // handle being freed.
        mysql_close(m);
        return nullptr;
    }
    return m;
}

// Puts a backslash before quotes and backslashes, so a'b becomes 'a\'b'. This relies on the
// server's default SQL mode, in which backslash is an escape character.
std::string sql_quote(const std::string &s) {
    std::string q = "'";
    for (char c : s) {
        if (c == '\'' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "'";
}

} // namespace

// A failed start is remembered: the exception is caught inside call_once, which therefore counts
// as done, and every later call throws the same reason at once instead of repeating a slow
// installation.
MariaDB &MariaDB::shared() {
    static std::once_flag once;
    static MariaDB *instance = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        mysql_library_init(0, nullptr, nullptr);
        try {
            instance = new MariaDB();
            std::atexit([] {
                // The server object goes first, since its destructor still closes a connection
                // through the client library that is shut down after it.
                delete instance;
                instance = nullptr;
                mysql_library_end();
            });
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    if (!instance)
        throw std::runtime_error("throwaway MariaDB server unavailable: " + failure);
    return *instance;
}

MariaDB::MariaDB() : dir_(short_temp_dir()), password_(random_password()) {
    socket_ = dir_ + "/mysqld.sock";
    try {
        // Servers sharing /tmp for their temporary tables trip over each
        // other's files when several test processes bootstrap at once.
        if (mkdir((dir_ + "/tmp").c_str(), 0700) != 0)
            throw std::system_error(errno, std::generic_category(), "mkdir " + dir_ + "/tmp");
        std::vector<std::string> install = {"mariadb-install-db",
                                            "--no-defaults",
                                            "--datadir=" + dir_ + "/data",
                                            "--tmpdir=" + dir_ + "/tmp",
                                            "--auth-root-authentication-method=normal",
                                            "--skip-test-db",
                                            "--skip-name-resolve"};
        // The server refuses to run as root unless told so explicitly; launch() does the same.
        if (geteuid() == 0)
            install.push_back("--user=root");
        ProcOptions opt;
        opt.timeout_s = kInstallTimeoutS;
        ProcResult r = run(install, opt);
        if (r.status != 0)
            throw std::runtime_error("mariadb-install-db failed (status " +
                                     std::to_string(r.status) + "):\n" + tail_of(r.out, 2000) +
                                     tail_of(r.err, 2000));

        // A free port can be taken by another test process before the server
        // binds it; then the server exits and we try another one.
        for (int attempt = 1;; ++attempt) {
            port_ = free_port();
            // Each attempt needs an empty log, or the search below could find the port error of an
            // earlier attempt and retry after an unrelated failure.
            std::remove((dir_ + "/err.log").c_str());
            try {
                start();
                break;
            } catch (const std::exception &) {
                // Clears whatever start() left behind, including a server whose watchdog could not
                // be started, before the next attempt overwrites the pids.
                stop();
                bool port_taken = read_file(dir_ + "/err.log").find("Address already in use") !=
                                  std::string::npos;
                if (!port_taken || attempt == kPortAttempts)
                    throw;
            }
        }

        // Setup failures are the fixture's, not the current test's: throw.
        auto setup = [this](const std::string &sql) {
            std::string error = try_exec(sql);
            if (!error.empty())
                throw std::runtime_error("setting up the server: " + sql + ": " + error);
        };
        // Zero-filled and passed one byte short, so the name stays terminated even when it is cut
        // off.
        char host[256] = {};
        gethostname(host, sizeof host - 1);
        // Anonymous accounts would shadow the test user's login from localhost.
        setup("DROP USER IF EXISTS ''@'localhost', ''@" + sql_quote(host));
        setup(std::string("CREATE DATABASE ") + kDatabase);
        setup(std::string("USE ") + kDatabase);
        for (const char *h : {"localhost", "%"}) {
            std::string account = sql_quote(kUser) + "@" + sql_quote(h);
            setup("CREATE USER " + account + " IDENTIFIED BY " + sql_quote(password_));
            setup(std::string("GRANT ALL PRIVILEGES ON ") + kDatabase + ".* TO " + account);
        }
    } catch (...) {
        // The destructor does not run for an object whose constructor throws, so its work is
        // repeated here.
        stop();
        remove_tree(dir_);
        throw;
    }
}

MariaDB::~MariaDB() {
    stop();
    remove_tree(dir_);
}

// Starts the server and then its watchdog, without waiting for the server to accept connections.
// The general log goes to a table because statements_since() reads it back with SQL.
void MariaDB::launch() {
    std::vector<std::string> argv = {"mariadbd",
                                     "--no-defaults",
                                     "--datadir=" + dir_ + "/data",
                                     "--tmpdir=" + dir_ + "/tmp",
                                     "--socket=" + socket_,
                                     "--port=" + std::to_string(port_),
                                     "--bind-address=127.0.0.1",
                                     "--pid-file=" + dir_ + "/mysqld.pid",
                                     "--log-error=" + dir_ + "/err.log",
                                     "--general-log=1",
                                     "--log-output=TABLE",
                                     "--skip-name-resolve",
                                     "--innodb-buffer-pool-size=32M",
                                     "--innodb-flush-log-at-trx-commit=2"};
    if (geteuid() == 0)
        argv.push_back("--user=root");
    ProcOptions detached;
    detached.die_with_parent = false;
    server_pid_ = spawn(argv, detached, -1, -1, -1, true);
    if (server_pid_ < 0)
        throw std::system_error(errno, std::generic_category(), "fork mariadbd");

    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe2");
    watchdog_pid_ = spawn({"/bin/sh", "-c", kWatchdogScript, "quavid-mariadb-watchdog",
                           std::to_string(server_pid_), dir_},
                          detached, p[0], -1, -1, true);
    // The read end belongs to the watchdog; this process keeps just the write end.
    close(p[0]);
    if (watchdog_pid_ < 0) {
        close(p[1]);
        throw std::system_error(errno, std::generic_category(), "fork watchdog");
    }
    // Stays open as long as the server should live: closing it gives the watchdog its EOF, upon
    // which it kills the server and deletes the directory.
    watchdog_fd_ = p[1];
}

// Returns once root_ is connected, or throws with the end of the server's log after cleaning up. A
// later start reuses the same port and data directory.
void MariaDB::start() {
    if (running())
        return;
    launch();
    std::string error;
    bool died = false;
    bool up = wait_until(
        [&] {
            // Looked at before connecting, so that a server that exits early ends the wait at once
            // instead of using up the 60 seconds. Both outcomes return true; died tells them
            // apart.
            if (reaped(server_pid_)) {
                died = true;
                return true;
            }
            // Root has an empty password because the installation chose the "normal"
            // authentication method.
            MYSQL *m = connect_socket(socket_, "root", "", nullptr, &error);
            if (!m)
                return false;
            // Absent only while the constructor has yet to create it.
            mysql_select_db(m, kDatabase);
            std::lock_guard<std::mutex> lock(mu_);
            root_ = m;
            return true;
        },
        kReadyTimeoutS, kConnectPollS);
    // The pid is already collected, so stop() must not signal it or wait for it.
    if (died)
        server_pid_ = -1;
    if (died || !up)
        stop();
    if (died)
        throw std::runtime_error("mariadbd exited during startup; err.log:\n" +
                                 tail_of(read_file(dir_ + "/err.log"), 3000));
    if (!up)
        throw std::runtime_error("mariadbd accepted no connection within 60 s (" + error +
                                 "); err.log:\n" + tail_of(read_file(dir_ + "/err.log"), 3000));
}

// Taking the lock lets a statement in progress finish first; later ones find root_ null and report
// that the server is stopped.
void MariaDB::close_root() {
    std::lock_guard<std::mutex> lock(mu_);
    if (root_)
        mysql_close(root_);
    root_ = nullptr;
}

// Can be called in any state, even twice, as each step tests its field and then resets it.
void MariaDB::stop() {
    close_root();
    if (watchdog_pid_ > 0) {
        // The watchdog has to go before the pipe is closed, or the EOF would make it kill the
        // server and remove the data directory that a restart needs.
        kill(watchdog_pid_, SIGKILL);
        reap_blocking(watchdog_pid_);
        watchdog_pid_ = -1;
    }
    if (watchdog_fd_ >= 0) {
        close(watchdog_fd_);
        watchdog_fd_ = -1;
    }
    if (server_pid_ > 0) {
        kill(server_pid_, SIGTERM);
        // The polite signal gets 60 seconds for an orderly shutdown. SIGKILL then also ends a
        // server that is suspended and can't act on SIGTERM.
        if (!wait_until([&] { return reaped(server_pid_); }, kShutdownTimeoutS)) {
            kill(server_pid_, SIGKILL);
            reap_blocking(server_pid_);
        }
        server_pid_ = -1;
    }
}

// Runs one or more statements separated by semicolons and appends the rows of all their results to
// *rows, which may be null to discard them. After a failure, rows gathered earlier stay in place.
// An SQL NULL becomes the text "NULL" and can't be told from that string.
bool MariaDB::run_sql(const std::string &sql, std::vector<std::vector<std::string>> *rows,
                      std::string *error) {
    std::lock_guard<std::mutex> lock(mu_);
    if (!root_) {
        *error = "the server is stopped";
        return false;
    }
    if (mysql_real_query(root_, sql.data(), sql.size()) != 0) {
        *error = mysql_error(root_);
        return false;
    }
    // Every result must be fetched before the connection accepts another query, even when the rows
    // are not wanted.
    for (;;) {
        MYSQL_RES *res = mysql_store_result(root_);
        if (res) {
            unsigned int n = mysql_num_fields(res);
            while (MYSQL_ROW row = mysql_fetch_row(res)) {
                // The lengths keep values that contain NUL bytes whole.
                unsigned long *len = mysql_fetch_lengths(res);
                std::vector<std::string> r;
                for (unsigned int i = 0; i < n; ++i)
                    r.push_back(row[i] ? std::string(row[i], len[i]) : std::string("NULL"));
                if (rows)
                    rows->push_back(std::move(r));
            }
            mysql_free_result(res);
        } else if (mysql_field_count(root_) != 0) {
            *error = mysql_error(root_);
            return false;
        }
        // Zero means another result follows, -1 that there are no more, and a positive value that
        // a later statement failed.
        int more = mysql_next_result(root_);
        if (more < 0)
            return true;
        if (more > 0) {
            *error = mysql_error(root_);
            return false;
        }
    }
}

// A failure marks the current test as failed but does not stop it; try_exec() is for callers that
// handle the error themselves.
void MariaDB::exec(const std::string &sql) {
    std::string error = try_exec(sql);
    if (!error.empty())
        ADD_FAILURE() << "SQL failed: " << sql << "\n  " << error;
}

// An empty string means success, so a failure without a message gets a substitute text.
std::string MariaDB::try_exec(const std::string &sql) {
    std::string error;
    if (!run_sql(sql, nullptr, &error) && error.empty())
        error = "unknown error";
    return error;
}

// After a failure the result may be empty, so indexing into it needs care.
std::vector<std::vector<std::string>> MariaDB::query(const std::string &sql) {
    std::vector<std::vector<std::string>> rows;
    std::string error;
    if (!run_sql(sql, &rows, &error))
        ADD_FAILURE() << "SQL failed: " << sql << "\n  " << error;
    return rows;
}

std::string MariaDB::fresh_table() {
    std::string name;
    {
        // The lock must be released before exec(), which takes the same non-recursive mutex. Names
        // run readings_1, readings_2 and so on.
        std::lock_guard<std::mutex> lock(mu_);
        name = "readings_" + std::to_string(++table_seq_);
    }
    exec(std::string("CREATE TABLE ") + kDatabase + "." + name +
         " (id INT AUTO_INCREMENT PRIMARY KEY, temp DOUBLE, hum DOUBLE,"
         " ts TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6))");
    return name;
}

// Takes seconds since the Unix epoch and compares to the microsecond: 12.5 is sent as 12.500000.
// The start time itself is included.
std::vector<std::string> MariaDB::statements_since(double wall) {
    char since[64];
    std::snprintf(since, sizeof since, "%.6f", wall);
    // The fixture talks as root; everything the tests and the program send
    // comes from other accounts.
    std::vector<std::string> out;
    for (auto &row : query(std::string("SELECT argument FROM mysql.general_log"
                                       " WHERE command_type = 'Query'"
                                       " AND user_host NOT LIKE 'root[root]%'"
                                       " AND UNIX_TIMESTAMP(event_time) >= ") +
                           since + " ORDER BY event_time"))
        out.push_back(row.at(0));
    return out;
}

std::vector<std::string> MariaDB::env() const {
    return {"MYSQL_UNIX_PORT=" + socket_, "MYSQL_TCP_PORT=" + std::to_string(port_)};
}

// The text ends with a newline so that tests can append further settings to the same section.
std::string MariaDB::ini(const std::string &table, const std::string &server) const {
    return "[dht22]\n"
           "sql_server=" +
           server + "\nsql_username=" + user() + "\nsql_passwd=" + password_ +
           "\nsql_db=" + database() + "\nsql_table=" + table + "\ngpio=4\n";
}

} // namespace qt
