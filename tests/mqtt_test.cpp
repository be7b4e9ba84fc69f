// Publishing to a real mosquitto broker: each message's topic, payload,
// retain flag and QoS, Home Assistant's discovery configs, availability and
// the will, a broker that goes away during a run, refused and TLS
// connections, publishing without a database, and bad settings.

#include "mqtt_fixture.h"
#include "program.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <ctime>
#include <ostream>
#include <regex>
#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using Rows = std::vector<std::vector<std::string>>;

// The broker and the subscriber are on loopback: a message arrives in
// milliseconds, so these only bound a failure.
constexpr double kMessageWaitS = 10;
// Bounds waits that span the program's start and its reading intervals, and also serves as the
// tolerance when a state's timestamp is compared with the clock.
constexpr double kReadingWaitS = 30;

std::string hostName() {
    char host[256] = {};
    // One byte less than the buffer is offered, so the last zero stays in place and the string
    // ends even if a long name is cut without a terminator.
    gethostname(host, sizeof host - 1);
    return host;
}

// The host name is sanitised here but not in the base topic: on host "my.pi", GPIO 5 gives the id
// "quavid_my_pi_gpio5" while its messages go under "quavid/my.pi/gpio5". The cast matters, because
// isalnum on a negative char is undefined.
std::string nodeId(int gpio) {
    std::string id = "quavid_" + hostName() + "_gpio" + std::to_string(gpio);
    for (char &c : id)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-')
            c = '_';
    return id;
}

std::string baseTopic(int gpio) {
    return "quavid/" + hostName() + "/gpio" + std::to_string(gpio);
}

// Holds for the default discovery prefix only; a test that sets its own prefix spells the topic
// out.
std::string configTopic(int gpio, const std::string &quantity) {
    return "homeassistant/sensor/" + nodeId(gpio) + "/" + quantity + "/config";
}

// The tests compare this text as a whole with the payload, so key order, spacing and the degree
// sign's encoding all count. An interval of 0 stands for a single run and leaves expire_after out;
// an interval of 1 s gives "expire_after":3, three intervals without a state.
std::string expectedConfig(int gpio, const std::string &quantity, const std::string &model,
                           int interval_s) {
    const bool temperature = quantity == "temperature";
    const std::string node = nodeId(gpio);
    return std::string("{\"name\":\"") + (temperature ? "Temperature" : "Humidity") +
           "\",\"unique_id\":\"" + node + "_" + quantity + "\",\"state_topic\":\"" +
           baseTopic(gpio) + "/state\",\"value_template\":\"{{ value_json." + quantity +
           " }}\",\"device_class\":\"" + quantity + "\",\"unit_of_measurement\":\"" +
           (temperature ? "\u00b0C" : "%") +
           "\",\"state_class\":\"measurement\",\"availability_topic\":\"" + baseTopic(gpio) +
           "/availability\"" +
           (interval_s ? ",\"expire_after\":" + std::to_string(3 * interval_s) : "") +
           ",\"device\":{\"identifiers\":[\"" + node + "\"],\"name\":\"QUAVID " + hostName() +
           " GPIO " + std::to_string(gpio) + "\",\"model\":\"" + model +
           "\",\"sw_version\":\"" QUAVID_VERSION "\"}}";
}

