// The phone's answer to baresip's offer and the build and print of a first
// INVITE, each beside the stack's own parse and print of the same text in the
// same run (counter ratio_to_parse_print).
#include "bench/bench_support.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_request.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/phone.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_rfc3264.h"
#include "vorda/sip/osip_trace.h"
#include "vorda/sip/sdp_remote.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

namespace {

using clock_type = std::chrono::steady_clock;

// The baseline loop runs outside the benchmark library's own iteration control, so its number of
// rounds is fixed here.
constexpr int BASELINE_ROUNDS = 2000;

// The path is taken from PHONE_SOURCE_DIR, so the working directory does not matter. A file that
// cannot be opened gives an empty string, not an error.
std::string read_file(const char *relative)
{
    std::ifstream in(std::string(PHONE_SOURCE_DIR) + "/" + relative, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Nanoseconds per run of `body`, over BASELINE_ROUNDS runs.
template <typename Body>
double per_run_ns(Body body)
{
    // One clock pair spans all the rounds, which keeps the cost of reading the clock out of the
    // result: 10 ms in total over 2000 rounds gives 5000 ns per run.
    auto t0 = clock_type::now();
    for (int i = 0; i < BASELINE_ROUNDS; ++i)
        body();
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
           BASELINE_ROUNDS;
}

// A phone with one group: an account of one binding, a line with a codec
// table and a current call whose gateway channel lives in memory.
struct call_setup {
    // The group is created with the address of this member, so the phone must stay where it is for
    // as long as the group lives.
    phone p{};
    group *g = nullptr;
    alias *a = nullptr;
    line *l = nullptr;
    call *c = nullptr;

    // Built from the outside in, since each create call takes the object made before it: phone,
    // group, then account and line, then contact and call. The parser and the option defaults are
    // set up before any of them.
    call_setup()
    {
        parser_init();
        vorda::sip::osip_trace_to_log(TRACE_LEVEL0);
        options_set_defaults();
        p.name = "phone";
        p.contact_addr = "192.168.1.20:5062";
        p.max_forwards = PHONE_MAX_FORWARDS;
        g = group_create(&p);
        a = alias_create(g);
        a->s_server = a->s_proxy = "sip.example.net";
        a->s_home_domain = "example.net";
        a->i_reg_state = 1;
        klist_push_back(&g->aliases, a);
        contact *ct = contact_create(a);
        ct->s_dial_digits = "100";
        ct->s_display_name = "Alice";
        klist_push_back(&a->contacts, ct);
        l = line_create(g);
        klist_push_back(&g->lines, l);
        for (auto [pt, name] :
             {std::pair{0, "PCMU/8000"}, {8, "PCMA/8000"}, {101, "telephone-event/8000"}})
            add_media(l->codec, pt, name);
        // The gateway client is filled in by hand with both descriptors at -1, so no gateway
        // process has to run for the benchmark.
        l->mgcli = new mgcli{};
        l->mgcli->ops = &mgcli_ops;
        l->mgcli->fd = -1;
        auto *s = new mg_session{};
        s->client = l->mgcli;
        s->fd = -1;
        // The three numbers must agree: the session sits in slot 0, which the call names as its
        // session, and its single channel has id 1, which the call names as its channel.
        s->list.count = 1;
        channel_info &ci = s->list.channels[0];
        ci.id = 1;
        ci.second = 1;
        ci.kind = 3;
        sockaddr_in rtp{};
        rtp.sin_family = AF_INET;
        rtp.sin_port = htons(20000);
        inet_pton(AF_INET, "192.168.1.20", &rtp.sin_addr);
        ci.local_rtp = rtp;
        l->mgcli->sessions[0] = s;
        c = call_create(l);
        c->session = 0;
        c->channel = 1;
        l->current_call = c;
    }
    // Runs while the phone member still exists, as members are destroyed only after this body.
    ~call_setup() { group_destroy(g); }
    // A copy would hold the same group pointer, and the group would be destroyed twice.
    call_setup(const call_setup &) = delete;
    call_setup &operator=(const call_setup &) = delete;
};

// The offer is parsed once, before the clock starts, so a pass covers only creating and freeing
// the answer. The answer is not printed, while the baseline both parses and prints.
void BM_answer_baresip_offer(benchmark::State &state)
{
    const std::string offer = read_file("tests/data/sdp/baresip.sdp");
    // Declared before the setup and therefore destroyed after it, so output from both building and
    // tearing down the phone is discarded.
    quiet_output quiet;
    call_setup setup;
    double base_ns = per_run_ns([&] {
        sdp_message_t *s = nullptr;
        sdp_message_init(&s);
        char *text = nullptr;
        sdp_message_parse(s, offer.c_str());
        sdp_message_to_str(s, &text);
        benchmark::DoNotOptimize(text);
        osip_free(text);
        sdp_message_free(s);
    });
    sdp_message_t *remote = nullptr;
    sdp_message_init(&remote);
    vorda::sip::sdp_remote_parse(remote, offer.c_str());
    int failed = 0;
    // Timed by hand as well, because the ratio is needed inside this function, before the library
    // reports its own time.
    auto t0 = clock_type::now();
    for (auto _ : state) {
        sdp_message_t *answer = call_create_local_sdp(setup.c, remote);
        // A failure is only counted here; the run is marked as failed after the loop.
        if (!answer)
            ++failed;
        benchmark::DoNotOptimize(answer);
        sdp_message_free(answer);
    }
    double run_ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                    static_cast<double>(state.iterations());
    sdp_message_free(remote);
    if (failed)
        state.SkipWithError((std::to_string(failed) + " answers failed").c_str());
    state.counters["parse_print_ns"] = base_ns;
    // With 3000 ns per answer and a baseline of 1500 ns the ratio is 2; above 1 means slower than
    // the baseline.
    state.counters["ratio_to_parse_print"] = base_ns > 0 ? run_ns / base_ns : 0;
}
BENCHMARK(BM_answer_baresip_offer);

void BM_invite_build_print(benchmark::State &state)
{
    quiet_output quiet;
    call_setup setup;
    osip_to_t *target = nullptr;
    osip_to_init(&target);
    osip_to_parse(target, "<sip:200@10.0.0.9:5080>");
    osip_message_t *sample = nullptr;
    char *sample_text = nullptr;
    // One INVITE is built and printed up front to give the baseline its text.
    build_invite_msg(&sample, &setup.p, setup.l, target, nullptr, nullptr, 0);
    vorda::sip::osip_message_to_str(sample, &sample_text);
    // Copied so that the printed buffer can be freed at once; a failed print leaves an empty
    // string, which is checked after the loop.
    const std::string invite = sample_text ? sample_text : "";
    osip_free(sample_text);
    osip_message_free(sample);

    double base_ns = per_run_ns([&] {
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        char *text = nullptr;
        std::size_t length = 0;
        osip_message_parse(m, invite.data(), invite.size());
        osip_message_to_str(m, &text, &length);
        benchmark::DoNotOptimize(text);
        osip_free(text);
        osip_message_free(m);
    });
    int failed = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        osip_message_t *m = nullptr;
        char *text = nullptr;
        // When the build fails the print is skipped and the text stays null; either failure counts
        // once.
        if (build_invite_msg(&m, &setup.p, setup.l, target, nullptr, nullptr, 0) != 0 ||
            vorda::sip::osip_message_to_str(m, &text) != 0)
            ++failed;
        benchmark::DoNotOptimize(text);
        osip_free(text);
        osip_message_free(m);
    }
    double run_ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                    static_cast<double>(state.iterations());
    // Every build borrows this same target, so it is freed only after the last pass.
    osip_to_free(target);
    if (invite.empty() || failed)
        state.SkipWithError((std::to_string(failed) + " builds failed").c_str());
    state.counters["parse_print_ns"] = base_ns;
    state.counters["ratio_to_parse_print"] = base_ns > 0 ? run_ns / base_ns : 0;
}
BENCHMARK(BM_invite_build_print);

} // namespace
