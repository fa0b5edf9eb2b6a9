// One key on the dialling screen ("AWAITING INPUT", an 8 KiB digit map in
// use and service codes on), from the UI server's 'K' frame to the prompt
// frame it writes back, against the same key on the idle screen in the same
// run. Reported as the ratio of the two.
#include "bench/bench_support.h"
#include "palto/runtime/sock_registry.h"
#include "palto/runtime/sock_util.h"
#include "palto/ui/awaiting_input_state.h"
#include "palto/ui/dial_plan.h"
#include "palto/ui/idle_state.h"
#include "palto/ui/nuvinfo.h"
#include "palto/ui/palto.h"
#include "palto/ui/star_cmd.h"
#include "palto/uiclient/ui_client.h"
#include "palto/uiclient/ui_event.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

const char KEY_FRAME[] = "K00015";

// Ranges that never take the bench's key: "2000, 60" becomes 67 characters
// of rules, 122 of them fill the map up to 8 KiB.
std::string digit_map_text()
{
    std::string text;
    for (int i = 0; i < 122; ++i)
        text += std::to_string(2000 + i) + ", 60\n";
    return text;
}

void read_all(int fd, char *buf, int n)
{
    for (int got = 0; got < n;) {
        ssize_t r = read(fd, buf + got, static_cast<std::size_t>(n - got));
        if (r > 0)
            got += static_cast<int>(r);
    }
}

// Reads whole frames from the server side until one of `type`.
void read_until_frame(int fd, char type)
{
    char buf[UI_FRAME_BUF];
    for (;;) {
        char head[UI_FRAME_HEADER + 1] = {};
        read_all(fd, head, UI_FRAME_HEADER);
        read_all(fd, buf, std::atoi(head + 1));
        if (head[0] == type)
            return;
    }
}

// A phone under a platform root of its own: settings, digit map, the report
// sockets with a daemon peer, and a UI-server connection over a socketpair.
struct bench_phone {
    char root[32] = "/tmp/dial-bench-XXXXXX";
    std::string why_not;
    int palto_sock = -1, daemon = -1, phone = -1, server = -1;
    sockaddr_un palto_addr{};
    // The process's record: the service codes it holds live as long as it.
    palto_struct *palto = &g_palto;

    bench_phone()
    {
        if (!mkdtemp(root)) {
            why_not = "no temporary root";
            return;
        }
        setenv("PHONE_ROOT", root, 1);
        std::string map = phone_path(DIGIT_MAP_PATH);
        phone_make_parent_dirs(map);
        phone_make_parent_dirs(phone_path(SYSCFG_DEFAULT_PATH));
        FILE *f = std::fopen(map.c_str(), "w");
        if (!f) {
            why_not = "no digit map";
            return;
        }
        std::fputs(digit_map_text().c_str(), f);
        std::fclose(f);
        chmod(map.c_str(), 0644);
        if (setsyscfg("USER_CMD_ENABLE", "1") != 0 || setsyscfg("USE_LOADED_DIGIT_MAP", "1") != 0) {
            why_not = "no settings store";
            return;
        }
        if (!create_dial_plan() || use_load_digit_map() != 1) {
            why_not = "digit map not in use";
            return;
        }

        std::string palto_path = phone_path("/tmp/.palto0");
        palto_sock = unix_datagram_listen(-1, palto_path.c_str());
        daemon = unix_datagram_listen(-1, phone_path("/tmp/.palto_cli0").c_str());
        unix_sockaddr(palto_path.c_str(), &palto_addr);
        nuvinfo_sock_init(palto_sock);
        int sv[2];
        socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
        phone = sv[0];
        server = sv[1];
        fcntl(phone, F_SETFL, fcntl(phone, F_GETFL) | O_NONBLOCK);

        palto->mg_sock = palto->hook_fd = palto->lcd_fd = -1;
        palto->network_up = palto->cable_plugged = palto->ui_active = palto->registered = 1;
        palto->pppoe_link = -1;
        ui_client_init(&palto->client);
        palto->client.socket = phone;
        ui_reader_attach(phone);
        palto->channel = PALTO_CHANNEL1;
        if (create_star_command(palto) != 0)
            why_not = "no service codes";
        // Commands go back to the daemon's socket, as after its first report.
        palto->reply_sock = palto_sock;
        unix_sockaddr(phone_path("/tmp/.palto_cli0").c_str(), &palto->reply_addr);
        palto->reply_addr_len = sizeof palto->reply_addr;
    }
    ~bench_phone()
    {
        if (phone >= 0)
            ui_reader_detach(phone);
        palto->client.socket = -1;
        for (int fd : {palto_sock, daemon, phone, server})
            if (fd >= 0)
                close(fd);
        std::string cleanup = std::string("rm -rf ") + root;
        (void)!std::system(cleanup.c_str());
    }
    bench_phone(const bench_phone &) = delete;
    bench_phone &operator=(const bench_phone &) = delete;

