// Programming a call's gateway channel from its SDPs; the address look-up
// of an SDP connection host is taken early by the REGISTER builder.
#pragma once

#include <netinet/in.h>

struct alias;
struct phone;

// The IPv4 address of `host` into *addr: dotted, cached, or looked up (at most
// 5 s); failing that the account's proxy when dotted or cached. 0, or -1 with
// *addr unchanged.
int sdp_c_addr_resolver(phone *p, const char *host, in_addr *addr, alias *a);