// The state's values as the reading line shows them ("T H"), and its time in
// seconds since the epoch; false if the payload is not of that form.
bool parseState(const std::string &payload, std::string &values, double &time_s) {
    // Compiled once, on the first call. Both values need exactly one decimal, only the temperature
    // may be negative, and the time must have three millisecond digits and end in Z. Groups 1 to 4
    // are temperature, humidity, date with time, and milliseconds.
    static const std::regex form(
        R"(\{"temperature":(-?[0-9]+\.[0-9]),"humidity":([0-9]+\.[0-9]),)"
        R"("time":"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8})\.([0-9]{3})Z"\})");
    std::smatch m;
    if (!std::regex_match(payload, m, form))
        return false;
    values = m[1].str() + " " + m[2].str();
    // Zeroed first because strptime sets only what its format names. It also turns down what the
    // expression lets through, such as month 13.
    struct tm utc {};
    if (!strptime(m[3].str().c_str(), "%Y-%m-%dT%H:%M:%S", &utc))
        return false;
    // timegm reads the fields as UTC, whatever the machine's time zone, as the Z demands;
    // milliseconds of "250" add 0.25 s.
    time_s = static_cast<double>(timegm(&utc)) + std::stoi(m[4].str()) / 1000.0;
    return true;
}

// A simulated daemon whose sensor is on this GPIO.
std::vector<std::string> sensorOn(int gpio, std::vector<std::string> args) {
    // The GPIO given here has to match the one passed to the program with -g, or the simulated
    // sensor sits on a pin that is never read.
    args.insert(args.begin(), {"--gpio", std::to_string(gpio)});
    return args;
}

// Broker and database are shared by the tests, while the settings directory and the table are new
// for each. The db member must stay declared before table, because members are initialised in that
// order and the table's name comes from db.
class Mqtt : public ::testing::Test {
  protected:
    qt::MariaDB &db = qt::MariaDB::shared();
    qt::Broker &broker = qt::Broker::shared();
    std::string dir = qt::make_temp_dir("quavid-mqtt-");
    std::string table = db.fresh_table();

    ~Mqtt() override { qt::remove_tree(dir); }

    // Writes the file the program reads at its start, so it must be called before the program is
    // launched. The MQTT text is appended as it is and has to bring its own group header; without
    // a database the file opens with an empty [dht22] group.
    void settings(const std::string &mqtt_group, bool database = true) {
        qt::write_file(dir + "/dht22.ini", (database ? db.ini(table) : "[dht22]\n") + mqtt_group);
    }
    qt::ProcOptions options(const qt::SimDaemon &sim) { return qt::program_options(sim, db, dir); }
    Rows rows() { return db.query("SELECT temp, hum FROM `" + table + "` ORDER BY id"); }
    // Every message on the topic was published retained at QoS 1.
    void expectRetainedQos1(qt::Subscriber &sub, const std::string &topic) {
        // Passes when the topic has no messages, so callers first make sure that some have
        // arrived. By default a broker clears the retain flag on what it forwards to an existing
        // subscription, so the check relies on a subscriber that sees the flag as it was
        // published.
        for (const qt::Message &m : sub.on(topic)) {
            EXPECT_TRUE(m.retain) << topic;
            EXPECT_EQ(m.qos, 1) << topic;
        }
    }
};

// One sensor model and what must come of it: model_option is passed with -m, and model is the text
// the discovery configs must then carry. Option 0 is announced as "DHT11/DHT22", 1 as "DHT11" and
// 2 as "DHT22".
struct Single {
    const char *name;
    int gpio;
    std::vector<std::string> sim_args;
    std::string model_option;
    std::string line; // the reading line
    std::string model;
};

// GoogleTest finds this overload by argument lookup and shows the case's name in its output;
// without it the struct would be dumped as raw bytes.
void PrintTo(const Single &c, std::ostream *os) {
    *os << c.name;
}

class SingleRun : public Mqtt, public ::testing::WithParamInterface<Single> {};

