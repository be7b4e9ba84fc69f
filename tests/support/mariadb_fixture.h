// One throwaway MariaDB server per test process: its own data directory,
// unix socket and loopback port, a non-root user with a password, and the
// general log in a table so tests can see which statements reached it.
#pragma once

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

struct st_mysql;

namespace qt {

class MariaDB {
  public:
    // Started on first use (throws if it cannot be); stopped and its
    // directory removed at process exit. Should the test process die
    // instead, a watchdog process kills the server and removes the directory.
    static MariaDB &shared();

    std::string socket() const { return socket_; }
    int port() const { return port_; }
    std::string user() const { return "quavid"; }
    std::string password() const { return password_; }
    std::string database() const { return "quavid_test"; }
    std::string dir() const { return dir_; }
    // For clients that take the server from the environment (Connector/C
    // with port 0 and no socket).
    std::vector<std::string> env() const;
    // A "dht22.ini" for this server's user and database, gpio=4.
    std::string ini(const std::string &table, const std::string &server = "localhost") const;

    // As root over the socket, database() the default; a failure is a test
    // failure.
    void exec(const std::string &sql);
    // As exec() but an error is returned (empty on success), for statements
    // that are meant to fail.
    std::string try_exec(const std::string &sql);
    // Rows of all result sets as text, NULL as "NULL".
    std::vector<std::vector<std::string>> query(const std::string &sql);
    // A new table (id INT AUTO_INCREMENT PRIMARY KEY, temp DOUBLE, hum DOUBLE,
    // ts TIMESTAMP(6) DEFAULT CURRENT_TIMESTAMP(6)) in database().
    std::string fresh_table();
    // Statements (command type 'Query') received since that CLOCK_REALTIME
    // time from any connection but the fixture's own, oldest first.
    std::vector<std::string> statements_since(double wall);

    // For fault tests: the server goes away and comes back on the same
    // socket, port and data.
    void stop();
    void start();
    bool running() const { return server_pid_ > 0; }
    // The server's process, for signals such as SIGSTOP (a server that
    // accepts connections and never answers).
    pid_t pid() const { return server_pid_; }

    MariaDB(const MariaDB &) = delete;
    MariaDB &operator=(const MariaDB &) = delete;
    ~MariaDB();

  private:
    MariaDB();
    void launch();
    void connect_root();
    void close_root();
    bool run_sql(const std::string &sql, std::vector<std::vector<std::string>> *rows,
                 std::string *error);

    std::string dir_, socket_, password_;
    int port_ = 0;
    pid_t server_pid_ = -1;
    pid_t watchdog_pid_ = -1;
    int watchdog_fd_ = -1;
    st_mysql *root_ = nullptr;
    std::mutex mu_;
    int table_seq_ = 0;
};

} // namespace qt
