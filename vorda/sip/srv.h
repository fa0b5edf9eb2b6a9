// Blocking DNS SRV look-up of a domain's SIP servers, with c-ares. The table
// and the channel are process-wide: the look-up is not reentrant.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

inline constexpr int SRV_RECORD_MAX = 16;
inline constexpr int SRV_DEFAULT_PORT = 5060;
// Address of an entry for which no address record was seen.
inline constexpr uint32_t SRV_NO_ADDRESS = 0xFFFFFFFF;
// getsrvadr sets its flag argument to this when it found a server.
inline constexpr int SRV_FOUND = 3;

struct srv_record {
    std::optional<std::string> name; // none: a free entry
    uint32_t address;                // network order
    int port;
    int priority;
};

// Filled by a look-up, kept sorted by ascending priority.
extern srv_record SRV_RECORD[SRV_RECORD_MAX];

// Looks up "_sip._udp." + domain: the best server's IPv4 address (network
// order) and its port (SRV_DEFAULT_PORT unless a record gave one), or 0 when
// nothing was found. Sets *flag to SRV_FOUND when it found one. The name
// servers are those of the platform's resolv.conf.
uint32_t getsrvadr(const char *domain, int *port, int *flag);

uint32_t getsrvaddress(const char *domain, int *port, const char *service);

// The look-up on the open channel: entry 0's address, its port in *port.
uint32_t srv_ares(const char *domain, int *port, const char *service);

// Entry 0 (1) of the table: 0, or -1 when that entry is free.
int get_primary_server(uint32_t *address, int *port);
int get_secondary_server(uint32_t *address, int *port);

// A dotted IPv4 name converted, any other looked up: the address in network
// order, or 0 (logged) when it cannot be resolved.
uint32_t getaddress(const char *name);

// True when `name` starts with four dot-separated groups of 1 to 3 digits.
bool is_ip(const char *name);

// Updates the entry of `name` (ignoring case) or fills the first free one; a
// full table ignores the record. Only a port, address and priority above 0
// are written.
void add_srv_record(const char *name, int port, uint32_t address, int priority);

// Sorts the used entries by ascending priority, equal ones keeping their order.
void reorder_record(void);

// c-ares callback of the SRV query: fills the table from the answer. A
// malformed answer ends the parse of that answer.
void cares_callback(void *arg, int status, int timeouts, unsigned char *answer, int length);
