// The reading sink, end to end: the built program against the simulated
// daemon and a real MariaDB server. What reaches the table and the server's
// general log is the evidence.

#include "program.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

class Sink : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    std::string dir = qt::make_temp_dir("quavid-sink-");
    std::string table = db.fresh_table();

    ~Sink() override { qt::remove_tree(dir); }

    void settings(const std::string &text) { qt::replace_settings(dir, text); }

    qt::ProcOptions options(const qt::SimDaemon &sim, std::vector<std::string> extra_env = {}) {
        return qt::program_options(sim, db, dir, extra_env);
    }

    // One single-mode run against a sim giving `answer`.
    qt::ProcResult once(const std::string &answer, std::vector<std::string> args = {},
                        std::vector<std::string> extra_env = {}) {
        qt::SimDaemon sim({"--answer", answer});
        args.insert(args.begin(), QUAVID_BIN);
        return qt::run(args, options(sim, extra_env));
    }

    std::vector<std::vector<std::string>> rows() {
        return db.query("SELECT temp, hum FROM `" + table + "` ORDER BY id");
    }

    std::string echo(const std::string &tbl, int gpio = 4) {
        return "sql_servername: localhost\nsql_user: " + db.user() + "\nsql_db: " + db.database() +
               "\nsql_table: " + tbl + "\ngpio: " + std::to_string(gpio) + "\n";
    }
};

TEST_F(Sink, GoodReadingIsPrintedEchoedAndStored) {
    settings(db.ini(table));
    const double since = qt::wall_now();
    // A German locale must not turn the decimal points into commas.
    qt::ProcResult r = once("dht22:24.5,65.2", {}, {"LC_ALL=de_DE.UTF-8", "LANG=de_DE.UTF-8"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "0 24.5 65.2\n" + echo(table));
    EXPECT_EQ(rows(), (std::vector<std::vector<std::string>>{{"24.5", "65.199997"}}));
    EXPECT_EQ(db.statements_since(since),
              std::vector<std::string>{"INSERT INTO `" + table +
                                       "` (temp, hum) VALUES (24.500000, 65.199997)"});
    EXPECT_EQ(db.query("SELECT COUNT(*) FROM `" + table + "` WHERE ts IS NOT NULL")[0][0], "1");
}

TEST_F(Sink, NegativeValuesAndNegativeZero) {
    settings(db.ini(table));
    const double since = qt::wall_now();
    qt::ProcResult r = once("dht22:-10.1,50.0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "0 -10.1 50.0\n");
    // Sign bit set on a zero magnitude.
    r = once("bytes:01,F4,80,00,75");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1), "0 -0.0 50.0\n");
    auto stmts = db.statements_since(since);
    ASSERT_EQ(stmts.size(), 2u);
    EXPECT_EQ(stmts[0], "INSERT INTO `" + table + "` (temp, hum) VALUES (-10.100000, 50.000000)");
    EXPECT_EQ(stmts[1], "INSERT INTO `" + table + "` (temp, hum) VALUES (-0.000000, 50.000000)");
    EXPECT_EQ(rows().size(), 2u);
}

// A reading that failed carries no values of its own: printed, never stored.
TEST_F(Sink, FailedReadingsArePrintedNotStored) {
    settings(db.ini(table));
    const double since = qt::wall_now();
    struct Case {
        std::string answer;
        std::string line;
    };
    const Case cases[] = {{"none", "3 0.0 0.0\n"},
                          {"dht22:24.5,65.2+badsum", "1 0.0 0.0\n"},
                          // A DHT11's frame, read as a DHT22's: implausible.
                          // (Sent by a DHT22-family sensor: a DHT11 would not
                          // answer -m 2's 1 ms start signal.)
                          {"bytes:2D,00,16,00,43", "2 0.0 0.0\n"}};
    for (const Case &c : cases) {
        qt::ProcResult r = once(c.answer, {"-m", "2"});
        EXPECT_EQ(r.status, 0) << c.answer << ": " << r.err;
        EXPECT_EQ(r.out, c.line) << c.answer;
        EXPECT_EQ(r.err, "");
    }
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(db.statements_since(since).empty());
    // Without a settings file too: a failed reading needs none.
    qt::remove_tree(dir + "/dht22.ini");
    qt::ProcResult r = once("none");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "3 0.0 0.0\n");
}

