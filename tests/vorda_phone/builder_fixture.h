// A phone with one group and one account of one binding, a counting random
// source and a fixed wall clock, so that built messages print the same text
// every run; each test has a platform root (and store) of its own.
#pragma once

#include "tests/support/phone_root.h"
#include "tests/support/sip_golden.h"
#include "tests/vorda_phone/phone_fixture.h"
#include "vorda/phone/alias.h"
#include "vorda/sip/sources.h"

#include <ctime>

inline unsigned g_fake_random = 0;
inline unsigned fake_random(void)
{
    return ++g_fake_random;
}
// Thu 2 Jan 2025 03:04:05 UTC.
inline time_t fake_wall_clock(void)
{
    return 1735787045;
}

class BuilderTest : public PhoneTest {
  protected:
    temp_phone_root root_;
    alias *al_ = nullptr;
    contact *c_ = nullptr;

    void SetUp() override
    {
        PhoneTest::SetUp();
        g_fake_random = 1000;
        vorda::sip::sip_random = fake_random;
        vorda::sip::sip_wall_clock = fake_wall_clock;
        p_.contact_addr = "192.168.1.20:5062";
        p_.registrar = "registrar.example.net";
        al_ = add_account("sip.example.net:5070");
        al_->s_home_domain = "example.net";
        al_->i_expires = al_->i_cur_expires = 3600;
        al_->i_sub_expires = 3600;
        c_ = add_binding(al_, "100", "Alice");
    }
    void TearDown() override
    {
        vorda::sip::sip_sources_reset();
        PhoneTest::TearDown();
    }

    static contact *add_binding(alias *al, const char *digits, const char *display)
    {
        contact *c = contact_create(al);
        c->s_dial_digits = digits;
        c->s_login = digits;
        c->s_display_name = display;
        c->s_reg_call_id = "555";
        klist_push_back(&al->contacts, c);
        if (!al->default_contact)
            al->default_contact = c;
        return c;
    }
};