// Every test publishes on its own GPIO's topics, so that the retained
// messages of one never meet another's subscriber.
TEST_P(SingleRun, PublishesStateConfigsAndOnlineAndLeavesThemRetained) {
    const Single &c = GetParam();
    settings(broker.ini());
    qt::SimDaemon sim(sensorOn(c.gpio, c.sim_args));
    // Subscribed before the program starts, so it sees each message as it is published and the
    // exact counts below mean something.
    qt::Subscriber sub(broker);
    qt::ProcResult r =
        qt::run({QUAVID_BIN, "-g", std::to_string(c.gpio), "-m", c.model_option}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{c.line});
    EXPECT_NE(r.out.find("sql_table: " + table + "\n"), std::string::npos) << r.out;
    EXPECT_EQ(rows().size(), 1u);

    const std::string base = baseTopic(c.gpio);
    ASSERT_TRUE(sub.wait_for(base + "/state", 1, kMessageWaitS));
    ASSERT_EQ(sub.on(base + "/state").size(), 1u);
    std::string values;
    double time_s = 0;
    ASSERT_TRUE(parseState(sub.on(base + "/state")[0].payload, values, time_s))
        << sub.on(base + "/state")[0].payload;
    // The reading line is a status followed by the two values, with 0 for a good reading. A
    // payload of 24.5 and 65.2 therefore becomes "0 24.5 65.2", which ties the published state to
    // the printed line.
    EXPECT_EQ("0 " + values, c.line);
    // A local time labelled as UTC would miss by the zone's offset, far more than this tolerance.
    EXPECT_NEAR(time_s, qt::wall_now(), kReadingWaitS);
    ASSERT_TRUE(sub.wait_for(base + "/availability", 1, kMessageWaitS));
    // A single run does not announce "offline" when it ends: "online" is its one availability
    // message and stays retained.
    EXPECT_EQ(sub.on(base + "/availability").size(), 1u);
    EXPECT_EQ(sub.on(base + "/availability")[0].payload, "online");
    for (const char *quantity : {"temperature", "humidity"}) {
        // There is no wait for the configs, so they must have reached the subscriber by the time
        // both the state and the availability have.
        ASSERT_EQ(sub.on(configTopic(c.gpio, quantity)).size(), 1u) << quantity;
        EXPECT_EQ(sub.on(configTopic(c.gpio, quantity))[0].payload,
                  expectedConfig(c.gpio, quantity, c.model, 0));
        expectRetainedQos1(sub, configTopic(c.gpio, quantity));
    }
    expectRetainedQos1(sub, base + "/state");
    expectRetainedQos1(sub, base + "/availability");
    // Nothing else under this sensor's topics.
    size_t ours = 0;
    // Two messages lie under the base topic, state and availability, and two configs carry the
    // node id, which makes four. The slash that closes each pattern keeps GPIO 1 from also
    // matching GPIO 11.
    for (const qt::Message &m : sub.messages())
        ours += m.topic.rfind(base + "/", 0) == 0 ||
                m.topic.find("/" + nodeId(c.gpio) + "/") != std::string::npos;
    EXPECT_EQ(ours, 4u);

    // A subscriber that comes later finds the same, retained.
    qt::Subscriber late(broker);
    for (const std::string &topic :
         {base + "/state", base + "/availability", configTopic(c.gpio, "temperature"),
          configTopic(c.gpio, "humidity")}) {
        ASSERT_TRUE(late.wait_for(topic, 1, kMessageWaitS)) << topic;
        EXPECT_EQ(late.on(topic)[0].payload, sub.on(topic)[0].payload) << topic;
        // Here the flag shows that the message came from the broker's store and was not published
        // just now.
        EXPECT_TRUE(late.on(topic)[0].retain) << topic;
    }
}

// The negative temperature exercises the sign in both the reading line and the payload. The DHT11
// case answers with whole numbers, which must still be shown with one decimal, 22 as "22.0".
INSTANTIATE_TEST_SUITE_P(
    Sensors, SingleRun,
    ::testing::Values(
        Single{"auto", 5, {"--answer", "dht22:24.5,65.2"}, "0", "0 24.5 65.2", "DHT11/DHT22"},
        Single{"dht22_negative", 6, {"--answer", "dht22:-10.1,50.0"}, "2", "0 -10.1 50.0", "DHT22"},
        Single{"dht11",
               7,
               {"--answer", "dht11:22,45", "--min-low-ms", "18"},
               "1",
               "0 22.0 45.0",
               "DHT11"}));

