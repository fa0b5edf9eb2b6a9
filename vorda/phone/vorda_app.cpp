// vorda's application record: start-up in a fixed order, then one poll loop.
#include "vorda/phone/vorda_app.h"

#include "platform/root/phone_path.h"
#include "vorda/phone/cmdline.h"
#include "vorda/phone/group.h"
#include "vorda/phone/transport.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/klog.h"
#include "vorda/sip/osip_timer.h"
#include "vorda/sip/relay.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <poll.h>
#include <string>
#include <unistd.h>

// Builds one phone from the start-up options and then drives it from a single thread. app_init
// resets the record, sets up phone, resolver, socket list and timers, binds a relay if one is
// configured, applies the settings and waits for a local address before it opens the phone's
// sockets. app_run then repeats app_run_once, which executes the SIP transactions, works out how
// long the poll may sleep, polls, and fires the timers that came due. State is shared through the
// vorda_app record, and the SIP stack's application context leads back to its phone.
vorda_app ast_app;

// A pointer rather than a direct call, so that the address retry in app_init can be run without
// real waiting.
unsigned (*app_sleep)(unsigned seconds) = ::sleep;

// Works off the events already queued on the transactions, and has to run before app_poll_wait,
// which returns 0 for as long as one is still queued. The parked list filled at the end also
// shortens that wait, and app_run_once serves it after the poll.
int osip_transaction_loop(osip_t *osip)
{
    osip_ict_execute(osip);
    vorda::sip::osip_timer_execute_nict(osip);
    osip_ist_execute(osip);
    osip_nist_execute(osip);
    // The context may be unset when a stack runs without a phone; then there is no parked list to
    // fill.
    if (auto *p = static_cast<phone *>(osip_get_application_context(osip)))
        vorda::sip::nist_park_completed(&p->parked, osip);
    return 0;
}

