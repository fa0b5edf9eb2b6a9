// A hand-played HTTP server on a thread of its own, for tests of clients that block.
#pragma once

#include "tests/support/tcp.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

// A server on a thread of its own: `serve` gets each connection and its number from 0.
class threaded_server {
  public:
    using handler = std::function<void(int fd, int index)>;
    explicit threaded_server(handler serve, int rcvbuf = 0) : serve_(std::move(serve))
    {
        listen_fd_ = test_tcp_listen(&port_, rcvbuf);
        thread_ = std::thread([this] { run(); });
    }
    ~threaded_server()
    {
        stop_ = true;
        thread_.join();
        for (int fd : held_)
            ::close(fd);
        ::close(listen_fd_);
    }
    uint16_t port() const { return static_cast<uint16_t>(port_); }
    int connections() const { return count_; }
    // Requests read with read(), in order.
    std::vector<std::string> requests()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    std::string read(int fd)
    {
        std::string r = test_tcp_read_request(fd, 2000);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.push_back(r);
        return r;
    }
    // Keeps a connection open, unread, until the server ends.
    void hold(int fd) { held_.push_back(fd); }

  private:
    void run()
    {
        while (!stop_) {
            int fd = test_tcp_accept(listen_fd_, 50);
            if (fd < 0)
                continue;
            size_t held = held_.size();
            serve_(fd, count_++);
            if (held_.size() == held)
                ::close(fd);
        }
    }

    handler serve_;
    int listen_fd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> count_{0};
    std::mutex mutex_;
    std::vector<std::string> requests_;
    std::vector<int> held_;
};