// A failed reading is never published as data.
TEST_F(Mqtt, FailedReadingIsNotPublished) {
    settings(broker.ini());
    qt::SimDaemon sim(sensorOn(8, {"--answer", "dht22:24.5,65.2+badsum"}));
    qt::Subscriber sub(broker);
    qt::ProcResult r = qt::run({QUAVID_BIN, "-g", "8"}, options(sim));
    // A bad checksum does not fail the run: the status stays 0, and the failure shows only as the
    // leading 1 of the reading line.
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"1 0.0 0.0"});
    // The availability message proves that the program reached the broker; without this wait, an
    // empty list of states could just mean that nothing had arrived yet.
    ASSERT_TRUE(sub.wait_for(baseTopic(8) + "/availability", 1, kMessageWaitS));
    EXPECT_TRUE(sub.on(baseTopic(8) + "/state").empty());
}

struct Ending {
    const char *name;
    int gpio;
    int signal;
    // 128 plus the signal's number, the shell's convention: SIGTERM, 15, gives 143 and SIGKILL, 9,
    // gives 137.
    int status;
};

void PrintTo(const Ending &c, std::ostream *os) {
    *os << c.name;
}

class PeriodicEnd : public Mqtt, public ::testing::WithParamInterface<Ending> {};

// SIGTERM is a clean end, which says "offline" itself; SIGKILL leaves it to
// the broker's will.
TEST_P(PeriodicEnd, LeavesOffline) {
    const Ending &c = GetParam();
    settings(broker.ini());
    qt::SimDaemon sim(sensorOn(c.gpio, {"--answer", "dht22:24.5,65.2"}));
    qt::Subscriber sub(broker);
    const std::string base = baseTopic(c.gpio);
    qt::Child child({QUAVID_BIN, "-g", std::to_string(c.gpio), "-i", "1"}, options(sim));
    // The signal must wait for the first state, which proves that the program is connected; a
    // broker holds a client's will only from its connection on.
    ASSERT_TRUE(sub.wait_for(base + "/state", 1, kReadingWaitS)) << child.err_so_far();
    // The run's interval of 1 s must show up in the config as an expire_after of 3.
    EXPECT_EQ(sub.on(configTopic(c.gpio, "humidity"))[0].payload,
              expectedConfig(c.gpio, "humidity", "DHT11/DHT22", 1));
    child.signal(c.signal);
    qt::ProcResult r = child.wait(kMessageWaitS);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, "");
    // Two messages are expected, "online" from the start and "offline" from the end, whichever
    // side sends the latter.
    ASSERT_TRUE(sub.wait_for(base + "/availability", 2, kMessageWaitS));
    const std::vector<qt::Message> availability = sub.on(base + "/availability");
    EXPECT_EQ(availability.front().payload, "online");
    EXPECT_EQ(availability.back().payload, "offline");
    expectRetainedQos1(sub, base + "/availability");
    qt::Subscriber late(broker);
    ASSERT_TRUE(late.wait_for(base + "/availability", 1, kMessageWaitS));
    EXPECT_EQ(late.on(base + "/availability")[0].payload, "offline");
}

INSTANTIATE_TEST_SUITE_P(Signals, PeriodicEnd,
                         ::testing::Values(Ending{"sigterm", 9, SIGTERM, 128 + SIGTERM},
                                           Ending{"sigkill", 10, SIGKILL, 128 + SIGKILL}));

