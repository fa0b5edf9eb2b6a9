// Key to screen: a 'K' frame read by the UI-server client, dispatched
// through a state table to a handler that answers with a 'T' frame, over a
// socketpair; against a bare echo of the same bytes on the same pair in the
// same run. Reported as the ratio of the two.
#include "palto/runtime/sock_registry.h"
#include "palto/uiclient/ui_client.h"
#include "palto/uiclient/ui_event.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <vector>
#include <fcntl.h>
#include <sys/socket.h>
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

// The idle report to the idle frame goes here once the IDLE state exists: a
// report datagram on the daemon socket, through the intake rules, to the
// frame the idle screen draws; measured the same way against BM_BareEcho.

} // namespace

// Both in one run, so the ratio compares like with like on this machine.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    struct ratio_reporter : benchmark::ConsoleReporter {
        double echo = 0, key = 0;
        void ReportRuns(const std::vector<Run> &runs) override
        {
            for (const Run &r : runs) {
                if (r.run_name.function_name == "BM_BareEcho")
                    echo = r.GetAdjustedRealTime();
                if (r.run_name.function_name == "BM_KeyToScreen")
                    key = r.GetAdjustedRealTime();
            }
            ConsoleReporter::ReportRuns(runs);
        }
    } reporter;
    benchmark::RegisterBenchmark("BM_BareEcho", BM_BareEcho);
    benchmark::RegisterBenchmark("BM_KeyToScreen", BM_KeyToScreen);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    if (reporter.echo > 0)
        std::printf("key to screen / bare echo: %.2f\n", reporter.key / reporter.echo);
    benchmark::Shutdown();
    return 0;
}
