#include "mqtt.h"

#include "liveness.h"

#include <mosquitto.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <vector>

namespace {

// Reconnection waits twice as long after each failure, from this to the
// longest: a broker back after a short restart is found within seconds, one
// down for hours is asked once a minute.
constexpr unsigned kReconnectFirstDelayS = 1;
constexpr unsigned kReconnectMaxDelayS = 60;
// States handed to the library at once; the rest wait here, where the
// oldest can still be dropped. The library's own in-flight window is 20.
constexpr size_t kLibraryInflightMax = 20;
constexpr int kQosAtLeastOnce = 1;
constexpr bool kRetained = true;
// A discovery config's "expire_after", in periods: Home Assistant shows the
// values as unavailable once this many readings in a row have not come.
constexpr int kExpireAfterPeriods = 3;

constexpr char kOnline[] = "online";
constexpr char kOffline[] = "offline";

struct State {
    std::string payload;
    int mid = -1; // the library's message id once handed to it; -1 before
};

struct Client {
    mosquitto *mosq = nullptr;
    std::string where; // "HOST:PORT", for the messages
    bool database = true;
    std::string state_topic, availability_topic;
    // Retained discovery configs, sent on every connection: topic, payload.
    std::vector<std::pair<std::string, std::string>> configs;

    std::mutex mu;
    std::condition_variable changed;
    std::deque<State> states; // oldest first; under mu
    bool connected = false;   // under mu
    bool outage_told = false; // under mu: the current outage is on standard error
    int offline_mid = -1;     // under mu: the clean end's "offline", until acknowledged
    std::string last_error;   // under mu: the library's latest error line
    bool ending = false;      // under mu: the run is ending; no more connections count
};

Client *theClient = nullptr;

std::string hostName() {
    char host[256] = {};
    if (gethostname(host, sizeof host - 1) != 0)
        return "localhost";
    return host;
}

std::string oneDecimal(double value) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed, 1);
    return ec == std::errc() ? std::string(buf, end) : std::string("null");
}

std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char esc[8];
            snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += c;
        }
    }
    return out + '"';
}

const char *modelName(int model) {
    switch (model) {
    case MODEL_DHT11:
        return "DHT11";
    case MODEL_OTHER:
        return "DHT22";
    default:
        return "DHT11/DHT22";
    }
}

std::string discoveryConfig(const std::string &node_id, const std::string &host, const MqttRun &run,
                            const Client &c, const char *quantity, const char *name,
                            const char *unit) {
    std::string json = "{\"name\":" + jsonString(name);
    json += ",\"unique_id\":" + jsonString(node_id + "_" + quantity);
    json += ",\"state_topic\":" + jsonString(c.state_topic);
    json += ",\"value_template\":" + jsonString(std::string("{{ value_json.") + quantity + " }}");
    json += ",\"device_class\":" + jsonString(quantity);
    json += ",\"unit_of_measurement\":" + jsonString(unit);
    json += ",\"state_class\":\"measurement\"";
    json += ",\"availability_topic\":" + jsonString(c.availability_topic);
    if (run.interval_s > 0)
        json += ",\"expire_after\":" + std::to_string(kExpireAfterPeriods * run.interval_s);
    json += ",\"device\":{\"identifiers\":[" + jsonString(node_id) + "]";
    json += ",\"name\":" + jsonString("QUAVID " + host + " GPIO " + std::to_string(run.gpio));
    json += ",\"model\":" + jsonString(modelName(run.model));
    json += ",\"sw_version\":" + jsonString(QUAVID_VERSION) + "}}";
    return json;
}

void publishRetained(Client &c, const std::string &topic, const std::string &payload,
                     int *mid = nullptr) {
    mosquitto_publish(c.mosq, mid, topic.c_str(), static_cast<int>(payload.size()), payload.data(),
                      kQosAtLeastOnce, kRetained);
}

// Hands waiting states to the library while connected, within its window.
// Under c.mu.
void handOver(Client &c) {
    size_t inflight = 0;
    for (const State &s : c.states)
        inflight += s.mid != -1;
    for (State &s : c.states) {
        if (!c.connected || inflight >= kLibraryInflightMax)
            return;
        if (s.mid != -1)
            continue;
        int mid = -1;
        const int rc = mosquitto_publish(c.mosq, &mid, c.state_topic.c_str(),
                                         static_cast<int>(s.payload.size()), s.payload.data(),
                                         kQosAtLeastOnce, kRetained);
        // A connection lost a moment ago: the library keeps the message and
        // sends it again once reconnected.
        if (rc != MOSQ_ERR_SUCCESS && rc != MOSQ_ERR_NO_CONN)
            return;
        s.mid = mid;
        ++inflight;
    }
}

