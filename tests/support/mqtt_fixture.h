// One throwaway mosquitto broker per test process, made and run by
// scripts/testbroker (as the demo's is): a password, a plain and a TLS
// listener on loopback, a CA the TLS certificate is signed with and one it is
// not. And a subscriber that records what the broker delivers.
#pragma once

#include "proc.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct mosquitto;

namespace qt {

class Broker {
  public:
    // Started on first use (throws if it cannot be); stopped and its
    // directory removed at process exit.
    static Broker &shared();

    int port() const { return port_; }
    int tls_port() const { return tls_port_; }
    std::string user() const { return "quavid"; }
    std::string password() const { return password_; }
    std::string ca() const { return dir_ + "/ca.crt"; }
    std::string other_ca() const { return dir_ + "/other-ca.crt"; }
    // A "[mqtt]" group for this broker's plain listener as the test user,
    // then `extra` (whole lines).
    std::string ini(const std::string &extra = "") const;

    // For fault tests: the broker goes away and comes back on the same
    // ports, with its retained messages.
    void stop();
    void start();

    Broker(const Broker &) = delete;
    Broker &operator=(const Broker &) = delete;
    ~Broker();

  private:
    Broker();
    std::string dir_, password_;
    int port_ = 0, tls_port_ = 0;
    std::unique_ptr<Child> server_;
};

struct Message {
    std::string topic, payload;
    int qos = -1;
    bool retain = false; // as the publisher sent it
};

// Subscribes to everything at QoS 1 over MQTT 5 with "retain as published",
// so that each message shows the QoS and retain flag its publisher gave it.
// Connected and subscribed once constructed (throws otherwise).
class Subscriber {
  public:
    explicit Subscriber(const Broker &broker);
    ~Subscriber();
    Subscriber(const Subscriber &) = delete;
    Subscriber &operator=(const Subscriber &) = delete;

    std::vector<Message> messages();
    // The messages on `topic`, oldest first.
    std::vector<Message> on(const std::string &topic);
    // Waits until at least `count` messages have come on `topic`.
    bool wait_for(const std::string &topic, size_t count, double timeout_s);

    // From the client's thread.
    void received(const Message &m);
    std::atomic<bool> subscribed{false};

  private:
    mosquitto *mosq_ = nullptr;
    std::mutex mu_;
    std::vector<Message> messages_;
};

} // namespace qt
