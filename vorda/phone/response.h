// The two response builders: every answer the phone sends, and the redirect
// of call forwarding.
#pragma once

#include <sys/time.h>
#include <osip2/osip.h>

struct alias;
struct phone;

// A response to `request` with `status`; the caller adds the To tag, Contact
// and body. 0, or -1 with nothing made.
int build_response_msg(osip_message_t **msg_out, osip_message_t *request, phone *p, int status);
// A 3xx to `request` with Contact the account's forward number at its server.
int build_3xx_msg(osip_message_t **msg_out, osip_message_t *request, alias *a, int status);