// The broker goes away for a few readings and comes back: every good
// reading still reaches the database, standard error says so once each way,
// and the states published resume.
TEST_F(Mqtt, BrokerRestartLosesNoReading) {
    constexpr int kGpio = 11;
    settings(broker.ini());
    qt::SimDaemon sim(sensorOn(kGpio, {"--answer", "dht22:24.5,65.2"}));
    const std::string state = baseTopic(kGpio) + "/state";
    qt::Child child({QUAVID_BIN, "-g", std::to_string(kGpio), "-i", "2"}, options(sim));
    {
        // This subscriber lives only in the inner block, so that it is gone before the broker
        // stops; another is made after the restart.
        qt::Subscriber sub(broker);
        ASSERT_TRUE(sub.wait_for(state, 2, kReadingWaitS)) << child.err_so_far();
    }
    broker.stop();
    const std::string down = "MQTT broker localhost:" + std::to_string(broker.port()) + ": ";
    // Waiting for the complaint first ensures that the readings counted next are made while the
    // program knows the broker is gone.
    ASSERT_TRUE(qt::wait_until([&] { return child.err_so_far().find(down) != std::string::npos; },
                               kMessageWaitS))
        << child.err_so_far();
    // Two readings while the broker is away.
    const size_t before = qt::good_readings(child.out_so_far());
    ASSERT_TRUE(qt::wait_until([&] { return qt::good_readings(child.out_so_far()) >= before + 2; },
                               kReadingWaitS));
    broker.start();
    // The first of the three states may be the one kept from before the outage, so waiting for
    // three proves that at least two were published after the reconnection.
    qt::Subscriber sub(broker);
    // The retained state, then new ones.
    ASSERT_TRUE(sub.wait_for(state, 3, kReadingWaitS)) << child.err_so_far();
    // A reading is printed before its row is stored. Letting the rows catch up puts the signal
    // into the pause between readings, on which the exact comparison of rows and lines below
    // depends.
    ASSERT_TRUE(qt::wait_until(
        [&] { return rows().size() >= qt::good_readings(child.out_so_far()); }, kMessageWaitS));
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(kMessageWaitS);
    EXPECT_EQ(rows().size(), qt::good_readings(r.out));
    // Good readings equal to all reading lines means that no reading failed during the outage.
    EXPECT_EQ(qt::good_readings(r.out), qt::reading_lines(r.out).size());
    const std::vector<std::string> err = qt::split_lines(r.err);
    // One line for the loss and one for the return, however many readings fell in between.
    ASSERT_EQ(err.size(), 2u) << r.err;
    EXPECT_EQ(err[0].rfind(down, 0), 0u) << err[0];
    EXPECT_NE(err[0].find("; readings still go to the database"), std::string::npos) << err[0];
    EXPECT_EQ(err[1], down + "connected again; readings are published again");
    for (const qt::Message &m : sub.on(state)) {
        std::string values;
        double time_s = 0;
        EXPECT_TRUE(parseState(m.payload, values, time_s)) << m.payload;
    }
}

// The keys hold placeholders such as @PORT@ because the parameters are built when the tests are
// registered, before any fixture has a broker to ask.
struct Connection {
    const char *name;
    int gpio;
    std::string mqtt_keys; // besides server=localhost and user
    bool published;
    std::string reason; // on standard error when not published
};

void PrintTo(const Connection &c, std::ostream *os) {
    *os << c.name;
}

class BrokerConnection : public Mqtt, public ::testing::WithParamInterface<Connection> {};

