// A line's client of its media gateway: the control connection with the
// gateway's description, one further connection per session, and the
// framed requests on them.
#pragma once

#include "vorda/phone/mg_record.h"

#include <cstdint>
#include <string>

enum : int {
    MG_MAX_SESSIONS = 16,
    MG_MAX_CHANNELS = 16,
    MG_PACKET_SIZE = 256, // request and reply buffers
    MG_INFO_SIZE = 1024,  // the reply holding the gateway's description
    MG_DEFAULT_PORT = 6221,
    MG_IO_TIMEOUT_MS = 2000, // a gateway that does not answer fails the request
};

// Opcodes of the requests; each good reply is the request's opcode + 1.
enum : uint8_t {
    MG_GET_INFO = 1,
    MG_OPEN_CHANNEL = 3,
    MG_SET_CHANNEL_INFO = 5,
    MG_SET_CHANNEL_ENABLE = 7,
    MG_CLOSE_CHANNEL = 9,
    MG_SEND_EVENT = 13,
    MG_SET_SESSION_ATTR = 15,
};

struct mgcli;

struct mg_channel_list {
    int32_t index; // the session's
    int32_t count;
    channel_info channels[MG_MAX_CHANNELS]; // as the gateway returned them, in opening order
};

struct mg_session {
    mgcli *client;
    int fd; // the session's own connection
    int value;
    mg_channel_list list;
};

struct mg_event {
    uint8_t type;
    int32_t session;
    int32_t channel;
    uint16_t len;
    const uint8_t *data;
};

// The slots of the operations table, in order.
struct mgcli_op_table {
    int (*release)(mgcli *);
    int (*getopt)(mgcli *, int opt, void *value, int *len);
    int (*setopt)(mgcli *, int opt, const void *value, int len);
    int (*query)(mgcli *);
    media_gateway_info *(*getinfo)(mgcli *);
    int (*create_session)(mgcli *, int value);
    int (*close_session)(mgcli *, int index);
    mg_channel_list *(*get_session_info)(mgcli *, int index);
    int (*open_channel)(mgcli *, int index, const channel_info *record, int value);
    int (*close_channel)(mgcli *, int index, int id);
    channel_info *(*get_channel_info)(mgcli *, int index, int id);
    int (*set_channel_info)(mgcli *, int index, int id, const channel_info *record);
    int (*set_channel_enable)(mgcli *, int index, int id, int flag);
    int (*send_event)(mgcli *, const mg_event *event);
    int (*set_session_attr)(mgcli *, int index, const char *name, const char *value);
};

extern const mgcli_op_table mgcli_ops;

struct mgcli {
    const mgcli_op_table *ops;
    int fd; // control connection
    std::string address;
    media_gateway_info *info;
    mg_session *sessions[MG_MAX_SESSIONS];
};

// Connects, fetches the gateway's description; nullptr (logged) on failure.
mgcli *create_mgcli(const char *address);
int mgcli_init(mgcli *client, const char *address);

int mgcli_release(mgcli *client);
int mgcli_getopt(mgcli *client, int opt, void *value, int *len);
int mgcli_setopt(mgcli *client, int opt, const void *value, int len);
int mgcli_query(mgcli *client);
media_gateway_info *mgcli_getinfo(mgcli *client);
// The session's index, or -1: no free slot, or no connection.
int mgcli_create_session(mgcli *client, int value);
int mgcli_close_session(mgcli *client, int index);
mg_channel_list *mgcli_get_session_info(mgcli *client, int index);
// The channel id the gateway answered with, or -1.
int mgcli_open_channel(mgcli *client, int index, const channel_info *record, int value);
int mgcli_close_channel(mgcli *client, int index, int id);
channel_info *mgcli_get_channel_info(mgcli *client, int index, int id);
int mgcli_set_channel_info(mgcli *client, int index, int id, const channel_info *record);
// flag 0 off, 1 on, 2 conference.
int mgcli_set_channel_enable(mgcli *client, int index, int id, int flag);
int mgcli_send_event(mgcli *client, const mg_event *event);
int mgcli_set_session_attr(mgcli *client, int index, const char *name, const char *value);

// The same for a client that may be none: -1 (nullptr for the look-ups).
media_gateway_info *mg_getinfo(mgcli *client);
int mg_create_session(mgcli *client, int value);
int mg_close_session(mgcli *client, int index);
int mg_open_channel(mgcli *client, int index, const channel_info *record, int value);
int mg_close_channel(mgcli *client, int index, int id);
channel_info *mg_get_channel_info(mgcli *client, int index, int id);
int mg_set_channel_info(mgcli *client, int index, int id, const channel_info *record);
int mg_set_channel_enable(mgcli *client, int index, int id, int flag);
int mg_send_event(mgcli *client, const mg_event *event);
int mg_set_session_attr(mgcli *client, int index, const char *name, const char *value);

// "unix:PATH", "tcp:A.B.C.D[:PORT]", a path holding '/', or A.B.C.D[:PORT]
// (port 6221 when absent). A stream connection with 2 s send and receive
// time-outs, or -1. A unix gateway must run as root or as this process's user.
int mg_connect(const char *address);