    // A report from the daemon, taken in as the loop would.
    void report(const char *text)
    {
        (void)!sendto(daemon, text, std::strlen(text) + 1, 0,
                      reinterpret_cast<sockaddr *>(&palto_addr), sizeof palto_addr);
        nuvinfo_callback(palto, SOCK_EV_READ, palto_sock);
    }
    // The key as the UI server sends it, read as the loop would.
    void key()
    {
        (void)!write(server, KEY_FRAME, sizeof KEY_FRAME - 1);
        ui_client_sock_callback(&palto->client, SOCK_EV_READ, phone);
    }
};

// One phone for the run: the digit map is read once per process.
bench_phone &the_phone()
{
    static bench_phone phone;
    return phone;
}

// The phone, or none when it could not be set up (the run says why).
bench_phone *ready_phone(benchmark::State &state)
{
    bench_phone &b = the_phone();
    if (b.why_not.empty())
        return &b;
    state.SkipWithError(b.why_not.c_str());
    return nullptr;
}

// Both paths end in this prompt: the new number's first digit.
const char PROMPT_END_FRAME = 'L';

// Scripted daemon: answers palto's "hd" with "dial", as the SIP daemon does
// once the line is off hook.
void answer_off_hook(bench_phone &b)
{
    char command[64];
    ssize_t n = recv(b.daemon, command, sizeof command, 0);
    if (n >= 3 && std::memcmp(command, "hd\n", 3) == 0)
        b.report("dial");
}

// The registered idle phone: the key goes to the daemon as "hd", its "dial"
// report opens the prompt with the key as the first digit.
void BM_IdleKeyToPrompt(benchmark::State &state)
{
    bench_phone *phone = ready_phone(state);
    if (!phone)
        return;
    bench_phone &b = *phone;
    // Already on the call channel: no second UI-server connection is opened.
    b.palto->channel = PALTO_CHANNEL2;
    quiet_output quiet;
    for (auto _ : state) {
        enter_idle(b.palto, -1);
        b.key();
        answer_off_hook(b);
        read_until_frame(b.server, PROMPT_END_FRAME);
    }
    if (std::strcmp(b.palto->dial_buf, "5") != 0)
        state.SkipWithError("the idle key did not reach the prompt");
}

// Dialling with a number from a service code on the screen: the key starts
// a new number, so it is prompted, then matched against the service codes
// and the dial plan with the whole digit map.
void BM_DialKeyToPrompt(benchmark::State &state)
{
    bench_phone *phone = ready_phone(state);
    if (!phone)
        return;
    bench_phone &b = *phone;
    b.palto->channel = PALTO_CHANNEL2;
    ui_client_load_state(&b.palto->client, AWAITING_INPUT_STATE_NAME, awaiting_input_state, -1);
    quiet_output quiet;
    for (auto _ : state) {
        b.palto->star_input_state = STAR_INPUT_RESULT;
        std::strcpy(b.palto->dial_buf, "0123456");
        b.key();
        read_until_frame(b.server, PROMPT_END_FRAME);
    }
    if (std::strcmp(b.palto->client.state_name, AWAITING_INPUT_STATE_NAME) != 0 ||
        std::strcmp(b.palto->dial_buf, "5") != 0)
        state.SkipWithError("the dialling key did not stay on the prompt");
}

// Of that, the dial plan's part: the line's plan and the whole digit map.
void BM_DialPlanOfOneKey(benchmark::State &state)
{
    bench_phone *phone = ready_phone(state);
    if (!phone)
        return;
    bench_phone &b = *phone;
    for (auto _ : state)
        benchmark::DoNotOptimize(match_dial_rule(b.palto, "5"));
}

} // namespace

// Both in one run, so the ratio compares like with like on this machine.
int main(int argc, char **argv)
{
    benchmark::Initialize(&argc, argv);
    timing_reporter reporter;
    benchmark::RegisterBenchmark("BM_IdleKeyToPrompt", BM_IdleKeyToPrompt);
    benchmark::RegisterBenchmark("BM_DialKeyToPrompt", BM_DialKeyToPrompt);
    benchmark::RegisterBenchmark("BM_DialPlanOfOneKey", BM_DialPlanOfOneKey);
    benchmark::RunSpecifiedBenchmarks(&reporter);
    const double idle = reporter.real["BM_IdleKeyToPrompt"];
    if (idle > 0) {
        std::printf("dialling key / idle key, to the prompt: %.2f\n",
                    reporter.real["BM_DialKeyToPrompt"] / idle);
        std::printf("dial plan of one key / idle key: %.2f\n",
                    reporter.real["BM_DialPlanOfOneKey"] / idle);
    }
    benchmark::Shutdown();
    return 0;
}
