// An answer from the registrar to the phone's REGISTER or SUBSCRIBE: the first
// byte sets the account switches, the second picks the request and binding,
// and the rest arrives on the SIP socket as the answer. The random source is
// fixed, so the corpus answers carry the request's branch (z9hG4bK4711), Call-ID
// and tags. Whatever the answer arms (a REGISTER with credentials) runs too.
#include "fuzz/fuzz_phone.h"
#include "fuzz/fuzz_support.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/transport.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_timer.h"
#include "vorda/sip/sources.h"

#include <arpa/inet.h>
#include <cstring>
#include <string>

namespace {

timeval fixed_now{5000, 0};

void fixed_clock(timeval *now)
{
    *now = fixed_now;
}

unsigned fixed_random(void)
{
    return 4711;
}

void fixed_bytes(void *out, std::size_t size)
{
    std::memset(out, 0x5A, size);
}

time_t fixed_wall(void)
{
    return 1800000000;
}

int no_clock_setting(time_t)
{
    return 0;
}

contact *add_binding(alias *al, int id, const char *number)
{
    contact *c = contact_create(al);
    c->i_id = id;
    c->s_dial_digits = number;
    c->s_login = id == 0 ? "login1" : "";
    c->s_password = "pw";
    klist_push_back(&al->contacts, c);
    return c;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fuzz_root();
    ktimer_clock = fixed_clock;
    vorda::sip::sip_random = fixed_random;
    vorda::sip::sip_random_bytes = fixed_bytes;
    vorda::sip::sip_wall_clock = fixed_wall;
    vorda::sip::sip_set_wall_clock = no_clock_setting;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, std::size_t size)
{
    fuzz_input in{data, size};
    uint8_t switches = in.take_byte();
    uint8_t pick = in.take_byte();
    options_set_defaults();
    gi_exp_mode = switches & 1;
    gi_reg_mode = (switches >> 1) & 1;
    gi_backup_svr = (switches >> 2) & 1;
    gi_mul_num = (switches >> 3) & 1;
    gi_login_logout = (switches >> 4) & 1;
    gi_update_system_time = (switches >> 5) & 1;
    gi_ignore_reg_409 = (switches >> 6) & 1;
    gi_reg_send_star = (switches >> 7) & 1;

    app a{};
    a.name = "app";
    klist_init(&a.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
    ktimer_init(&a.timers, nullptr);
    resolver_init(&a.resolv, &a);
    phone p{};
    phone_init(&p, &a);
    p.contact_addr = "192.0.2.10";
    p.mwi = 1;
    group *g = group_create(&p);
    klist_push_back(&p.groups, g);
    alias *primary = alias_create(g);
    primary->i_id = 2;
    primary->s_server = "192.0.2.1";
    primary->s_home_domain = "192.0.2.1"; // reg-mode resolves it without a look-up
    primary->i_cur_expires = primary->i_expires;
    contact *first = add_binding(primary, 0, "1001");
    contact *second = add_binding(primary, 1, "1002");
    klist_push_back(&g->aliases, primary);
    alias *backup = alias_create(g);
    backup->i_id = 3;
    backup->s_server = "192.0.2.2";
    add_binding(backup, 0, "1001");
    klist_push_back(&g->aliases, backup);

    bool subscribe = pick & 1;
    osip_transaction_t *tr = nullptr;
    if (subscribe) {
        primary->i_reg_state = 1;
        if (alias_subscriber_timer(primary) == 0)
            tr = primary->sub_trans;
    } else {
        contact *c = pick & 2 ? second : first;
        if (alias_register_send(primary, nullptr, c) == 0)
            tr = c->reg_trans;
    }
    vorda::sip::osip_timer_execute_nict(p.osip);

    std::string_view bytes = in.rest();
    if (tr && fuzz_sip_receive(&a, bytes)) {
        vorda::sip::osip_timer_execute_nict(p.osip);
        if (tr->last_response)
            fuzz_reached();
        // What the answer armed at once: a REGISTER with its credentials.
        fixed_now.tv_usec = 1000;
        ktimer_run(&a.timers);
        vorda::sip::osip_timer_execute_nict(p.osip);
        fixed_now.tv_usec = 0;
    }

    phone_destroy(&p);
    ktimer_destroy(&a.timers);
    resolver_destroy(&a.resolv);
    klist_destroy(&a.sockets);
    options_set_defaults();
    return 0;
}
