// An application record with a phone in it, a replaceable clock and a UDP
// socket that plays the server, for the phone and group tests.
#pragma once

#include "tests/support/udp.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

inline timeval fake_now{1000, 0};
inline void fake_clock(timeval *now)
{
    *now = fake_now;
}

// The app and its phone as start-up makes them, minus the configuration.
class PhoneTest : public ::testing::Test {
  protected:
    app a_{};
    phone p_{};

    void SetUp() override
    {
        options_set_defaults();
        fake_now = {1000, 0};
        ktimer_clock = fake_clock;
        a_.name = "app";
        resolver_init(&a_.resolv, &a_);
        klist_init(&a_.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a_.timers, nullptr);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
    }
    void TearDown() override
    {
        if (p_.sock >= 0)
            close(p_.sock);
        phone_destroy(&p_);
        klist_destroy(&a_.sockets);
        ktimer_destroy(&a_.timers);
        resolver_destroy(&a_.resolv);
        ktimer_clock = ktimer_monotonic;
        options_set_defaults();
    }

    void advance_ms(long ms) { timeval_add_ms(&fake_now, ms); }

    // One group with one account whose server is `server`, in the phone.
    alias *add_account(const std::string &server)
    {
        group *g = group_create(&p_);
        alias *al = alias_create(g);
        al->s_server = server;
        klist_push_back(&g->aliases, al);
        klist_push(&p_.groups, g);
        return al;
    }

    // The phone's server, local address and SIP socket, on loopback.
    void open_socket(const std::string &server)
    {
        p_.registrar = server;
        p_.local_port = 0;
        ASSERT_EQ(phone_set_addr(&p_, &a_.resolv), 0);
        ASSERT_EQ(phone_create_socket(&p_, &a_.sockets), 0);
    }

    // Timers due now, then what they queued goes out.
    void run_pass()
    {
        ktimer_run(&a_.timers);
        for (int i = 0; i < 4; ++i)
            ksock_run(&a_.sockets, 0);
    }
};
