// vorda's application record with its phone, the start-up that builds it and
// the main loop that runs it.
#pragma once

#include "vorda/phone/phone.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"

#include <netinet/in.h>
#include <osip2/osip.h>

enum : int {
    APP_SET_ADDR_RETRY_SEC = 2,
    APP_RELAY_TRIES = 5,
};

// The phone's parent: every object of the call model reaches the timers, the
// sockets and the resolver through it.
struct vorda_app : app {
    ::phone phone;
};

// The one application of the daemon.
extern vorda_app ast_app;

// Builds `a` from `config` in start-up order. 0, or -1 after a logged failure.
// Ends the process when no relay server can be bound, or (command line) when
// no line can be made.
int app_init(vorda_app *a, const start_config *config);
// One pass of the main loop; 0.
int app_run_once(vorda_app *a);
// The main loop; never returns.
[[noreturn]] void app_run(vorda_app *a);

// The stack's four transaction queues, client ones first.
int osip_transaction_loop(osip_t *osip);

// The poll wait of a pass in ms: 0 while a transaction has an event queued,
// else the stack's next time-out, or the next timer's when that comes
// first. The stack tells "nothing" as one year, so its time-out is clamped
// to what an int holds.
int app_poll_wait(osip_t *osip, ktimer *timers);

// Takes the next entry of a comma-separated "host[:port]" list, cutting the
// list in place. 1 with the host's address (and the port, when the entry has
// one) in `address`; 0 when the list is used up (*cursor none); -1 when the
// host has no address (`address` untouched).
int get_next_relay_server_addr(char **cursor, sockaddr_in *address);

// In peer-to-peer mode without registrar, tells the UI that the first line is
// logged in. 0.
int p2p_send_dumy_login_state(vorda_app *a);

// Frees what app_init built (sockets closed); for tests, which start up more
// than once in one process. 0.
int app_release(vorda_app *a);

// The program: settings, command line, start-up, main loop. Never returns.
[[noreturn]] void vorda_main(int argc, char **argv);

// The blocking wait between two tries of the local address; tests replace it.
extern unsigned (*app_sleep)(unsigned seconds);
