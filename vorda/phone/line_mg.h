// A line's connection to its media gateway: the watchdog connection, the
// client, the gateway's description and the codec list built from it.
#pragma once

#include "vorda/runtime/ktimer.h"

#include <sys/socket.h>

struct line;
struct device_info;
struct media_gateway_info;
namespace vorda::sip {
struct osip_rfc3264;
}

enum : int {
    LINE_MG_RETRY_MS = 1000,
    LINE_MG_TIMEOUT_MS = 2000, // send and receive on the watchdog connection
};

// (Re-)arms the line's connect timer LINE_MG_RETRY_MS from now; a timer
// still pending for the line is cancelled first, so a line has one. 0.
// The watchdog's restart goes through here too.
int line_connect_mg(line *l, ktimer *timers);
// Timer callback (the line): connects, registers the watchdog connection,
// replaces the client, reads the description and rebuilds the codec list.
// 0 when done, KTIMER_AGAIN to try again.
int line_connect_mg_timer(void *l);
// A connected socket of `type` (SOCK_STREAM) for a gateway address: IPv4 for
// "a.b.c.d[:port]" (port 5060), else unix from "/tmp/.mg_cli0". The
// descriptor, or -1 (logged).
int create_mg_socket(const char *address, int type);
// Rebuilds the line's codec list from its gateway's description. 0.
int line_media_init(line *l);
// Empties `codec` and fills it from the "audio" devices (case ignored) of
// `devs`: each codec the codec map knows once, in the devices' order, then
// telephone-event with RFC 2833 DTMF. The map's rows record what they were
// announced as. 0, -1 without a table.
int codec_list_init(vorda::sip::osip_rfc3264 *codec, const device_info *devs, int ndev);
// One audio codec: "RTP/AVP", the payload, "rtpmap" "<payload> <name>". 0,
// or -1 (logged).
int add_media(vorda::sip::osip_rfc3264 *codec, int payload, const char *name);
