// The whole phone when its neighbours fail: the registrar goes away and the
// backup takes over; the media gateway, the UI server and the tone player
// start again in mid-call. Neither daemon may end, the call must go on or end
// cleanly, and what the user sees comes back.
#include "tests/phone/phone_set.h"
#include "tests/support/devices.h"
#include "tests/support/tezo.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <ostream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

class Faults : public PhoneSet {
  protected:
    phone_set_options options() const override
    {
        phone_set_options o;
        o.yabo = false;
        return o;
    }

    std::string qord_log() const { return read_file(root_.dir() + "/var/log/qord.log"); }
    // The daemon qord started last; -1 before it started one.
    pid_t vorda_pid() const
    {
        static const std::regex started(R"(started vorda \(pid ([0-9]+)\))");
        pid_t pid = -1;
        std::string log = qord_log();
        for (std::sregex_iterator m(log.begin(), log.end(), started), end; m != end; ++m)
            pid = static_cast<pid_t>(std::stol((*m)[1]));
        return pid;
    }
    // Neither daemon ended or was started anew since `palto` and `vorda` were noted.
    void expect_daemons_kept(pid_t palto, pid_t vorda)
    {
        EXPECT_TRUE(palto_.running()) << palto_.log();
        EXPECT_EQ(palto_.pid(), palto);
        EXPECT_EQ(vorda_pid(), vorda) << qord_log();
        EXPECT_EQ(count_matches(qord_log(), "vorda \\(pid [0-9]+\\) ended by itself"), 0)
            << qord_log();
        EXPECT_EQ(::kill(vorda, 0), 0) << "vorda is gone";
    }

    // The handset lifted, the answering far end dialled: its call screen and
    // its tone at the gateway.
    void call_answerer()
    {
        ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
        ASSERT_TRUE(answerer_.wait_for("Call established", 8000)) << why_not();
        ASSERT_NO_FATAL_FAILURE(expect_call_screen());
        ASSERT_TRUE(gw_heard(ANSWERER_HZ)) << read_file(mgw_state() + "/mgw.log");
    }
    // The connected call with the far end, its time running.
    void expect_call_screen(int ms = 5000) const
    {
        std::string got;
        ASSERT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:$", ms, &got), 0) << why_not();
        EXPECT_EQ(uisrv::wait_frame(2, ANSWERER, 1000, &got), 0) << uisrv::screen();
        EXPECT_EQ(uisrv::wait_frame(3, "^00:[0-9]{2}:[0-9]{2}$", 2000, &got), 0) << uisrv::screen();
    }
    // The handset down: the far end gets the BYE and the phone is idle again.
    void hang_up(baresip_peer &far)
    {
        ASSERT_EQ(devs::hook(false), 0);
        EXPECT_TRUE(far.wait_for("session closed", 5000)) << why_not();
        expect_idle();
    }
    // The registered idle screen; `glyphs` tell which server is in use.
    void expect_idle(const std::string &glyphs = uiserver_glyph(254) + uiserver_glyph(253)) const
    {
        std::string got;
        EXPECT_EQ(uisrv::wait_frame(0, glyphs + "$", 5000, &got), 0) << why_not();
    }

    // How many samples each recording at the gateway holds now.
    std::map<std::string, std::size_t> gw_marks() const
    {
        std::map<std::string, std::size_t> at;
        for (const auto &r : mgw_recordings())
            at[r] = wav_samples(r).size();
        return at;
    }
    // A recording that has grown by a second or more of mostly `hz` since `marks`.
    bool gw_heard_since(const std::map<std::string, std::size_t> &marks, int hz,
                        int timeout_ms = 5000) const
    {
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        do {
            for (const auto &r : mgw_recordings()) {
                std::vector<int16_t> s = wav_samples(r);
                auto m = marks.find(r);
                std::size_t from = m == marks.end() ? 0 : m->second;
                if (s.size() >= from + 8000 &&
                    tone_share(std::vector<int16_t>(s.begin() + from, s.end()), hz) > 0.8)
                    return true;
            }
            std::this_thread::sleep_for(100ms);
        } while (std::chrono::steady_clock::now() < until);
        return false;
    }
};

// The neighbours that start again under a running phone. Each is away for
// a second, as a restarted process is.
struct restart_row {
    const char *name;
    void (*restart)(Faults &);
    // The call's sound goes on through it. The gateway takes the channels
    // with it: a call whose channel it had opened stays up silent, and the
    // next call is heard.
    bool call_sound_kept;
};

void PrintTo(const restart_row &r, std::ostream *os)
{
    *os << r.name;
}