TEST_F(Sink, SettingsOnlyEchoedAndGpioOnlyEchoed) {
    // "gpio" in the file changes the echo, not the pin; missing strings echo
    // as (null) and missing numbers as 0.
    settings("[dht22]\nsql_server=localhost\nsql_username=" + db.user() + "\nsql_passwd=" +
             db.password() + "\nsql_db=" + db.database() + "\nsql_table=" + table + "\ngpio=17\n");
    qt::SimDaemon sim({"--answer", "dht22:21.0,40.0"});
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 21.0 40.0\n" + echo(table, 17));
    ASSERT_EQ(sim.starts().size(), 1u);
    EXPECT_EQ(sim.starts()[0].gpio, 4);
    EXPECT_EQ(r.out.find(db.password()), std::string::npos) << "the password is never shown";

    settings("# comment\n[dht22]\nsql_username=" + db.user() + "\nsql_passwd=" + db.password() +
             "\nsql_db=" + db.database() + "\nsql_table=" + table + "\ngpio=seventeen\n");
    r = once("dht22:21.0,40.0");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "0 21.0 40.0\nsql_servername: (null)\nsql_user: " + db.user() +
                         "\nsql_db: " + db.database() + "\nsql_table: " + table + "\ngpio: 0\n");
    EXPECT_EQ(rows().size(), 2u);
}

// Every failure of the sink ends the process with status 1 and the
// server's own words, after the lines printed so far.
TEST_F(Sink, FailuresEndWithStatus1) {
    const std::string line = "0 24.5 65.2\n";
    struct Case {
        const char *name;
        std::string ini; // empty: no settings file
        std::string out; // all of standard output
        std::vector<std::string> err_lines_start;
    };
    const std::string good = db.ini(table);
    auto replace = [](std::string text, const std::string &from, const std::string &to) {
        return text.replace(text.find(from), from.size(), to);
    };
    const Case cases[] = {
        {"no settings file", "", line, {"cannot read dht22.ini: Failed to open file"}},
        {"not a key file",
         "this is not a key file\n",
         line,
         {"cannot read dht22.ini: Key file contains line"}},
        // Read as it stands, such a value would name a table "(null)" or
        // the part before the NUL.
        {"table not UTF-8",
         replace(good, "sql_table=" + table, "sql_table=caf\xe9"),
         line,
         {"cannot read sql_table in dht22.ini: Key file contains key"}},
        {"table holding a NUL byte",
         replace(good, "sql_table=" + table, "sql_table=" + table + std::string(1, '\0') + "x"),
         line,
         {"cannot read sql_table in dht22.ini: the value holds a NUL byte"}},
        // GLib would quote the value: the password's never is.
        {"password not UTF-8",
         replace(good, "sql_passwd=" + db.password(), "sql_passwd=s3cr\xe9t"),
         line,
         {"cannot read sql_passwd in dht22.ini: the value is not UTF-8"}},
        {"wrong password",
         replace(good, "sql_passwd=" + db.password(), "sql_passwd=wrong"),
         line + echo(table),
         {"Fehler mysql_real_connect():1045 (Access denied for user '" + db.user() +
              "'@'localhost'",
          ""}},
        {"missing table",
         replace(good, "sql_table=" + table, "sql_table=nosuch"),
         line + echo("nosuch"),
         {"Table '" + db.database() + ".nosuch' doesn't exist"}},
        {"missing table key",
         replace(good, "sql_table=" + table + "\n", ""),
         line + echo("(null)"),
         {"Table '" + db.database() + ".(null)' doesn't exist"}},
    };
    for (const Case &c : cases) {
        if (c.ini.empty())
            qt::remove_tree(dir + "/dht22.ini");
        else
            settings(c.ini);
        qt::ProcResult r = once("dht22:24.5,65.2");
        EXPECT_EQ(r.status, 1) << c.name;
        EXPECT_EQ(r.out, c.out) << c.name;
        auto err = qt::split_lines(r.err);
        ASSERT_EQ(err.size(), c.err_lines_start.size()) << c.name << ": " << r.err;
        for (size_t i = 0; i < err.size(); ++i)
            EXPECT_EQ(err[i].rfind(c.err_lines_start[i], 0), 0u) << c.name << ": " << err[i];
        EXPECT_EQ(r.err.find("s3cr"), std::string::npos) << c.name;
    }
    EXPECT_TRUE(rows().empty());
}

