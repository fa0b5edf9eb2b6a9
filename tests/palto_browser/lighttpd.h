// lighttpd on a free loopback port, serving a folder with the browser tests' configuration.
#pragma once

#include "tests/support/peer.h"
#include "tests/support/phone_root.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/socket.h>

class LighttpdTest : public PhoneRootTest {
  protected:
    // The test's own pages and handlers.
    static std::string test_www()
    {
        return std::string(PHONE_SOURCE_DIR) + "/tests/palto_browser/www";
    }
    // Serves `www` (pages and cgi/ scripts) with the configuration beside the test's own pages.
    void start_lighttpd(const std::string &lighttpd, const std::string &www)
    {
        port_ = free_port(SOCK_STREAM);
        ::setenv("TEST_PORT", std::to_string(port_).c_str(), 1);
        ::setenv("TEST_WWW", www.c_str(), 1);
        ::setenv("TEST_STATE", root_.dir().c_str(), 1);
        std::string why;
        ASSERT_TRUE(server_.start({lighttpd, "-D", "-f", test_www() + "/lighttpd.conf"},
                                  root_.dir() + "/lighttpd.out", &why))
            << why;
        ASSERT_TRUE(wait_for_tcp("127.0.0.1", port_, 5000)) << log();
    }
    std::string log()
    {
        std::ifstream f(root_.dir() + "/error.log");
        return std::string(std::istreambuf_iterator<char>(f), {});
    }

    int port_ = 0;
    peer_process server_;
};