class Restarted : public Faults, public testing::WithParamInterface<restart_row> {
  public:
    void restart_mgw()
    {
        int connects = count_matches(vorda_log(), "mg_map_print");
        int restarts = count_matches(vorda_log(), "restart mg\\.\\.\\.\\.");
        mgw_.stop();
        std::this_thread::sleep_for(1s);
        std::string why, gw0 = root_.make_path("/tmp/mg0"), gw1 = root_.make_path("/tmp/mg1");
        ASSERT_TRUE(mgw_.start(
            {built_tool("mgw"), "--listen", gw0, "--listen", gw1, "--state", mgw_state()},
            root_.dir() + "/var/log/mgw.out", &why))
            << why;
        // Each line notices the end of its watchdog connection and connects
        // again, printing its codecs as it did at start-up.
        auto until = std::chrono::steady_clock::now() + 5s;
        while (count_matches(vorda_log(), "mg_map_print") < 2 * connects &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(50ms);
        EXPECT_EQ(count_matches(vorda_log(), "mg_map_print"), 2 * connects) << why_not();
        EXPECT_EQ(count_matches(vorda_log(), "restart mg\\.\\.\\.\\."), restarts + 2) << why_not();
    }
    void expect_next_call_heard(pid_t palto, pid_t vorda)
    {
        for (const auto &r : mgw_recordings())
            std::filesystem::remove(r);
        ASSERT_NO_FATAL_FAILURE(call_answerer());
        ASSERT_NO_FATAL_FAILURE(hang_up(answerer_));
        expect_daemons_kept(palto, vorda);
    }
    void restart_ui_server()
    {
        palto_.stop_ui_server();
        std::this_thread::sleep_for(1s);
        std::string why;
        ASSERT_TRUE(palto_.restart_ui_server(&why)) << why;
    }
    void restart_tone_player()
    {
        ASSERT_EQ(tezo_ctl::close_reader(), 0);
        std::this_thread::sleep_for(1s);
        ASSERT_EQ(tezo_ctl::reopen(), 0);
    }
};

// In mid-call: the call screen is there (drawn again on a new UI server),
// the sound goes on where it can, the far end is not hung up on, and the
// handset ends the call cleanly. After the gateway, the next call is heard.
TEST_P(Restarted, InMidCall)
{
    pid_t palto = palto_.pid(), vorda = vorda_pid();
    ASSERT_NO_FATAL_FAILURE(call_answerer());
    auto marks = gw_marks();
    ASSERT_NO_FATAL_FAILURE(GetParam().restart(*this));

    ASSERT_NO_FATAL_FAILURE(expect_call_screen(4000));
    if (GetParam().call_sound_kept) {
        EXPECT_TRUE(gw_heard_since(marks, ANSWERER_HZ)) << read_file(mgw_state() + "/mgw.log");
    }
    EXPECT_FALSE(answerer_.logged("session closed")) << answerer_.log();
    ASSERT_NO_FATAL_FAILURE(hang_up(answerer_));
    expect_daemons_kept(palto, vorda);

    if (!GetParam().call_sound_kept)
        expect_next_call_heard(palto, vorda);
}

// While the phone rings: the incoming-call screen is there, the handset
// answers, and the call is heard through whatever gateway now runs.
TEST_P(Restarted, WhileTheCallRings)
{
    pid_t palto = palto_.pid(), vorda = vorda_pid();
    long tz = tezo_ctl::mark();
    ASSERT_TRUE(far_dials_phone(caller_)) << caller_.log();
    std::string got;
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 10000, &got), 0) << why_not();
    ASSERT_TRUE(tezo_ctl::wait("^cmd play music$", 3000, tz)) << why_not();
    ASSERT_NO_FATAL_FAILURE(GetParam().restart(*this));

    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 4000, &got), 0) << why_not();
    EXPECT_EQ(uisrv::wait_frame(0, CALLER, 1000, &got), 0) << uisrv::screen();
    auto marks = gw_marks();
    tz = tezo_ctl::mark();
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(caller_.wait_for("Call established", 5000)) << why_not();
    // The ring stops at the player that runs now.
    EXPECT_TRUE(tezo_ctl::wait("^cmd stop$", 2000, tz))
        << testing::PrintToString(tezo_ctl::commands(tz));
    if (GetParam().call_sound_kept) {
        EXPECT_TRUE(gw_heard_since(marks, CALLER_HZ)) << read_file(mgw_state() + "/mgw.log");
    }
    ASSERT_NO_FATAL_FAILURE(hang_up(caller_));
    expect_daemons_kept(palto, vorda);
    if (!GetParam().call_sound_kept)
        expect_next_call_heard(palto, vorda);
}

INSTANTIATE_TEST_SUITE_P(
    Neighbours, Restarted,
    testing::Values(
        restart_row{"MediaGateway", [](Faults &f) { static_cast<Restarted &>(f).restart_mgw(); },
                    false},
        restart_row{"UiServer", [](Faults &f) { static_cast<Restarted &>(f).restart_ui_server(); },
                    true},
        restart_row{"TonePlayer",
                    [](Faults &f) { static_cast<Restarted &>(f).restart_tone_player(); }, true}),
    [](const testing::TestParamInfo<restart_row> &i) { return std::string(i.param.name); });