// `state`: " connected", or ": " and why not.
void brokerState(const Client &c, const std::string &state) {
    liveness_broker_state("MQTT broker " + c.where + state);
}

// Once per outage. Under c.mu.
void tellOutage(Client &c, std::string reason) {
    // The library's sentences end in a full stop; ours goes on after them.
    if (!reason.empty() && reason.back() == '.')
        reason.pop_back();
    brokerState(c, ": " + reason);
    if (c.outage_told)
        return;
    c.outage_told = true;
    fprintf(stderr, "MQTT broker %s: %s; %s\n", c.where.c_str(), reason.c_str(),
            c.database ? "readings still go to the database" : "the newest readings wait for it");
    fflush(stderr);
}

void onConnect(mosquitto *, void *, int rc) {
    Client &c = *theClient;
    std::lock_guard<std::mutex> lock(c.mu);
    if (c.ending)
        return;
    if (rc != 0) {
        tellOutage(c, mosquitto_connack_string(rc));
        return;
    }
    c.connected = true;
    c.last_error.clear();
    if (c.outage_told) {
        c.outage_told = false;
        fprintf(stderr, "MQTT broker %s: connected again; readings are published again\n",
                c.where.c_str());
        fflush(stderr);
    }
    brokerState(c, " connected");
    publishRetained(c, c.availability_topic, kOnline);
    for (const auto &[topic, payload] : c.configs)
        publishRetained(c, topic, payload);
    handOver(c);
}

void onDisconnect(mosquitto *, void *, int rc) {
    Client &c = *theClient;
    std::lock_guard<std::mutex> lock(c.mu);
    c.connected = false;
    // 0: our own clean disconnect at the run's end.
    if (rc == MOSQ_ERR_SUCCESS)
        return;
    // The library's log says what a TLS failure was (say, the certificate
    // check); its code alone only says that TLS failed.
    tellOutage(c, rc == MOSQ_ERR_TLS && !c.last_error.empty()
                      ? c.last_error
                      : std::string(mosquitto_strerror(rc)));
}

void onPublish(mosquitto *, void *, int mid) {
    Client &c = *theClient;
    std::lock_guard<std::mutex> lock(c.mu);
    if (mid == c.offline_mid)
        c.offline_mid = -1;
    for (auto it = c.states.begin(); it != c.states.end(); ++it) {
        if (it->mid == mid) {
            c.states.erase(it);
            break;
        }
    }
    handOver(c);
    c.changed.notify_all();
}

// A failed TLS handshake shows only here: no callback follows it.
void onLog(mosquitto *, void *, int level, const char *text) {
    if (level != MOSQ_LOG_ERR)
        return;
    Client &c = *theClient;
    std::lock_guard<std::mutex> lock(c.mu);
    c.last_error = text;
    if (!c.connected)
        tellOutage(c, text);
}

// Once every reading is done.
void stopClient(Client &c) {
    mosquitto_disconnect(c.mosq);
    mosquitto_loop_stop(c.mosq, false);
    mosquitto_destroy(c.mosq);
    mosquitto_lib_cleanup();
    theClient = nullptr;
    delete &c;
}

} // namespace

std::string mqtt_state_payload(double temperature, double humidity, double timestamp) {
    const long long ms = std::llround(timestamp * 1000.0);
    const time_t whole_s = static_cast<time_t>(ms / 1000);
    struct tm utc {};
    char when[32] = "";
    if (gmtime_r(&whole_s, &utc))
        strftime(when, sizeof when, "%Y-%m-%dT%H:%M:%S", &utc);
    char millis[8];
    snprintf(millis, sizeof millis, ".%03lldZ", ms % 1000);
    return "{\"temperature\":" + oneDecimal(temperature) + ",\"humidity\":" + oneDecimal(humidity) +
           ",\"time\":\"" + when + millis + "\"}";
}

std::string mqtt_node_id(const std::string &host, int gpio) {
    std::string id = "quavid_" + host + "_gpio" + std::to_string(gpio);
    for (char &ch : id) {
        const bool kept = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') ||
                          (ch >= '0' && ch <= '9') || ch == '_' || ch == '-';
        if (!kept)
            ch = '_';
    }
    return id;
}

