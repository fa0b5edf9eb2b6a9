// The device sockets: one SEQPACKET listener per device path, the request and
// data connections of each open session, and the DSP's own DTMF-end reports.
#pragma once

#include "platform/devices/dev_state.h"
#include "platform/standin/standin_log.h"

#include <array>
#include <poll.h>
#include <string>
#include <vector>

class dev_server {
  public:
    explicit dev_server(standin_log &log) : log_(log) {}
    ~dev_server();
    dev_server(const dev_server &) = delete;
    dev_server &operator=(const dev_server &) = delete;

    // Listens at every device path (0600), replacing what was there. 0, or
    // -1 with the failing path in *why.
    int listen_all(std::string *why);
    void add_fds(std::vector<pollfd> &fds) const;
    void on_poll(const std::vector<pollfd> &fds);
    // Sends the DTMF-end reports that are due; ms to the next, -1 for none.
    int tick();

    // One record to every data connection of `dev`: how many took it.
    int send_data(int dev, const std::string &bytes);
    // Ends every session of `dev`; how many.
    int drop(int dev);
    // Open sessions per device.
    std::array<int, DEV_COUNT> clients() const;
    // Removes the device paths.
    void unlink_all();

    dev_world world;
    // The DSP reports the end of each DTMF tone by itself.
    bool auto_reports = true;

  private:
    enum role { UNKNOWN, REQUEST, DATA };
    struct conn {
        int fd = -1;
        int dev = 0;
        role kind = UNKNOWN;
        int session = 0;
        int flags = 0; // the open flags of a request connection
    };
    void on_record(conn &c);
    void answer(conn &c, int result, int error, const std::string &bytes);
    void end_session(conn &c, const char *why);

    standin_log &log_;
    std::array<int, DEV_COUNT> listeners_{-1, -1, -1, -1};
    std::array<std::string, DEV_COUNT> paths_;
    std::vector<conn> conns_;
    int next_session_ = 1;
    std::vector<long long> reports_at_; // due times of DTMF-end reports
};