// A broker that refuses the logger never touches the readings: each is
// printed and stored, and standard error says why once.
TEST_P(BrokerConnection, PublishesOrSaysWhyOnce) {
    const Connection &c = GetParam();
    std::string keys = c.mqtt_keys;
    // Each placeholder is replaced until none is left, which ends because no value contains its
    // own placeholder. The leading @ keeps @PORT@ from matching inside @TLS_PORT@, and @CA@ from
    // matching inside @OTHER_CA@.
    for (const auto &[name, value] :
         {std::pair<std::string, std::string>{"@PORT@", std::to_string(broker.port())},
          {"@TLS_PORT@", std::to_string(broker.tls_port())},
          {"@PASSWORD@", broker.password()},
          {"@CA@", broker.ca()},
          {"@OTHER_CA@", broker.other_ca()}})
        for (size_t at; (at = keys.find(name)) != std::string::npos;)
            keys.replace(at, name.size(), value);
    settings("[mqtt]\nserver=localhost\nuser=" + broker.user() + "\n" + keys);
    qt::SimDaemon sim(sensorOn(c.gpio, {"--answer", "dht22:24.5,65.2"}));
    qt::Subscriber sub(broker);
    qt::Child child({QUAVID_BIN, "-g", std::to_string(c.gpio), "-i", "1"}, options(sim));
    const std::string state = baseTopic(c.gpio) + "/state";
    if (c.published) {
        ASSERT_TRUE(sub.wait_for(state, 2, kReadingWaitS)) << child.err_so_far();
    } else {
        // The reading and the complaint may come in either order, so both are waited for before
        // the list of states is checked for being empty.
        ASSERT_TRUE(qt::wait_until(
            [&] {
                return qt::good_readings(child.out_so_far()) >= 1 && !child.err_so_far().empty();
            },
            kReadingWaitS));
        EXPECT_TRUE(sub.on(state).empty());
    }
    // A reading's line comes before its row; one more may begin before the
    // signal lands, and be cut short by it.
    ASSERT_TRUE(qt::wait_until(
        [&] { return rows().size() >= qt::good_readings(child.out_so_far()); }, kMessageWaitS));
    const size_t stored = qt::good_readings(child.out_so_far());
    child.signal(SIGTERM);
    qt::ProcResult r = child.wait(kMessageWaitS);
    // The rows lie between two bounds: with 3 readings stored before the signal and a fourth line
    // printed as it lands, either 3 or 4 rows are right.
    EXPECT_GE(rows().size(), stored);
    EXPECT_LE(rows().size(), qt::good_readings(r.out));
    if (c.published) {
        EXPECT_EQ(r.err, "");
    } else {
        // The message must name the port from the settings, which is the TLS one when the case's
        // keys use that placeholder.
        const std::string port = c.mqtt_keys.find("@TLS_PORT@") != std::string::npos
                                     ? std::to_string(broker.tls_port())
                                     : std::to_string(broker.port());
        const std::vector<std::string> err = qt::split_lines(r.err);
        ASSERT_EQ(err.size(), 1u) << r.err;
        EXPECT_EQ(err[0].rfind("MQTT broker localhost:" + port + ": ", 0), 0u) << err[0];
        EXPECT_NE(err[0].find(c.reason), std::string::npos) << err[0];
        const std::string tail = "; readings still go to the database";
        // Taking the smaller size keeps the subtraction from wrapping when the line is shorter
        // than the tail; the comparison then fails normally and substr does not throw.
        EXPECT_EQ(err[0].substr(err[0].size() - std::min(err[0].size(), tail.size())), tail);
        // The wrong password is the real one with "not-" in front, so this search would find
        // either of them in the output.
        EXPECT_EQ(r.err.find(broker.password()), std::string::npos);
    }
}

// The reasons are matched as parts of the line. In the last case the port and password are right
// and only the CA differs, so the certificate check alone must stop the connection.
INSTANTIATE_TEST_SUITE_P(
    Brokers, BrokerConnection,
    ::testing::Values(
        Connection{"wrong_password", 12, "port=@PORT@\npassword=not-@PASSWORD@\n", false,
                   "Connection Refused: not authorised"},
        Connection{"tls", 13, "port=@TLS_PORT@\npassword=@PASSWORD@\ntls_ca=@CA@\n", true, ""},
        Connection{"tls_other_ca", 14, "port=@TLS_PORT@\npassword=@PASSWORD@\ntls_ca=@OTHER_CA@\n",
                   false, "certificate verify failed"}));

