// bin/tezo: the tone player on a host. It reads its commands from the FIFO
// /tmp/tezoctl under the platform root and logs them; its control socket
// /tmp/tezo.ctl answers log, mark, wait, state, close (a dead player) and open.
//
//   tezo [--host]
#include "platform/root/phone_path.h"
#include "platform/standin/standin_ctl.h"
#include "platform/tezo/tezo_player.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <unistd.h>

namespace {

// Runs the player as one poll loop over two inputs: the FIFO, whose lines the player runs, and the
// control socket, whose close, open and state commands go through run_own to the same player. Both
// write to one shared log. The loop ends when a signal handler sets the stop flag, and the
// socket's file is then removed.
constexpr const char *FIFO_PATH = "/tmp/tezoctl";
constexpr const char *CTL_PATH = "/tmp/tezo.ctl";

volatile std::sig_atomic_t g_stop = 0;

std::string run_own(tezo_player &player, const std::string &cmd, const std::string &arg)
{
    if (!arg.empty())
        return standin_refused(cmd + " takes no argument");
    if (cmd == "close") {
        player.close_reader();
        return standin_ok();
    }
    if (cmd == "open")
        return player.open_reader() == 0 ? standin_ok() : standin_refused(std::strerror(errno));
    if (cmd == "state")
        return standin_ok(player.state());
    return standin_refused("unknown command: " + cmd);
}

} // namespace

int main(int argc, char **argv)
{
    bool host = argc == 2 && std::strcmp(argv[1], "--host") == 0;
    if (argc > 2 || (argc == 2 && !host)) {
        std::fprintf(stderr, "usage: tezo [--host]\n");
        return 2;
    }
    if (!phone_root_given("tezo", host))
        return 2;
    // A write to a peer that has gone then fails with an error instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::signal(SIGTERM, [](int) { g_stop = 1; });
    std::signal(SIGINT, [](int) { g_stop = 1; });
    standin_log log;
    tezo_player player(log);
    if (player.make(phone_path(FIFO_PATH)) != 0) {
        std::fprintf(stderr, "tezo: %s: %s\n", phone_path(FIFO_PATH).c_str(), std::strerror(errno));
        return 1;
    }
    // The callback holds the player by reference, so the player is declared first and outlives the
    // control object.
    standin_ctl ctl(log, [&](const std::string &cmd, const std::string &arg) {
        return run_own(player, cmd, arg);
    });
    if (ctl.listen(phone_path(CTL_PATH)) != 0) {
        std::fprintf(stderr, "tezo: %s: %s\n", phone_path(CTL_PATH).c_str(), std::strerror(errno));
        return 1;
    }
    while (!g_stop) {
        std::vector<pollfd> fds;
        // The list is rebuilt each round because close and open change the descriptor. The
        // player's entry goes first, which the check of fds[0] below relies on.
        if (player.fd() >= 0)
            fds.push_back({player.fd(), POLLIN, 0});
        ctl.add_fds(fds);
        int n = ::poll(fds.data(), fds.size(), ctl.settle());
        // A signal interrupts poll; going round again tests the stop flag.
        if (n < 0)
            continue;
        if (player.fd() >= 0 && fds[0].fd == player.fd() && fds[0].revents != 0)
            player.on_readable();
        ctl.on_poll(fds);
    }
    ::unlink(phone_path(CTL_PATH).c_str());
    return 0;
}
