// The pigpio daemon's socket protocol on loopback: one thread per client
// connection, 16-byte commands and answers, and connections that become
// report streams once they ask for a notification handle.
#pragma once

#include "sim_line.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

struct Connection {
    std::shared_ptr<Peer> peer;
    std::thread thread;
    std::atomic<bool> finished{false};
};

struct Server {
    Line *line = nullptr;
    int listen_fd = -1;
    std::mutex mutex;
    std::list<std::unique_ptr<Connection>> connections;
};

// Listens on 127.0.0.1:port (0: any free port). Returns the socket and the
// port it got, or -1 with a message.
int server_listen(uint16_t port, uint16_t &bound_port, std::string &error);

// Serves clients until stop_fd becomes readable, then stops listening,
// disconnects every client and returns once all their threads are done.
void server_run(Server &server, int stop_fd);
