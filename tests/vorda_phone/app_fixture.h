// vorda's application record started up from the store under a platform root
// of its own, with a UDP socket beside it that plays the server.
#pragma once

#include "platform/syscfg/syscfg.h"
#include "tests/support/phone_root.h"
#include "tests/vorda_phone/phone_fixture.h"
#include "vorda/phone/cmdline.h"
#include "vorda/phone/vorda_app.h"

#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <string>

inline void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// A UDP port that nothing holds right now.
inline int free_udp_port()
{
    udp_server probe;
    return probe.port;
}

class AppTest : public ::testing::Test {
  public:
    temp_phone_root root_;
    vorda_app a_{};
    start_config config_{};
    udp_server server_;
    int local_port_ = free_udp_port();

    void SetUp() override
    {
        options_set_defaults();
        write_file(root_.make_path("/etc/resolv.conf"), "nameserver 127.0.0.1\n");
        write_file(root_.make_path("/etc/hosts"), "127.0.0.1 localhost\n");
        a_.resolv.fd = -1;
        a_.phone.sock = -1;
    }
    void TearDown() override
    {
        app_release(&a_);
        app_sleep = ::sleep;
        ktimer_clock = ktimer_monotonic;
        options_set_defaults();
    }

    void set(const std::map<std::string, std::string> &keys)
    {
        for (const auto &[k, v] : keys)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
    }
    // The store's phone: one group with one line and, when `server` is given,
    // one account on it.
    void store_phone(const std::string &server)
    {
        gi_syscfg_type = 2;
        set({{"SIP_GROUP_NUM", "1"},
             {"SIP_LINE0_GROUP", "0"},
             {"SIP_LOCAL_PORT", std::to_string(local_port_)}});
        if (!server.empty())
            set({{"SIP_CONTACT0_GROUP", "0"},
                 {"SIP_CONTACT0_DIAL_DIGITS", "1001"},
                 {"SIP_CONTACT0_LOGIN", "1001"},
                 {"SIP_CONTACT0_PASSWD", "pw-Zq81x"},
                 {"SIP_CONTACT0_SERVER", server}});
    }

    // One pass of the main loop whose poll waits at most `wait_ms`: a test
    // clock stands still while poll waits, so no timer of it would end the wait.
    void pass(int wait_ms = 0)
    {
        auto bound = [](void *) { return 0; };
        ktimer_set(&a_.timers, wait_ms, bound, nullptr);
        app_run_once(&a_);
        ktimer_reset(&a_.timers, bound, nullptr);
    }

    // The armed timer of `callback`, or none.
    ktimer_item *timer_of(ktimer_cb callback)
    {
        for (klist_item *n = a_.timers.items.head; n; n = n->next)
            if (klist_element<ktimer_item>(n)->callback == callback)
                return klist_element<ktimer_item>(n);
        return nullptr;
    }
};
