// A phone as the request targets need it: one group with account 1001 and
// one line without a UI channel (its reports are made and dropped). Made
// afresh per input, so that nothing one input leaves reaches the next.
#pragma once

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/transport.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"

#include <arpa/inet.h>
#include <cstring>
#include <string_view>

// `bytes` on the SIP socket from the server 192.0.2.1:5060, NUL behind them
// as the socket's reader puts it. false when they do not fit a datagram.
inline bool fuzz_sip_receive(app *a, std::string_view bytes)
{
    if (bytes.size() >= TRANSPORT_RECV_MAX)
        return false;
    std::memcpy(gs_buffer, bytes.data(), bytes.size());
    gs_buffer[bytes.size()] = '\0';
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0xC0000201); // 192.0.2.1
    from.sin_port = htons(5060);
    transport_receive(a, gs_buffer, static_cast<int>(bytes.size()), from);
    return true;
}

struct fuzz_phone {
    app a{};
    phone p{};
    group *g = nullptr;
    line *l = nullptr;
    alias *account = nullptr;

    fuzz_phone()
    {
        a.name = "app";
        klist_init(&a.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a.timers, nullptr);
        resolver_init(&a.resolv, &a);
        phone_init(&p, &a);
        p.contact_addr = "192.0.2.10";
        g = group_create(&p);
        klist_push_back(&p.groups, g);
        account = alias_create(g);
        account->i_id = 2;
        account->s_server = "192.0.2.1";
        contact *c = contact_create(account);
        c->s_dial_digits = "1001";
        klist_push_back(&account->contacts, c);
        klist_push_back(&g->aliases, account);
        l = line_create(g);
        l->id = 1;
        klist_push_back(&g->lines, l);
    }
    ~fuzz_phone()
    {
        phone_destroy(&p);
        ktimer_destroy(&a.timers);
        resolver_destroy(&a.resolv);
        klist_destroy(&a.sockets);
        options_set_defaults();
    }
    fuzz_phone(const fuzz_phone &) = delete;
    fuzz_phone &operator=(const fuzz_phone &) = delete;
};