// A single run whose broker never comes ends as it would without one, once
// its wait for the broker is over: the reading printed and stored, status 0.
TEST_F(Mqtt, SingleRunWithoutBrokerEndsAsUsual) {
    constexpr int kGpio = 17;
    const int port = qt::free_port();
    settings("[mqtt]\nserver=localhost\nport=" + std::to_string(port) + "\n");
    qt::SimDaemon sim(sensorOn(kGpio, {"--answer", "dht22:24.5,65.2"}));
    qt::ProcResult r = qt::run({QUAVID_BIN, "-g", std::to_string(kGpio)}, options(sim));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(qt::reading_lines(r.out), std::vector<std::string>{"0 24.5 65.2"});
    // 24.5 is exact in binary but 65.2 is not: in single precision it is about 65.19999695, which
    // reads 65.199997 to six decimals.
    EXPECT_EQ(rows(), (Rows{{"24.5", "65.199997"}}));
    EXPECT_EQ(r.err, "MQTT broker localhost:" + std::to_string(port) +
                         ": Connection refused; readings still go to the database\n");
}

// Without a database server named, the reading goes to the broker alone:
// no settings echo, no statement, no complaint.
TEST_F(Mqtt, AloneWithoutDatabase) {
    constexpr int kGpio = 15;
    settings(broker.ini(), false);
    qt::SimDaemon sim(sensorOn(kGpio, {"--answer", "dht22:24.5,65.2"}));
    qt::Subscriber sub(broker);
    // Taken before the program starts, so that the search for statements covers its whole run.
    const double since = qt::wall_now();
    qt::ProcResult r = qt::run({QUAVID_BIN, "-g", std::to_string(kGpio)}, options(sim));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 24.5 65.2\n");
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(db.statements_since(since).empty());
    ASSERT_TRUE(sub.wait_for(baseTopic(kGpio) + "/state", 1, kMessageWaitS));
    std::string values;
    double time_s = 0;
    EXPECT_TRUE(parseState(sub.on(baseTopic(kGpio) + "/state")[0].payload, values, time_s));
    EXPECT_EQ(values, "24.5 65.2");
}

// The topics and the discovery prefix come from the settings; discovery off
// sends no configs.
TEST_F(Mqtt, TopicPrefixAndDiscoveryFromSettings) {
    constexpr int kGpio = 16;
    // An explicit topic replaces the whole base with host and GPIO, while the node id still
    // appears in the config topics. A keepalive of 5 is the lowest value accepted.
    settings(broker.ini("topic=garden/shed\ndiscovery_prefix=ha-test\nkeepalive=5\n"));
    qt::SimDaemon sim(sensorOn(kGpio, {"--answer", "dht22:24.5,65.2"}));
    qt::Subscriber sub(broker);
    qt::ProcResult r = qt::run({QUAVID_BIN, "-g", std::to_string(kGpio)}, options(sim));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sub.wait_for("garden/shed/state", 1, kMessageWaitS));
    EXPECT_TRUE(sub.wait_for("garden/shed/availability", 1, kMessageWaitS));
    ASSERT_TRUE(
        sub.wait_for("ha-test/sensor/" + nodeId(kGpio) + "/temperature/config", 1, kMessageWaitS));
    EXPECT_NE(sub.on("ha-test/sensor/" + nodeId(kGpio) + "/temperature/config")[0].payload.find(
                  "\"state_topic\":\"garden/shed/state\""),
              std::string::npos);

    // The second run gets a different topic so that its messages can be told from the first run's,
    // which the same subscriber still holds.
    settings(broker.ini("topic=garden/cellar\ndiscovery=false\n"));
    // A fresh sensor: the first answers no second start signal this soon.
    qt::SimDaemon fresh(sensorOn(kGpio, {"--answer", "dht22:24.5,65.2"}));
    r = qt::run({QUAVID_BIN, "-g", std::to_string(kGpio)}, options(fresh));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(sub.wait_for("garden/cellar/state", 1, kMessageWaitS));
    size_t configs = 0;
    // A config names its state topic in its payload, whereas state and availability carry it only
    // as their own topic. Counting payloads with "garden/cellar" thus finds configs of the second
    // run and skips those of the first.
    for (const qt::Message &m : sub.messages())
        configs += m.payload.find("garden/cellar") != std::string::npos;
    EXPECT_EQ(configs, 0u);
}

