// bin/devices: the phone's devices on a host (the voice DSP, the GPIO lines,
// the LCD and the hook switch) as SEQPACKET sockets at their paths under the
// platform root, with a control socket for tests and people.
//
//   devices [--host] [--dtmf-reports auto|manual]   serve
//   devices ctl COMMAND...                          one control command
//   devices --watch                                 lamps, tones, paths, hook
#include "platform/devices/dev_ctl.h"
#include "platform/devices/dev_server.h"
#include "platform/root/phone_path.h"
#include "platform/standin/standin_ctl.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace {

constexpr const char *CTL_PATH = "/tmp/devices.ctl";
// A waiting command may take up to its own time; the client waits a bit longer.
constexpr int CTL_CALL_MS = 610000;

volatile std::sig_atomic_t g_stop = 0;

int usage()
{
    std::fprintf(stderr, "usage: devices [--host] [--dtmf-reports auto|manual]\n"
                         "       devices ctl COMMAND...\n"
                         "       devices --watch\n");
    return 2;
}

int ctl_main(int argc, char **argv)
{
    std::string line;
    for (int i = 2; i < argc; ++i)
        line += (i > 2 ? " " : "") + std::string(argv[i]);
    if (line.empty())
        return usage();
    std::string answer;
    int rc = standin_ctl_call(phone_path(CTL_PATH), line, CTL_CALL_MS, &answer);
    if (rc == 0)
        std::fputs(answer.c_str() + 2, stdout);
    else
        std::fprintf(stderr, "devices: %s\n",
                     answer.empty() ? "no answer (is devices running?)" : answer.c_str() + 3);
    return rc == 0 ? 0 : 1;
}

int serve(bool automatic)
{
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    standin_log log;
    dev_server srv(log);
    srv.auto_reports = automatic;
    std::string why;
    if (srv.listen_all(&why) != 0) {
        std::fprintf(stderr, "devices: %s\n", why.c_str());
        return 1;
    }
    standin_ctl ctl(log, [&](const std::string &cmd, const std::string &arg) {
        return dev_ctl_run(srv, log, cmd, arg);
    });
    if (ctl.listen(phone_path(CTL_PATH)) != 0) {
        std::fprintf(stderr, "devices: %s: %s\n", phone_path(CTL_PATH).c_str(),
                     std::strerror(errno));
        srv.unlink_all();
        return 1;
    }
    log.add("ctl ready");
    while (!g_stop) {
        std::vector<pollfd> fds;
        srv.add_fds(fds);
        ctl.add_fds(fds);
        int a = srv.tick(), b = ctl.settle();
        int timeout = a < 0 ? b : b < 0 ? a : std::min(a, b);
        int n = ::poll(fds.data(), fds.size(), timeout);
        if (n < 0)
            continue;
        srv.on_poll(fds);
        ctl.on_poll(fds);
    }
    srv.unlink_all();
    ::unlink(phone_path(CTL_PATH).c_str());
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc >= 2 && std::strcmp(argv[1], "ctl") == 0)
        return ctl_main(argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "--watch") == 0)
        return dev_watch(phone_path(CTL_PATH));
    bool host = false, automatic = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--host") == 0)
            host = true;
        else if (std::strcmp(argv[i], "--dtmf-reports") == 0 && i + 1 < argc &&
                 (std::strcmp(argv[i + 1], "auto") == 0 || std::strcmp(argv[i + 1], "manual") == 0))
            automatic = std::strcmp(argv[++i], "auto") == 0;
        else
            return usage();
    }
    if (!phone_root_given("devices", host))
        return 2;
    return serve(automatic);
}
