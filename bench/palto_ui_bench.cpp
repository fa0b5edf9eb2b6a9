// Key to screen: a 'K' frame read by the UI-server client, dispatched
// through a state table to a handler that answers with a 'T' frame, over a
// socketpair; against a bare echo of the same bytes on the same pair in the
// same run. Reported as the ratio of the two.
#include "bench/bench_support.h"
#include "palto/runtime/sock_registry.h"
#include "palto/runtime/sock_util.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/nuvinfo.h"
#include "palto/ui/palto.h"
#include "palto/uiclient/ui_client.h"
#include "palto/uiclient/ui_event.h"
#include "platform/root/phone_path.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char KEY_FRAME[] = "K00015";
const char SCREEN[] = "PHONE NO:\n5";
constexpr int SCREEN_FRAME = 5 + sizeof SCREEN - 1;

int show_key(void *owner, const char *, const char *)
{
    ui_client_display(static_cast<ui_client *>(owner), SCREEN);
    return 0;
}
const ui_event_handler g_dialling[] = {{"OnKeyPress", show_key}, {nullptr, nullptr}};

struct pair_setup {
    int phone = -1, server = -1;
    pair_setup()
    {
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        phone = sv[0];
        server = sv[1];
        fcntl(phone, F_SETFL, fcntl(phone, F_GETFL) | O_NONBLOCK);
    }
    ~pair_setup()
    {
        close(phone);
        close(server);
    }
};

void read_all(int fd, char *buf, int n)
{
    for (int got = 0; got < n;) {
        ssize_t r = read(fd, buf + got, static_cast<std::size_t>(n - got));
        if (r > 0)
            got += static_cast<int>(r);
    }
}

// The floor: the server's write, the phone's read and write, the server's read.
void BM_BareEcho(benchmark::State &state)
{
    pair_setup p;
    char screen[64];
    std::snprintf(screen, sizeof screen, "T%04d%s", SCREEN_FRAME - 5, SCREEN);
    char buf[64];
    for (auto _ : state) {
        (void)!write(p.server, KEY_FRAME, sizeof KEY_FRAME - 1);
        read_all(p.phone, buf, sizeof KEY_FRAME - 1);
        (void)!write(p.phone, screen, SCREEN_FRAME);
        read_all(p.server, buf, SCREEN_FRAME);
    }
}

void BM_KeyToScreen(benchmark::State &state)
{
    pair_setup p;
    static ui_client client;
    ui_client_init(&client);
    client.socket = p.phone;
    ui_reader_attach(p.phone);
    ui_client_load_state(&client, "AWAITING INPUT", g_dialling, -1);
    char buf[64];
    for (auto _ : state) {
        (void)!write(p.server, KEY_FRAME, sizeof KEY_FRAME - 1);
        ui_client_sock_callback(&client, SOCK_EV_READ, p.phone);
        read_all(p.server, buf, SCREEN_FRAME);
    }
    ui_reader_detach(p.phone);
    client.socket = -1;
}

// An "idle" report from the daemon's client path, through the intake rules
// and the IDLE state, to the idle screen's 'T' frame read by the server.
void BM_IdleReportToScreen(benchmark::State &state)
{
    char root[] = "/tmp/palto-bench-XXXXXX";
    if (!mkdtemp(root)) {
        state.SkipWithError("no temporary root");
        return;
    }
    setenv("PHONE_ROOT", root, 1);
    std::string tmp = std::string(root) + "/tmp";
    mkdir(tmp.c_str(), 0700);
    std::string palto_path = phone_path("/tmp/.palto0");
    int palto_sock = unix_datagram_listen(-1, palto_path.c_str());
    int daemon = unix_datagram_listen(-1, phone_path("/tmp/.palto_cli0").c_str());
    nuvinfo_sock_init(palto_sock);
    pair_setup p;
    auto palto = std::make_unique<palto_struct>();
    palto->reply_sock = palto->mg_sock = palto->hook_fd = palto->lcd_fd = -1;
    palto->network_up = palto->cable_plugged = palto->ui_active = palto->registered = 1;
    palto->pppoe_link = -1;
    ui_client_init(&palto->client);
    palto->client.socket = p.phone;
    palto->channel = PALTO_CHANNEL1;
    enter_idle(palto.get(), -1);
    sockaddr_un to{};
    unix_sockaddr(palto_path.c_str(), &to);
    char buf[UI_FRAME_BUF];
    for (auto _ : state) {
        (void)!sendto(daemon, "idle", 5, 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
        nuvinfo_callback(palto.get(), SOCK_EV_READ, palto_sock);
        char head[6] = {};
        read_all(p.server, head, 5);
        read_all(p.server, buf, std::atoi(head + 1));
    }
    palto->client.socket = -1;
    close(daemon);
    close(palto_sock);
    std::string cleanup = std::string("rm -rf ") + root;
    (void)!std::system(cleanup.c_str());
}

} // namespace

// Both in one run, so the ratio compares like with like on this machine.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    timing_reporter reporter;
    benchmark::RegisterBenchmark("BM_BareEcho", BM_BareEcho);
    benchmark::RegisterBenchmark("BM_KeyToScreen", BM_KeyToScreen);
    benchmark::RegisterBenchmark("BM_IdleReportToScreen", BM_IdleReportToScreen);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double echo = reporter.real["BM_BareEcho"];
    if (echo > 0) {
        std::printf("key to screen / bare echo: %.2f\n", reporter.real["BM_KeyToScreen"] / echo);
        std::printf("idle report to screen / bare echo: %.2f\n",
                    reporter.real["BM_IdleReportToScreen"] / echo);
    }
    benchmark::Shutdown();
    return 0;
}
