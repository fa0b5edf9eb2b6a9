// A new INVITE from a peer: the call it makes and what is read from it.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct call;

// With the VOS cipher: the call's media key is the first character of the
// request's Call-ID.
void get_vos_key(osip_message_t *request, call *c);
