/*
 * Runs a mosquitto broker as a child process for the tests and records what it delivers. The
 * shared broker is built once: its constructor has the script prepare a directory, reads the ports
 * and password back from the files there, and start() watches the log until the broker reports
 * that it runs. A Subscriber then connects with those values. Its callbacks run on the library's
 * network thread and append to a list under a mutex, while the test's thread polls copies of that
 * list. Both classes give up by throwing from the constructor, so those paths release by hand what
 * the destructor would have released.
 */
#include "mqtt_fixture.h"

#include <mosquitto.h>
#include <mqtt_protocol.h>
#include <signal.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>

namespace qt {
namespace {

constexpr double kPrepareTimeoutS = 60;
constexpr double kReadyTimeoutS = 20;
constexpr double kStopTimeoutS = 10;
constexpr double kConnectTimeoutS = 10;
constexpr int kPortAttempts = 5;
constexpr int kKeepaliveS = 60;
constexpr int kQosAtLeastOnce = 1;

std::string script() {
    return std::string(SOURCE_DIR) + "/scripts/testbroker";
}

// Reads a number from shell text: with "export MQTT_PORT=41883" the name MQTT_PORT gives 41883. A
// name that is not there gives 0.
int env_int(const std::string &env, const std::string &name) {
    const std::string key = "export " + name + "=";
    const size_t at = env.find(key);
    return at == std::string::npos ? 0 : atoi(env.c_str() + at + key.size());
}

} // namespace

Broker &Broker::shared() {
    static std::once_flag once;
    static Broker *instance = nullptr;
    static std::string failure;
    // The exception is caught inside the lambda, so the once flag counts as used even on failure:
    // later calls throw the stored text again at once and do not retry a slow start.
    std::call_once(once, [] {
        mosquitto_lib_init();
        try {
            instance = new Broker();
            std::atexit([] {
                delete instance;
                instance = nullptr;
            });
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    if (!instance)
        throw std::runtime_error("throwaway mosquitto broker unavailable: " + failure);
    return *instance;
}

Broker::Broker() : dir_(make_temp_dir("qmqtt.")) {
    // A free port can be taken by another test process before the broker
    // binds it; then the broker exits and we try other ones.
    for (int attempt = 1;; ++attempt) {
        // Each attempt prepares the same directory again with two new ports, then reads back what
        // the script wrote there.
        ProcOptions opt;
        opt.timeout_s = kPrepareTimeoutS;
        ProcResult r = run(
            {script(), "prepare", dir_, std::to_string(free_port()), std::to_string(free_port())},
            opt);
        if (r.status != 0)
            throw std::runtime_error("scripts/testbroker prepare failed: " + r.err);
        const std::string env = read_file(dir_ + "/env");
        port_ = env_int(env, "MQTT_PORT");
        tls_port_ = env_int(env, "MQTT_TLS_PORT");
        password_ = read_file(dir_ + "/password");
        while (!password_.empty() && password_.back() == '\n')
            password_.pop_back();
        try {
            start();
            return;
        } catch (const std::exception &) {
            const bool port_taken =
                read_file(dir_ + "/mosquitto.log").find("Address already in use") !=
                std::string::npos;
            // Only a port clash is worth another round, and the fifth one ends the loop too. A
            // constructor that throws gets no destructor call, hence the removal here; start() has
            // already dropped its child.
            if (!port_taken || attempt == kPortAttempts) {
                remove_tree(dir_);
                throw;
            }
        }
    }
}

Broker::~Broker() {
    stop();
    remove_tree(dir_);
}

std::string Broker::ini(const std::string &extra) const {
    return "[mqtt]\nserver=localhost\nport=" + std::to_string(port_) + "\nuser=" + user() +
           "\npassword=" + password_ + "\n" + extra;
}

void Broker::start() {
    if (server_)
        return;
    // Emptied first, because both the " running" line and "Address already in use" are searched
    // for in this log, and text from an earlier run would be taken for this one's.
    write_file(dir_ + "/mosquitto.log", "");
    server_ = std::make_unique<Child>(std::vector<std::string>{script(), "run", dir_});
    // The wait also ends when the child exits, so a broker that fails at once does not cost the
    // full 20 s. The check below tells the two outcomes apart.
    const bool up = wait_until(
        [&] {
            return !server_->running() ||
                   read_file(dir_ + "/mosquitto.log").find(" running\n") != std::string::npos;
        },
        kReadyTimeoutS);
    if (!up || !server_->running()) {
        const std::string log = read_file(dir_ + "/mosquitto.log");
        server_.reset();
        throw std::runtime_error("mosquitto did not come up:\n" + log);
    }
}

void Broker::stop() {
    if (!server_)
        return;
    server_->signal(SIGTERM);
    // Child::wait kills the process group if the broker has not exited within 10 s, so nothing is
    // left running when server_ is cleared and start() may launch again.
    server_->wait(kStopTimeoutS);
    server_.reset();
}

namespace {

// The library frees the message after the callback, so everything is copied. The payload is taken
// by length, as it may hold NUL bytes.
void on_message(mosquitto *, void *self, const mosquitto_message *msg, const mosquitto_property *) {
    Message m;
    m.topic = msg->topic;
    m.payload.assign(static_cast<const char *>(msg->payload), msg->payloadlen);
    m.qos = msg->qos;
    m.retain = msg->retain;
    static_cast<Subscriber *>(self)->received(m);
}

// Subscribes on every connection: a broker that restarts forgets the
// subscription of a client with a clean session.
void on_connect(mosquitto *mosq, void *, int rc, int, const mosquitto_property *) {
    // "#" does not match topics that begin with "$". Subscribing again makes the broker send its
    // retained messages again, so they are recorded once more after a reconnect.
    if (rc == 0)
        mosquitto_subscribe_v5(mosq, nullptr, "#", kQosAtLeastOnce,
                               MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr);
}

// The flag is never cleared, so it tells of the first subscription and not of the state after a
// reconnect.
void on_subscribe(mosquitto *, void *self, int, int, const int *, const mosquitto_property *) {
    static_cast<Subscriber *>(self)->subscribed = true;
}

} // namespace

Subscriber::Subscriber(const Broker &broker) {
    // No id and a clean session: the library makes up a client id, so several subscribers do not
    // push each other off the broker. `this` comes back as `self` in the callbacks.
    mosq_ = mosquitto_new(nullptr, true, this);
    if (!mosq_)
        throw std::runtime_error("mosquitto_new failed");
    mosquitto_int_option(mosq_, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_username_pw_set(mosq_, broker.user().c_str(), broker.password().c_str());
    mosquitto_message_v5_callback_set(mosq_, on_message);
    mosquitto_connect_v5_callback_set(mosq_, on_connect);
    mosquitto_subscribe_v5_callback_set(mosq_, on_subscribe);
    // A fixed delay of 1 s between reconnects, without back-off, so a subscriber is soon back
    // after Broker::stop() and start().
    mosquitto_reconnect_delay_set(mosq_, 1, 1, false);
    const int rc = mosquitto_connect(mosq_, "127.0.0.1", broker.port(), kKeepaliveS);
    if (rc != MOSQ_ERR_SUCCESS) {
        mosquitto_destroy(mosq_);
        throw std::runtime_error(std::string("subscriber cannot connect: ") +
                                 mosquitto_strerror(rc));
    }
    mosquitto_loop_start(mosq_);
    // Nothing published after the constructor returns can be missed.
    if (!wait_until([&] { return subscribed.load(); }, kConnectTimeoutS)) {
        // Forced, since no disconnect was sent and an unforced stop would wait for a thread that
        // keeps going.
        mosquitto_loop_stop(mosq_, true);
        mosquitto_destroy(mosq_);
        throw std::runtime_error("subscriber got no SUBACK");
    }
}

Subscriber::~Subscriber() {
    // The order matters: the disconnect lets the network thread end, the stop joins it, and only
    // then can the client and the message list go without a callback still using them.
    mosquitto_disconnect(mosq_);
    mosquitto_loop_stop(mosq_, false);
    mosquitto_destroy(mosq_);
}

void Subscriber::received(const Message &m) {
    std::lock_guard<std::mutex> lock(mu_);
    messages_.push_back(m);
}

std::vector<Message> Subscriber::messages() {
    std::lock_guard<std::mutex> lock(mu_);
    return messages_;
}

std::vector<Message> Subscriber::on(const std::string &topic) {
    std::vector<Message> found;
    for (const Message &m : messages())
        if (m.topic == topic)
            found.push_back(m);
    return found;
}

// Counts from construction on, not from this call, so a second wait on the same topic needs a
// higher count.
bool Subscriber::wait_for(const std::string &topic, size_t count, double timeout_s) {
    return wait_until([&] { return on(topic).size() >= count; }, timeout_s);
}

} // namespace qt
