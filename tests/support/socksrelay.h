// The SOCKS5 relay stand-in (bin/socksrelay) for a test: on 127.0.0.1 (or
// the address given) at a free port, its log in a folder of its own. A test
// program that starts it puts add_dependencies(${test_target} socksrelay) in
// its .cmake file.
#pragma once

#include "tests/support/peer.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

class socksrelay {
  public:
    socksrelay()
    {
        char tmpl[] = "/tmp/socksrelay.XXXXXX";
        if (mkdtemp(tmpl))
            dir_ = tmpl;
    }
    ~socksrelay()
    {
        stop();
        if (!dir_.empty())
            std::filesystem::remove_all(dir_);
    }
    socksrelay(const socksrelay &) = delete;
    socksrelay &operator=(const socksrelay &) = delete;

    // Starts it with user "alice", password "pw-alice" and `args` (knobs, or
    // --user/--password/--listen of the test's own). false with the reason.
    bool start(const std::vector<std::string> &args, std::string *why,
               const std::string &ip = "127.0.0.1")
    {
        std::vector<std::string> argv = {PHONE_BUILD_DIR "/bin/socksrelay",
                                         "--listen",
                                         ip + ":0",
                                         "--port-file",
                                         dir_ + "/port",
                                         "--user",
                                         "alice",
                                         "--password",
                                         "pw-alice"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::filesystem::remove(dir_ + "/port");
        if (!proc_.start(argv, log_path(), why))
            return false;
        for (int i = 0; i < 300; ++i) {
            std::string port = read_file(dir_ + "/port");
            if (!port.empty()) {
                port_ = std::atoi(port.c_str());
                return true;
            }
            if (!proc_.running())
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        *why = "socksrelay did not start: " + log();
        return false;
    }

    void stop() { proc_.stop(); }
    int port() const { return port_; }
    std::string log() const { return read_file(log_path()); }

    // Waits until its log holds `text` `count` times.
    bool wait_log(const std::string &text, int timeout_ms, int count = 1) const
    {
        for (int waited = 0;; waited += 10) {
            std::string all = log();
            int seen = 0;
            for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
                ++seen;
            if (seen >= count)
                return true;
            if (waited >= timeout_ms)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

  private:
    std::string log_path() const { return dir_ + "/socksrelay.log"; }

    std::string dir_;
    peer_process proc_;
    int port_ = -1;
};