// The tone player is away when the far end hangs up: palto's commands fail
// without harm, and the next call's ring reaches the player once it is back.
TEST_F(Faults, TheTonePlayerAwayWhenTheCallEnds)
{
    pid_t palto = palto_.pid(), vorda = vorda_pid();
    ASSERT_NO_FATAL_FAILURE(call_answerer());

    ASSERT_EQ(tezo_ctl::close_reader(), 0);
    ASSERT_TRUE(answerer_.command("/hangup"));
    std::string got;
    ASSERT_EQ(uisrv::wait_frame(0, "CALL END", 5000, &got), 0) << why_not();
    ASSERT_EQ(devs::hook(false), 0);
    expect_idle();
    ASSERT_EQ(tezo_ctl::reopen(), 0);

    long tz = tezo_ctl::mark();
    ASSERT_TRUE(far_dials_phone(caller_)) << caller_.log();
    ASSERT_TRUE(tezo_ctl::wait("^cmd play music$", 10000, tz)) << why_not();
    ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 5000, &got), 0) << why_not();
    auto marks = gw_marks();
    ASSERT_EQ(devs::hook(true), 0);
    ASSERT_TRUE(caller_.wait_for("Call established", 5000)) << why_not();
    EXPECT_TRUE(gw_heard_since(marks, CALLER_HZ)) << read_file(mgw_state() + "/mgw.log");
    ASSERT_NO_FATAL_FAILURE(hang_up(caller_));
    expect_daemons_kept(palto, vorda);
}

// A second registrar with the same accounts, as line 0's backup: when the
// first goes away, the call that finds it dead moves the line there, the
// idle screen shows the backup in use, and a call goes through it.
class BackupRegistrar : public Faults {
  protected:
    const std::string PRIMARY_IN_USE = uiserver_glyph(254) + uiserver_glyph(254);
    const std::string BACKUP_IN_USE = uiserver_glyph(252) + uiserver_glyph(252);

    phone_set_options options() const override
    {
        phone_set_options o;
        o.yabo = false;
        o.caller = false;
        o.answerer = false;
        // The dead registrar is found in seconds: an INVITE gives up after
        // 5 s, a REGISTER after 2 s.
        o.settings = {{"INVITE_TS_EXP", "5"}, {"NON_INVITE_TS_EXP", "2"}};
        return o;
    }

    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(PhoneSet::SetUp());
        if (IsSkipped())
            return;
        std::string why;
        std::string dir = root_.dir() + "/var/lib/kamailio-backup";
        std::filesystem::create_directories(dir);
        kamailio_config kc;
        for (const char *n : {LINE1, LINE2, ANSWERER})
            kc.users.emplace_back(n, password_of(n));
        ASSERT_TRUE(backup_.start(dir, kc, &why)) << why;

        // Account 1 becomes line 0's backup at the second registrar; line 1's
        // account moves to 2. The daemon reads its accounts at start: it starts anew.
        auto moved =
            contact_settings(1, 0, LINE1, password_of(LINE1), backup_.address(), backup_.address());
        for (auto &kv : contact_settings(2, 1, LINE2, password_of(LINE2), registrar(), registrar()))
            moved.push_back(std::move(kv));
        moved.emplace_back("USE_BACKUP_SIP_SVR", "1");
        for (const auto &[k, v] : moved)
            ASSERT_EQ(setsyscfg(k.c_str(), v.c_str()), 0) << k;
        qord_.stop(4000);
        int granted = granted_count(kamailio_, LINE1);
        ASSERT_NO_FATAL_FAILURE(start_vorda("--backup_svr"));
        ASSERT_TRUE(wait_granted(kamailio_, LINE1, granted + 1, REGISTERED_MS)) << why_not();
        ASSERT_EQ(uisrv::wait_frame(0, PRIMARY_IN_USE + "$", REGISTERED_MS), 0) << why_not();

        // The far end that answers is registered at the backup only.
        ASSERT_NO_FATAL_FAILURE(start_far(answerer_, ANSWERER, ANSWERER_HZ, true, &backup_));
    }
    void TearDown() override
    {
        PhoneSet::TearDown();
        backup_.stop();
    }

    kamailio_server backup_;
};

TEST_F(BackupRegistrar, TakesOverWhenTheRegistrarGoesAwayAndCarriesTheCall)
{
    pid_t palto = palto_.pid(), vorda = vorda_pid();
    kamailio_.stop();

    // The first call meets no one; its end moves the line to the backup.
    ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
    ASSERT_TRUE(wait_granted(backup_, LINE1, 1, 10000)) << why_not() << backup_.log();
    ASSERT_EQ(devs::hook(false), 0);
    ASSERT_NO_FATAL_FAILURE(expect_idle(BACKUP_IN_USE));

    // The next call goes through the backup and is heard.
    ASSERT_NO_FATAL_FAILURE(dial(ANSWERER));
    ASSERT_TRUE(answerer_.wait_for("Call established", 8000)) << why_not();
    ASSERT_NO_FATAL_FAILURE(expect_call_screen());
    EXPECT_TRUE(gw_heard(ANSWERER_HZ)) << read_file(mgw_state() + "/mgw.log");
    ASSERT_EQ(devs::hook(false), 0);
    EXPECT_TRUE(answerer_.wait_for("session closed", 5000)) << why_not();
    expect_idle(BACKUP_IN_USE);
    expect_daemons_kept(palto, vorda);
}

} // namespace