TEST_F(Sink, UnreadableSettingsFileEndsWithStatus1) {
    settings(db.ini(table));
    chmod((dir + "/dht22.ini").c_str(), 0);
    // As root the mode is no obstacle; a directory in the file's place is.
    qt::remove_tree(dir + "/dht22.ini");
    mkdir((dir + "/dht22.ini").c_str(), 0700);
    qt::ProcResult r = once("dht22:24.5,65.2");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "0 24.5 65.2\n");
    EXPECT_EQ(r.err.rfind("cannot read dht22.ini: Error reading file", 0), 0u) << r.err;
}

// The table name shapes the statement: it is quoted as one identifier,
// whatever it holds and however long it is.
TEST_F(Sink, TableNameIsQuotedAsOneIdentifier) {
    const std::string odd = "we`ird name";
    db.exec("CREATE TABLE `we``ird name` (temp DOUBLE, hum DOUBLE)");
    settings(db.ini(odd));
    qt::ProcResult r = once("dht22:24.5,65.2");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(db.query("SELECT temp, hum FROM `we``ird name`"),
              (std::vector<std::vector<std::string>>{{"24.5", "65.199997"}}));

    // An attempt to smuggle in a second statement names a missing table.
    const std::string hostile = table + "` (temp, hum) VALUES (1, 1); DROP TABLE `" + table;
    settings(db.ini(hostile));
    const double since = qt::wall_now();
    r = once("dht22:24.5,65.2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("doesn't exist"), std::string::npos) << r.err;
    EXPECT_EQ(db.query("SHOW TABLES LIKE '" + table + "'").size(), 1u) << "still there";
    EXPECT_TRUE(rows().empty());
    auto stmts = db.statements_since(since);
    ASSERT_EQ(stmts.size(), 1u);

    // A name beyond the server's limit is sent whole and judged by it.
    const std::string long_name(300, 'n');
    settings(db.ini(long_name));
    const double since_long = qt::wall_now();
    r = once("dht22:24.5,65.2");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("Incorrect table name"), std::string::npos) << r.err;
    stmts = db.statements_since(since_long);
    ASSERT_EQ(stmts.size(), 1u);
    EXPECT_NE(stmts[0].find("`" + long_name + "`"), std::string::npos);
}

// Periodic mode reads the settings afresh for every reading, prints each
// reading as it happens, and a failure of the sink ends it with status 1.
TEST_F(Sink, PeriodicReadingsFollowTheSettingsFile) {
    const std::string second = db.fresh_table();
    settings(db.ini(table));
    qt::SimDaemon sim({"--answer", "dht22:24.5,65.2"});
    qt::Child child({QUAVID_BIN, "-i", "1"}, options(sim));
    ASSERT_TRUE(qt::wait_until([&] { return rows().size() >= 1; }, 20)) << child.err_so_far();
    // Shown without waiting for the process to end (the sink flushes once
    // the row is stored, so give it a moment after the row appears).
    EXPECT_TRUE(qt::wait_until(
        [&] { return child.out_so_far().rfind("0 24.5 65.2\n" + echo(table), 0) == 0; }, 20))
        << child.out_so_far();

    settings(db.ini(second));
    ASSERT_TRUE(qt::wait_until(
        [&] { return db.query("SELECT COUNT(*) FROM `" + second + "`")[0][0] != "0"; }, 20));
    const size_t first_rows = rows().size();

    settings(db.ini("nosuch"));
    qt::ProcResult r = child.wait(20);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("nosuch' doesn't exist"), std::string::npos) << r.err;
    EXPECT_EQ(rows().size(), first_rows);
    // Every good reading printed is one row in one of the two tables.
    size_t printed = 0;
    for (const auto &l : qt::split_lines(r.out))
        printed += l == "0 24.5 65.2";
    const size_t stored =
        first_rows + std::stoul(db.query("SELECT COUNT(*) FROM `" + second + "`")[0][0]);
    EXPECT_EQ(printed, stored + 1) << "the last one met the missing table";
}

} // namespace
