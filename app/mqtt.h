// Publishing each good reading to an MQTT broker, with Home Assistant's
// discovery and availability. libmosquitto's own network thread connects,
// publishes and reconnects, so that a broker that is down, refuses us or
// never answers never holds up a reading; the database comes first.
#pragma once

#include "QUAVID.h"
#include "settings.h"

#include <string>

// What of the run the messages name.
struct MqttRun {
    int gpio = 0;
    int model = 0;        // -m: names the sensor model in the discovery configs
    int interval_s = 0;   // 0: a single reading
    bool database = true; // whether readings also go to a database
};

// Starts the client: the will, the connection and the network thread. On
// failure (the library cannot be set up) returns false with a message.
bool mqtt_start(const MqttSettings &settings, const MqttRun &run, std::string &error);

// Whether mqtt_start has succeeded: publishing is on for this run.
bool mqtt_on();

// Queues a good reading's state; never waits for the broker. At most the
// newest kMqttUnsentStatesMax states wait unacknowledged, the oldest going
// first.
inline constexpr size_t kMqttUnsentStatesMax = 100;
void mqtt_publish_reading(const QUAVID_reading &reading);

// A single run's end: waits for the broker's acknowledgement of every state
// (kMqttSingleAckWaitS at most) and disconnects, leaving "online" behind.
inline constexpr double kMqttSingleAckWaitS = 10;
void mqtt_end_single();

// A periodic run's clean end: "offline" is published (acknowledged within
// kMqttOfflineAckWaitS, or left to the will) before disconnecting.
inline constexpr double kMqttOfflineAckWaitS = 2;
void mqtt_end_periodic();

// The state payload: {"temperature":T,"humidity":H,"time":"...Z"}, the
// values with one decimal as the reading line shows them, the time (seconds
// since the epoch) in UTC with milliseconds. Independent of the locale.
std::string mqtt_state_payload(double temperature, double humidity, double timestamp);

// "quavid_<host>_gpio<g>" with every character outside [A-Za-z0-9_-] as '_'.
std::string mqtt_node_id(const std::string &host, int gpio);
