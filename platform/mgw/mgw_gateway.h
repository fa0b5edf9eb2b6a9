// The gateway's connections: requests in, replies out, the channels that each
// connection's session holds, the test knobs of mgw.ctl and the reports to
// the UI daemon's media socket.
#pragma once

#include "platform/mgw/mgw_media.h"

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

struct mgw_config {
    std::vector<mgw_fmt> formats;
    mgw_ports ports;
    mgw_source source;
    std::string state_dir;
    std::string mginfo_path;
};

struct mgw_conn {
    int fd = -1;
    int serial = 0;
    // Channels of one peer mix with each other in a conference.
    int group = 0;
    std::string peer;
    std::string in;
    std::string out;
    bool requested = false;
    bool close_when_sent = false;
    std::vector<std::unique_ptr<mgw_channel>> channels;
    std::map<std::string, std::string> attrs;
};

// One-shot knobs armed through mgw.ctl; each is used by the next request it fits.
struct mgw_knobs {
    std::vector<int> error_ops;
    std::vector<int> silent_ops;
    int no_local_endpoint = 0;
    int long_reply = 0;
    int unterminated_error = 0;
    // Payload bytes the next reply keeps; -2: not armed, -1: one byte of the length only.
    int short_reply = -2;
};

class mgw_gateway {
  public:
    explicit mgw_gateway(mgw_config cfg);
    ~mgw_gateway();

    // A new connection from `peer` (grouped by `group`).
    void accept_conn(int fd, int group, const std::string &peer);
    // Reads and answers what arrived; writes what waits.
    void on_readable(mgw_conn &c);
    void on_writable(mgw_conn &c);
    // One line of mgw.ctl.
    void knob(const std::string &line);
    // The media clock: every 10 ms.
    void tick(long long now_ms);
    // Closes connections marked done (after their last byte went out).
    void sweep();
    void close_all();

    std::vector<std::unique_ptr<mgw_conn>> &conns() { return conns_; }
    // Set by the caller: drains mgw.ctl before each request, so a knob written
    // just before a request is there for it.
    void (*drain_ctl)(mgw_gateway &) = nullptr;

  private:
    void handle(mgw_conn &c, const std::string &req);
    std::string answer(mgw_conn &c, const std::string &req);
    std::string open_channel(mgw_conn &c, const uint8_t *p, std::size_t n);
    std::string set_channel(mgw_conn &c, const uint8_t *p, std::size_t n);
    std::string enable_channel(mgw_conn &c, const uint8_t *p, std::size_t n);
    std::string close_channel(mgw_conn &c, const uint8_t *p, std::size_t n);
    std::string send_event(mgw_conn &c, const uint8_t *p, std::size_t n);
    std::string set_attr(mgw_conn &c, const uint8_t *p, std::size_t n);
    void queue_reply(mgw_conn &c, std::string payload);
    void end_channel(mgw_channel &ch);
    void tell_ui(const std::string &line);
    void flush_ui();
    void drop(mgw_conn &c, const char *why);
    mgw_channel *find(mgw_conn &c, int32_t id);
    std::string channel_reply(uint8_t op, const mgw_channel &ch, bool with_id);

    mgw_config cfg_;
    mgw_knobs knobs_;
    std::vector<std::unique_ptr<mgw_conn>> conns_;
    int next_serial_ = 1;
    int mginfo_fd_ = -1;
    // Report lines the UI daemon's full queue has not taken yet, oldest first.
    std::deque<std::string> mginfo_out_;
};

// The opcode's name for the log.
const char *mgw_op_name(int op);