// An event that a callback queued on a transaction during this pass.
static bool events_queued(osip_list_t *transactions)
{
    osip_list_iterator_t it;
    // Stops at the first transaction with a waiting event, since the caller needs only yes or no.
    // A transaction without a queue counts as idle.
    for (auto *tr = static_cast<osip_transaction_t *>(osip_list_get_first(transactions, &it));
         osip_list_iterator_has_elem(it);
         tr = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
        if (tr->transactionff && osip_fifo_size(tr->transactionff) > 0)
            return true;
    return false;
}

int app_poll_wait(osip_t *osip, ktimer *timers)
{
    // The stack's time-outs know only its timers: a request queued by a
    // callback would wait for the next packet or timer to go out.
    if (events_queued(&osip->osip_ict_transactions) ||
        events_queued(&osip->osip_nict_transactions) ||
        events_queued(&osip->osip_ist_transactions) || events_queued(&osip->osip_nist_transactions))
        return 0;
    // The seconds are widened before the multiplication because one year is 31,536,000,000 ms,
    // more than an int or a 32-bit long holds. The clamp below turns that into INT_MAX, and a
    // negative time-out into 0.
    timeval tv{};
    osip_timers_gettimeout(osip, &tv);
    long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    if (auto *p = static_cast<phone *>(osip_get_application_context(osip))) {
        // A negative answer leaves the stack's time-out as it is; 0 or more replaces it only when
        // it comes sooner. With 500 ms from the stack, 200 parked and 300 from the timers, the
        // wait is 200.
        long parked = vorda::sip::nist_park_timeout(&p->parked);
        if (parked >= 0 && parked < ms)
            ms = parked;
    }
    int wait = ms < 0 ? 0 : ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
    int t = ktimer_get_timeout(timers);
    return t >= 0 && t < wait ? t : wait;
}

int get_next_relay_server_addr(char **cursor, sockaddr_in *address)
{
    // For "one:3000,two" the first call cuts out "one", sets port 3000 and leaves the cursor at
    // "two"; the second keeps the port the caller put in and clears the cursor; the third returns
    // 0. The cursor moves on before the name is looked up, so an entry that fails is not met
    // again.
    if (!cursor || !*cursor)
        return 0;
    char *entry = *cursor;
    char *comma = std::strchr(entry, ',');
    *cursor = comma ? comma + 1 : nullptr;
    if (comma)
        *comma = '\0';
    // The port is held in a local until the lookup succeeds, which is what leaves the address
    // untouched on failure.
    in_port_t port = address->sin_port;
    if (char *colon = std::strchr(entry, ':')) {
        *colon = '\0';
        port = htons(static_cast<uint16_t>(std::atoi(colon + 1)));
    }
    // The resolver's answer lies in static storage that the next lookup overwrites, so the address
    // is copied out at once. The call blocks, which is acceptable only because start-up has no
    // loop to hold up.
    hostent *host = gethostbyname(entry);
    if (!host || host->h_addrtype != AF_INET || !host->h_addr_list[0]) {
        KLOG("cannot relove relay server name");
        return -1;
    }
    std::memcpy(&address->sin_addr, host->h_addr_list[0], sizeof address->sin_addr);
    address->sin_port = port;
    return 1;
}

int p2p_send_dumy_login_state(vorda_app *a)
{
    // Only mode 2 sends the report. A phone without groups, or a first group without lines, is no
    // error: nothing is sent.
    if (gi_p2p != 2)
        return 0;
    group *g = klist_first(&a->phone.groups);
    line *l = g ? klist_first(&g->lines) : nullptr;
    if (l)
        line_ui_cmd(l, "SVRD2");
    return 0;
}

// 1 with the phone's handle bound through `server`, 0 when it would not bind,
// -1 when no handle can be made.
static int relay_try_server(vorda_app *a, const sockaddr_in &server, const start_config *config)
{
    // Each try takes a new handle and sets the server and the credentials before the bind that
    // uses them. On success the handle passes to the phone; otherwise it is closed here.
    for (int i = 0; i < APP_RELAY_TRIES; ++i) {
        relay *r = relay_socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (!r) {
            KLOG("cannot create relay socket");
            return -1;
        }
        relay_setopt(r, RELAY_OPT_SERVER, &server);
        relay_setopt(r, RELAY_OPT_USER, config->relay_user);
        relay_setopt(r, RELAY_OPT_PASSWD, config->relay_passwd);
        relay_setopt(r, RELAY_OPT_ENCRYPT, &config->relay_encrypt);
        sockaddr_in any{};
        any.sin_family = AF_INET;
        if (relay_bind(r, reinterpret_cast<sockaddr *>(&any), sizeof any) == 0) {
            a->phone.relay = r;
            return 1;
        }
        // The error is read before the close, because the handle cannot be asked afterwards.
        int error = relay_get_last_error(r);
        relay_close(r);
        // A server that does not answer is not asked again.
        if (error == RELAY_ETIMEDOUT)
            break;
    }
    return 0;
}

// 0 with the phone's relay handle; -1 when no handle can be made. Ends the
// process when none of the servers binds.
static int app_relay(vorda_app *a, const start_config *config)
{
    KLOG("%suse relay server%s", KLOG_RED, KLOG_PLAIN);
    // The list is cut in place: the command line keeps its own text.
    std::string list = config->relay_server;
    char *cursor = list.data();
    for (;;) {
        // Rebuilt for every entry, so that a port given by one entry does not carry over to the
        // next one without a port.
        sockaddr_in server{};
        server.sin_family = AF_INET;
        server.sin_port = htons(static_cast<uint16_t>(config->relay_port));
        int rc = get_next_relay_server_addr(&cursor, &server);
        if (rc == 0)
            break;
        // A name without an address skips just this entry, while a -1 from relay_try_server ends
        // the search, since no handle could be made for any other server either.
        if (rc < 0)
            continue;
        char ip[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &server.sin_addr, ip, sizeof ip);
        KLOG("trying relay server: %s:%d", ip, ntohs(server.sin_port));
        rc = relay_try_server(a, server, config);
        if (rc != 0)
            return rc > 0 ? 0 : -1;
    }
    KLOG("cannot bind relay socket!");
    std::exit(-1);
}

// Options that were not given are null, and a null pointer for %s is undefined in the printf
// family.
static const char *or_empty(const char *text)
{
    return text ? text : "";
}

// Server and Client are read from the phone and the rest from the options, so this is called after
// the phone has its settings and its address.
static void app_log_config(const vorda_app *a, const start_config *config)
{
    const phone &p = a->phone;
    KLOG("Server = %s", p.registrar.c_str());
    KLOG("Domain = %s", or_empty(config->domain));
    KLOG("Proxy Server = %s", or_empty(config->proxy));
    KLOG("Stun Server = %s", or_empty(config->stun_server));
    KLOG("Dial Digits = %s", or_empty(config->number[0]));
    KLOG("UI = %s", or_empty(config->ui_pattern));
    KLOG("MG = %s", or_empty(config->mg_pattern));
    KLOG("Client = %s", p.contact_addr.c_str());
    KLOG("User Name = %s", or_empty(config->login_name[0]));
    KLOG("Display = %s", or_empty(config->display_name[0]));
}

int app_init(vorda_app *a, const start_config *config)
{
    // The wipe and the fresh record come first, so that a second start in the same process finds
    // nothing of the one before.
    std::memset(gs_buffer, 0, sizeof gs_buffer);
    *a = vorda_app{};
    a->name = "app";
    a->resolv.fd = -1; // no descriptor before the resolver opens one
    // Zero would be a real descriptor, and app_release closes any value from 0 up.
    a->phone.sock = -1;

    if (phone_init(&a->phone, a) != 0) {
        KLOG("phone init error!");
        return -1;
    }
    if (resolver_init(&a->resolv, a) != 0) {
        KLOG("resolver init error!");
        return -1;
    }
    if (klist_init(&a->sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp) != 0) {
        KLOG("klist init error!");
        ktimer_destroy(&a->timers);
        phone_destroy(&a->phone);
        return -1;
    }
    std::string resolv_conf = phone_path("/etc/resolv.conf");
    std::string hosts = phone_path("/etc/hosts");
    if (resolver_start(&a->resolv, resolv_conf.c_str(), hosts.c_str()) != 0) {
        KLOG("resolver start error!");
        return -1;
    }
    if (ktimer_init(&a->timers, nullptr) != 0) {
        KLOG("timer init error!");
        phone_destroy(&a->phone);
        return -1;
    }
    // Done before the settings and the local address, so that both steps find the relay handle
    // already in the phone.
    if (config->relay_server && *config->relay_server && app_relay(a, config) != 0)
        return -1;

    // The settings come from one source only: with gi_syscfg_type set, the options in config are
    // not passed to the phone here.
    int rc = gi_syscfg_type ? phone_set_config_from_syscfg(&a->phone)
                            : phone_set_config(&a->phone, config);
    if (rc < 0) {
        KLOG("app init error!");
        return -1;
    }
    // Nothing runs before the loop, so blocking here stops nothing else.
    while ((rc = phone_set_addr(&a->phone, &a->resolv)) < 0) {
        KLOG("set addr error!");
        // -2 gives up at once; any other negative result is tried again every two seconds, without
        // a limit.
        if (rc == -2)
            return -1;
        app_sleep(APP_SET_ADDR_RETRY_SEC);
    }
    app_log_config(a, config);
    phone_create_socket(&a->phone, &a->sockets);
    phone_set_timer(&a->phone, &a->timers);
    p2p_send_dumy_login_state(a);
    ksock_register(&a->sockets, a->resolv.fd, resolv_send, resolv_recv, resolv_error, &a->resolv);
    if (transport_spam_compile() != 0) {
        KLOG("compile spam pattern error");
        // A pattern that does not compile costs only the filter; the phone still starts.
        gi_spam_filter = 0;
    }
    return 0;
}

int app_run_once(vorda_app *a)
{
    osip_t *osip = a->phone.osip;
    // Transactions run before the wait is computed, so that what they queue or schedule is counted
    // in it.
    osip_transaction_loop(osip);
    int wait = app_poll_wait(osip, &a->timers);
    resolver_run(&a->resolv);
    phone_trans_remove(&a->phone);
    // The log waits while SIP datagrams are queued (the poll then returns
    // at once, and writes one per pass), so that answers do not wait for it;
    // else it goes out before the poll may sleep.
    const ksock *sip = ksock_find(&a->sockets, a->phone.sock);
    const bool answering = sip && sip->send_bufs.count > 0;
    if (!answering)
        klog_flush();
    ksock_run(&a->sockets, wait);
    // The pass that sends the last queued datagram writes the log held back above. If some remain,
    // the log waits for a later pass.
    if (answering && sip->send_bufs.count == 0)
        klog_flush();
    // These calls turn expired stack timers into events on the transactions; osip_transaction_loop
    // handles them at the start of the next pass.
    osip_timers_ict_execute(osip);
    osip_timers_ist_execute(osip);
    osip_timers_nict_execute(osip);
    vorda::sip::nist_park_due(&a->phone.parked, osip);
    osip_timers_nist_execute(osip);
    ktimer_run(&a->timers);
    return 0;
}

void app_run(vorda_app *a)
{
    // Gathering starts only here, because app_run_once is what flushes the log.
    klog_gather(true);
    for (;;)
        app_run_once(a);
}

static void close_unregistered(klist<ksock> *sockets, int fd)
{
    if (fd >= 0 && !ksock_find(sockets, fd))
        close(fd);
}

int app_release(vorda_app *a)
{
    // A start that failed early may have opened these two without registering them. Registered
    // ones are left to the loop below, so that no descriptor is closed twice, and the list is
    // destroyed only after its descriptors have been read.
    close_unregistered(&a->sockets, a->phone.sock);
    close_unregistered(&a->sockets, a->resolv.fd);
    for (klist_item *n = a->sockets.head; n; n = n->next)
        if (klist_element<ksock>(n)->fd >= 0)
            close(klist_element<ksock>(n)->fd);
    klist_destroy(&a->sockets);
    ktimer_destroy(&a->timers);
    resolver_destroy(&a->resolv);
    phone_destroy(&a->phone);
    a->resolv.fd = -1;
    a->phone.sock = -1;
    return 0;
}

void vorda_main(int argc, char **argv)
{
    set_osip_default_value();
    // Lives on the stack of a function that never returns, so the option texts stay valid for the
    // whole run.
    start_config config;
    if (parse_cmd(argc, argv, &config) < 0)
        loop();
    line_select_state_handle(gi_omode);
    if (app_init(&ast_app, &config) < 0) {
        KLOG("App init error!");
        loop();
    }
    app_run(&ast_app);
}