bool mqtt_start(const MqttSettings &settings, const MqttRun &run, std::string &error) {
    const std::string host = hostName();
    const std::string node_id = mqtt_node_id(host, run.gpio);
    const std::string base =
        settings.topic.value_or("quavid/" + host + "/gpio" + std::to_string(run.gpio));

    Client *c = new Client;
    c->where = settings.server + ":" + std::to_string(settings.port);
    c->database = run.database;
    c->state_topic = base + "/state";
    c->availability_topic = base + "/availability";
    if (settings.discovery) {
        const std::string prefix = settings.discovery_prefix + "/sensor/" + node_id;
        c->configs.emplace_back(
            prefix + "/temperature/config",
            discoveryConfig(node_id, host, run, *c, "temperature", "Temperature", "\u00b0C"));
        c->configs.emplace_back(
            prefix + "/humidity/config",
            discoveryConfig(node_id, host, run, *c, "humidity", "Humidity", "%"));
    }

    mosquitto_lib_init();
    // One client id per process: a logger started while an old one is still
    // connected must not take over its session and trigger its will.
    const std::string client_id = node_id + "-" + std::to_string(getpid());
    c->mosq = mosquitto_new(client_id.c_str(), true, nullptr);
    if (!c->mosq) {
        error = "cannot create the MQTT client: out of memory";
        mosquitto_lib_cleanup();
        delete c;
        return false;
    }
    const auto fail = [&](const char *what, int rc) {
        error =
            std::string("cannot set up the MQTT client (") + what + "): " + mosquitto_strerror(rc);
        mosquitto_destroy(c->mosq);
        mosquitto_lib_cleanup();
        delete c;
        return false;
    };
    int rc = mosquitto_will_set(c->mosq, c->availability_topic.c_str(),
                                static_cast<int>(sizeof kOffline - 1), kOffline, kQosAtLeastOnce,
                                kRetained);
    if (rc != MOSQ_ERR_SUCCESS)
        return fail("the will", rc);
    if (settings.user || settings.password) {
        rc = mosquitto_username_pw_set(c->mosq, settings.user ? settings.user->c_str() : nullptr,
                                       settings.password ? settings.password->c_str() : nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("user and password", rc);
    }
    if (settings.tls_ca) {
        rc = mosquitto_tls_set(c->mosq, settings.tls_ca->c_str(), nullptr, nullptr, nullptr,
                               nullptr);
        if (rc != MOSQ_ERR_SUCCESS)
            return fail("tls_ca", rc);
        // Checks that the certificate names the host we asked for.
        mosquitto_tls_insecure_set(c->mosq, false);
    }
    mosquitto_reconnect_delay_set(c->mosq, kReconnectFirstDelayS, kReconnectMaxDelayS, true);
    mosquitto_connect_callback_set(c->mosq, onConnect);
    mosquitto_disconnect_callback_set(c->mosq, onDisconnect);
    mosquitto_publish_callback_set(c->mosq, onPublish);
    mosquitto_log_callback_set(c->mosq, onLog);
    theClient = c;
    brokerState(*c, " connecting");
    // The network thread first: it then retries a first connection that
    // fails, as it does a lost one.
    rc = mosquitto_loop_start(c->mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        theClient = nullptr;
        return fail("its thread", rc);
    }
    rc = mosquitto_connect_async(c->mosq, settings.server.c_str(), settings.port,
                                 settings.keepalive_s);
    if (rc != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> lock(c->mu);
        tellOutage(*c, rc == MOSQ_ERR_ERRNO ? strerror(errno) : mosquitto_strerror(rc));
    }
    return true;
}

bool mqtt_on() {
    return theClient != nullptr;
}

void mqtt_publish_reading(const QUAVID_reading &reading) {
    Client &c = *theClient;
    std::lock_guard<std::mutex> lock(c.mu);
    c.states.push_back(
        {mqtt_state_payload(reading.temperature, reading.humidity, reading.timestamp)});
    // The library's in-flight messages cannot be taken back; the oldest of
    // those still here go.
    for (auto it = c.states.begin();
         c.states.size() > kMqttUnsentStatesMax && it != c.states.end();)
        it = it->mid == -1 ? c.states.erase(it) : it + 1;
    handOver(c);
}

void mqtt_end_single() {
    Client &c = *theClient;
    {
        std::unique_lock<std::mutex> lock(c.mu);
        c.changed.wait_for(lock, std::chrono::duration<double>(kMqttSingleAckWaitS),
                           [&] { return c.states.empty(); });
    }
    stopClient(c);
}

// The client stays: a reading under way on another thread may still hand
// its state in, which then only waits, since the process is about to end.
void mqtt_end_periodic() {
    Client &c = *theClient;
    {
        std::unique_lock<std::mutex> lock(c.mu);
        if (c.connected) {
            int mid = -1;
            publishRetained(c, c.availability_topic, kOffline, &mid);
            c.offline_mid = mid;
            c.changed.wait_for(lock, std::chrono::duration<double>(kMqttOfflineAckWaitS),
                               [&] { return c.offline_mid == -1; });
        }
        c.ending = true;
        c.connected = false;
    }
    mosquitto_disconnect(c.mosq);
    mosquitto_loop_stop(c.mosq, false);
}