// The error is what must follow "cannot read " on standard error, from the key's name to the end
// of the line.
struct BadValue {
    const char *name;
    std::string line; // in [mqtt], besides server=localhost
    std::string error;
};

void PrintTo(const BadValue &c, std::ostream *os) {
    *os << c.name;
}

class BadSetting : public Mqtt, public ::testing::WithParamInterface<BadValue> {};

// Refused at the start, before any reading, naming the key and never the
// password.
TEST_P(BadSetting, EndsWithStatus1) {
    const BadValue &c = GetParam();
    qt::write_file(dir + "/dht22.ini",
                   db.ini(table) + "[mqtt]\nserver=localhost\n" + c.line + "\n");
    qt::SimDaemon sim;
    qt::ProcResult r = qt::run({QUAVID_BIN}, options(sim));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "cannot read " + c.error + "\n");
    // No start signal reached the simulated sensor, so the settings were refused before the GPIO
    // was used.
    EXPECT_TRUE(sim.starts().empty());
}

// The numbers sit just outside their ranges: 0 and 65536 for the port, 4 and 3601 for keepalive.
// The s suffix keeps what follows a NUL; a plain literal would end there and "port=1883" would
// pass as valid. Two literals are split because an escape takes the digits after it: "\01" would
// be a single character, and "\xff" followed by "c" would read on as a longer hex number.
INSTANTIATE_TEST_SUITE_P(
    Values, BadSetting,
    ::testing::Values(
        BadValue{"port_zero", "port=0",
                 "port in dht22.ini: the value must be a whole number from 1 to 65535"},
        BadValue{"port_high", "port=65536",
                 "port in dht22.ini: the value must be a whole number from 1 to 65535"},
        BadValue{"port_text", "port=mqtt",
                 "port in dht22.ini: the value must be a whole number from 1 to 65535"},
        BadValue{"keepalive_low", "keepalive=4",
                 "keepalive in dht22.ini: the value must be a whole number from 5 to 3600"},
        BadValue{"keepalive_high", "keepalive=3601",
                 "keepalive in dht22.ini: the value must be a whole number from 5 to 3600"},
        BadValue{"discovery", "discovery=yes",
                 "discovery in dht22.ini: Key file contains key \u201c"
                 "discovery\u201d which has a value that cannot be interpreted."},
        BadValue{"topic_wildcard", "topic=quavid/+/shed",
                 "topic in dht22.ini: a topic to publish under cannot hold + or #"},
        BadValue{"prefix_wildcard", "discovery_prefix=ha/#",
                 "discovery_prefix in dht22.ini: a topic to publish under cannot hold + or #"},
        BadValue{"topic_empty", "topic=", "topic in dht22.ini: the value is empty"},
        BadValue{"server_empty", "server=", "server in dht22.ini: the value is empty"},
        BadValue{"tls_ca_missing", "tls_ca=/nonexistent/ca.crt",
                 "tls_ca in dht22.ini: /nonexistent/ca.crt: No such file or directory"},
        BadValue{"topic_nul", "topic=garden\0shed"s,
                 "topic in dht22.ini: the value holds a NUL byte"},
        BadValue{"discovery_nul", "discovery=true\0no"s,
                 "discovery in dht22.ini: the value holds a NUL byte"},
        BadValue{"port_nul",
                 "port=1883\0"
                 "1"s,
                 "port in dht22.ini: the value must be a whole number from 1 to 65535"},
        BadValue{"password_not_utf8",
                 "password=se\xff"
                 "cret",
                 "password in dht22.ini: the value is not UTF-8"}));

} // namespace
