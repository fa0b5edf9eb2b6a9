// Transfers seen from outside: a SIPp transferor calls the built daemon and
// REFERs it to a target, which the far end (the account's proxy) plays.
#include "platform/root/phone_path.h"
#include "tests/support/baresip.h"
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

namespace {

class Transfer : public CallBlackBox {
  protected:
    sipp_process transferor_;

    void TearDown() override
    {
        transferor_.stop();
        CallBlackBox::TearDown();
    }

    // The transferor calls the phone; after `delay_ms` in the call it REFERs
    // it to `referto` (3003 at the far end when empty). `phone_ends`: the
    // phone hangs it up, else it hangs up itself `hold_ms` after the NOTIFY.
    bool transferor(bool phone_ends, int delay_ms = 300, int hold_ms = 500,
                    std::string referto = {})
    {
        if (referto.empty())
            referto = "<sip:3003@" + far_.address() + ">";
        std::vector<std::string> extra = caller_args(BB_NUMBER, hold_ms);
        extra.insert(extra.end(), {"-set", "delay", std::to_string(delay_ms), "-set", "referto",
                                   referto, "-set", "ends", phone_ends ? "phone" : "self",
                                   "127.0.0.1:" + std::to_string(BB_SIP_PORT)});
        std::string why;
        bool ok =
            transferor_.start(sipp_, peer_dir("transferor"), "bb_transferor", extra, &why, 1, 30s);
        EXPECT_TRUE(ok) << why;
        return ok;
    }

    // Reads reports until one matches `pattern` (as expect_reports).
    ::testing::AssertionResult wait_report(const std::string &pattern, int timeout_ms = 5000)
    {
        auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        while (std::chrono::steady_clock::now() < end) {
            auto r = ui_->read_report(100);
            if (!r)
                continue;
            seen_.push_back(*r);
            if (report_matches(pattern, *r))
                return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << "no report \"" << pattern << "\"" << history();
    }

    std::string logs() const
    {
        return peers_log() + "\n--- transferor ---\n" + transferor_.log() +
               read_file(root_.dir() + "/transferor/sipp_messages.log");
    }

    // The phone answers the transferor's call.
    void answer_transferor()
    {
        ASSERT_TRUE(wait_report("rg1")) << logs();
        send("hd");
        ASSERT_TRUE(wait_report("CONNECTED")) << logs();
    }

    // The body as its Content-Length gives it (SIPp's trace adds a line end).
    static std::string body_of(const std::string &message)
    {
        auto at = message.find("\r\n\r\n");
        std::string length = header(message, "Content-Length");
        if (at == std::string::npos || length.empty())
            return "(no body)";
        return message.substr(at + 4, std::stoul(length));
    }
    // The sipfrag of the NOTIFYs the transferor got.
    std::vector<std::string> sipfrags() const
    {
        std::vector<std::string> out;
        for (const auto &m : transferor_.received("NOTIFY"))
            out.push_back(body_of(m.text));
        return out;
    }
};

// The target answers: NOTIFY 200 to the transferor, whom the phone leaves
// 2 s later; the target's call is the line's.
TEST_F(Transfer, TransfereeCallsTheTargetAndLeavesTheTransferor)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(transferor(true));
    answer_transferor();
    ASSERT_EQ(transferor_.wait_exit(10s), std::optional<int>(0)) << logs();
    EXPECT_THAT(transferor_.received("SIP/2.0 202"), ::testing::SizeIs(1));
    EXPECT_THAT(sipfrags(), ElementsAre("SIP/2.0 200 OK\r\n")) << logs();
    auto notify = transferor_.received("NOTIFY");
    auto bye = transferor_.received("BYE");
    ASSERT_EQ(bye.size(), 1u) << logs();
    EXPECT_THAT(header(notify[0].text, "Event"), HasSubstr("refer"));
    EXPECT_THAT(header(notify[0].text, "Subscription-State"), HasSubstr("terminated"));
    // The release waits 2 s after the transfer's end.
    EXPECT_GT(bye[0].time - notify[0].time, 1.7);
    auto invites = far_.received("INVITE");
    ASSERT_EQ(invites.size(), 1u) << logs();
    EXPECT_THAT(invites[0].text, HasSubstr("sip:3003@"));
    // The line is in the target's call: hanging up ends it.
    send("hu");
    ASSERT_EQ(far_done(), std::optional<int>(0)) << logs();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "BYE"));
}

// The target refuses: NOTIFY 480 to the transferor, whose call is the
// line's again and ends when it hangs up.
TEST_F(Transfer, RefusedTargetGivesTheCallBack)
{
    ASSERT_TRUE(registered_phone("bb_refuse", fields({"486"})));
    ASSERT_TRUE(transferor(false));
    answer_transferor();
    ASSERT_EQ(transferor_.wait_exit(10s), std::optional<int>(0)) << logs();
    EXPECT_THAT(sipfrags(), ElementsAre("SIP/2.0 480 Remote Busy\r\n")) << logs();
    // Its own BYE was answered: the call was still the phone's.
    EXPECT_THAT(transferor_.received("BYE"), ::testing::IsEmpty());
    EXPECT_TRUE(wait_report("bz")) << logs();
    EXPECT_EQ(far_done(), std::optional<int>(0)) << logs();
}

// A Replaces the transferor gives in the Refer-To, as a URI parameter or as
// a URI header, escaped either way, reaches the target as a plain header.
struct replaces_row {
    const char *name;
    const char *uri_tail;
};
class TransferReplaces : public Transfer, public ::testing::WithParamInterface<replaces_row> {};

TEST_P(TransferReplaces, ReachesTheTargetUnescaped)
{
    ASSERT_TRUE(registered_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    ASSERT_TRUE(transferor(true, 300, 500, "<sip:3003@" + far_.address() + GetParam().uri_tail));
    answer_transferor();
    ASSERT_EQ(transferor_.wait_exit(10s), std::optional<int>(0)) << logs();
    auto invites = far_.received("INVITE");
    ASSERT_EQ(invites.size(), 1u) << logs();
    const std::string &invite = invites[0].text;
    EXPECT_EQ(header(invite, "Replaces"), "c7@h;to-tag=t1;from-tag=f2") << logs();
    EXPECT_THAT(invite.substr(0, invite.find('\n')), Not(HasSubstr("eplaces")));
    send("hu");
    ASSERT_EQ(far_done(), std::optional<int>(0)) << logs();
}

INSTANTIATE_TEST_SUITE_P(
    ReferTo, TransferReplaces,
    ::testing::Values(replaces_row{"Parameter", ";Replaces=c7%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df2>"},
                      replaces_row{"Header", "?Replaces=c7%40h%3Bto-tag%3Dt1%3Bfrom-tag%3Df2>"}),
    [](const auto &info) { return std::string(info.param.name); });

// The phone transfers: it calls 2002 at the far end (SIPp as transferee,
// answering the REFER as its row says), holds it with the transfer key and
// dials 3003, the target. Hanging up within 2 s transfers blind; after 2 s
// the target (`target_`) is called first and the REFER carries Replaces.
class Transferor : public Transfer {
  protected:
    sipp_process target_;

    void TearDown() override
    {
        target_.stop();
        Transfer::TearDown();
    }
    std::string all_logs() const
    {
        return logs() + "\n--- target ---\n" + target_.log() +
               read_file(root_.dir() + "/target/sipp_messages.log");
    }

    // The transferee as the far end, answering the REFER with `answer` (see
    // bb_transferee.xml); the phone in a call with it, held for transfer.
    void held_call(const std::string &answer, const bb_keys &more = {})
    {
        ASSERT_TRUE(registered_phone("bb_transferee", {"-set", "answer", answer}, more));
        send("hd");
        send("2002");
        ASSERT_TRUE(wait_report("CONNECTED")) << all_logs();
        send(":transfer");
        ASSERT_TRUE(wait_report("dl")) << all_logs();
        // The hold's ACK is in before the REFER, the order SIPp takes them in.
        for (int i = 0; i < 50 && requests_of(far_).size() < 4; ++i)
            std::this_thread::sleep_for(100ms);
    }
    void blind()
    {
        send("3003");
        ASSERT_TRUE(wait_report("display HANGUP FOR BLNDXFR")) << all_logs();
        send("hu");
        ASSERT_TRUE(wait_report("idle")) << all_logs();
    }
    // The target answers 2 s after it was dialled; the hang-up REFERs.
    void attended()
    {
        ASSERT_TRUE(start_callee(target_, "target", "bb_answer", {"-set", "caddr", "127.0.0.1"}));
        std::string target = "3003@" + target_.address();
        send(target);
        ASSERT_TRUE(wait_report("display CONNECTING " + target, 3500)) << all_logs();
        ASSERT_TRUE(wait_report("CONNECTED")) << all_logs();
        send("hu");
        ASSERT_TRUE(wait_report("idle")) << all_logs();
    }
    // Each ACK the transferee got carries the CSeq number of the INVITE
    // before it: "INVITE n" / "ACK n" pairs, in order.
    std::vector<std::string> invite_acks() const
    {
        std::vector<std::string> out;
        for (const auto &m : far_.messages()) {
            if (!m.received || !(m.text.starts_with("INVITE ") || m.text.starts_with("ACK ")))
                continue;
            std::string cseq = header(m.text, "CSeq");
            out.push_back(m.text.substr(0, m.text.find(' ')) + " " +
                          cseq.substr(0, cseq.find(' ')));
        }
        return out;
    }
    // The requests the transferee got, each once: a retransmission (a slow
    // answer on a busy host) has the Via of the request it repeats.
    std::vector<std::string> far_requests_once() const
    {
        std::vector<std::string> out, seen;
        for (const auto &m : far_.messages()) {
            if (!m.received || m.text.starts_with("SIP/2.0"))
                continue;
            std::string method = m.text.substr(0, m.text.find(' '));
            std::string key = method + " " + header(m.text, "Via");
            if (std::find(seen.begin(), seen.end(), key) != seen.end())
                continue;
            seen.push_back(key);
            out.push_back(method);
        }
        return out;
    }
    // The Refer-To of each REFER the transferee got, retransmissions left out.
    std::vector<std::string> refer_tos() const
    {
        std::vector<std::string> out;
        std::string last_cseq;
        for (const auto &m : far_.received("REFER")) {
            std::string cseq = header(m.text, "CSeq");
            if (cseq != last_cseq)
                out.push_back(header(m.text, "Refer-To"));
            last_cseq = cseq;
        }
        return out;
    }
};

struct transferor_row {
    const char *answer;
};
class TransferorDone : public Transferor, public ::testing::WithParamInterface<transferor_row> {};

// A blind transfer the transferee reports done (after a 100, or even before
// its 202) ends the first call at once.
TEST_P(TransferorDone, EndsTheFirstCallOnTheSipfrag200)
{
    ASSERT_NO_FATAL_FAILURE(held_call(GetParam().answer));
    ASSERT_NO_FATAL_FAILURE(blind());
    ASSERT_EQ(far_done(), std::optional<int>(0)) << all_logs();
    EXPECT_THAT(far_requests(), ElementsAre("INVITE", "ACK", "INVITE", "ACK", "REFER", "BYE"));
    // The hold's ACK acknowledges the hold, not the first INVITE.
    auto acks = invite_acks();
    ASSERT_EQ(acks.size(), 4u);
    EXPECT_EQ(acks[1].substr(4), acks[0].substr(7));
    EXPECT_EQ(acks[3].substr(4), acks[2].substr(7)) << all_logs();
    auto to = refer_tos();
    ASSERT_EQ(to.size(), 1u);
    EXPECT_THAT(to[0], HasSubstr("sip:3003@"));
    EXPECT_THAT(to[0], Not(HasSubstr("eplaces")));
    // Every NOTIFY answered 200; the BYE follows the last one at once.
    auto notify = far_.sent("NOTIFY");
    EXPECT_EQ(far_.received("SIP/2.0 200").size(), notify.size());
    auto bye = far_.received("BYE");
    ASSERT_FALSE(notify.empty());
    ASSERT_EQ(bye.size(), 1u);
    EXPECT_LT(bye[0].time - notify.back().time, 0.5) << all_logs();
}

INSTANTIATE_TEST_SUITE_P(Sipfrag, TransferorDone,
                         ::testing::Values(transferor_row{"ok"}, transferor_row{"early"}),
                         [](const auto &info) { return std::string(info.param.answer); });

class TransferorFailed : public Transferor, public ::testing::WithParamInterface<transferor_row> {};

// An attended transfer that fails (REFER refused, a failing sipfrag, no
// answer at all, challenged past the re-sends) hands the first call back
// ringing and ends the consultation call; lifting the handset resumes it.
TEST_P(TransferorFailed, GivesTheCallBackRinging)
{
    std::string answer = GetParam().answer;
    // A REFER without any answer gives up after 2 s.
    ASSERT_NO_FATAL_FAILURE(held_call(answer, {{"NON_INVITE_TS_EXP", "2"}}));
    ASSERT_NO_FATAL_FAILURE(attended());
    ASSERT_TRUE(wait_report("rg1", 4000)) << all_logs();
    ASSERT_TRUE(expect_reports({"display TRANSFER FAILED"})) << all_logs();
    ASSERT_EQ(target_.wait_exit(5s), std::optional<int>(0)) << all_logs();
    EXPECT_THAT(requests_of(target_), ElementsAre("INVITE", "ACK", "BYE"));
    auto to = refer_tos();
    ASSERT_EQ(to.size(), answer == "401" ? 6u : 1u) << all_logs();
    EXPECT_THAT(to[0], HasSubstr("Replaces="));
    if (answer == "401") {
        EXPECT_THAT(header(far_.received("REFER").back().text, "Authorization"),
                    HasSubstr("username=\"1001\""));
    }
    std::size_t acks = far_.received("ACK").size();
    send("hd");
    ASSERT_TRUE(wait_report("re:callstate 2002,.*")) << all_logs();
    // The phone reports the resume as it sends it; the hang-up waits for the
    // far end to have taken it (its ACK), as a user would hear it first.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (far_.received("ACK").size() <= acks && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);
    ASSERT_GT(far_.received("ACK").size(), acks) << all_logs();
    send("hu");
    ASSERT_EQ(far_done(), std::optional<int>(0)) << all_logs();
    // The resume, then the hang-up.
    auto requests = far_requests_once();
    ASSERT_GE(requests.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(requests.end() - 3, requests.end()),
                ElementsAre("INVITE", "ACK", "BYE"))
        << all_logs();
}

INSTANTIATE_TEST_SUITE_P(Refer, TransferorFailed,
                         ::testing::Values(transferor_row{"403"}, transferor_row{"503"},
                                           transferor_row{"none"}, transferor_row{"401"}),
                         [](const auto &info) {
                             return std::string("Answer") + info.param.answer;
                         });

// baresip, a real transferee, takes the phone's blind transfer to a SIPp
// target: its NOTIFYs ("Event: refer;id=2", sipfrag lines ended by LF) are
// answered and end the first call; the line stays idle.
class TransferorReal : public Transferor {
  protected:
    baresip_peer transferee_;

    void TearDown() override
    {
        transferee_.stop();
        Transferor::TearDown();
    }
};

TEST_F(TransferorReal, BaresipTakesABlindTransfer)
{
    auto b = find_program("baresip");
    if (!b)
        GTEST_SKIP() << "baresip is not installed; scripts/install-deps installs it";
    ASSERT_TRUE(p2p_phone("bb_answer", {"-set", "caddr", "127.0.0.1"}));
    std::string tone = root_.dir() + "/tone440.wav";
    ASSERT_TRUE(write_tone_wav(tone, 440, 30));
    baresip_options o;
    o.source_wav = tone;
    std::string why;
    ASSERT_TRUE(transferee_.start(*b, root_.dir(), o, &why)) << why;
    auto both = [&] { return all_logs() + "\n--- baresip ---\n" + transferee_.log(); };
    send("hd");
    send("bob@127.0.0.1:" + std::to_string(transferee_.port()));
    ASSERT_TRUE(wait_report("CONNECTED")) << both();
    ASSERT_TRUE(transferee_.wait_for("Call established", 3000)) << both();
    send(":transfer");
    ASSERT_TRUE(wait_report("dl")) << both();
    std::string target = "3003@" + far_.address();
    send(target);
    ASSERT_TRUE(wait_report("display HANGUP FOR BLNDXFR")) << both();
    send("hu");
    ASSERT_TRUE(wait_report("idle")) << both();
    // The target's call is baresip's now; the phone's is gone.
    auto deadline = std::chrono::steady_clock::now() + 5s;
    while (far_.received("ACK").empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(far_.received("ACK").size(), 1u) << both();
    ASSERT_TRUE(phone_->wait_for_log("status code is 200! transfer success!", 3s)) << both();
    EXPECT_TRUE(transferee_.wait_for("session closed", 3000)) << both();
    // The NOTIFYs of 100 and 200 each answered 200 by the phone.
    std::regex answer(
        R"(Sending Message to [^\n]*\nSIP/2\.0 200 OK\r?\n(?:[^\n]+\n)*?CSeq: [0-9]+ NOTIFY\r?\n)");
    std::string log = phone_->log();
    EXPECT_EQ(
        std::distance(std::sregex_iterator(log.begin(), log.end(), answer), std::sregex_iterator()),
        2)
        << both();
    // Idle, and no call handed back.
    ASSERT_TRUE(expect_reports({"SCRI", "LED:OFF"})) << both();
    EXPECT_TRUE(expect_quiet(2500)) << both();
}

} // namespace

namespace {

// Points PHONE_ROOT at one phone's root while a scope lasts: the store, the
// UI socket names and the daemon's log follow it.
class root_scope {
  public:
    explicit root_scope(const std::string &dir) : saved_(std::getenv(PHONE_ROOT_ENV))
    {
        ::setenv(PHONE_ROOT_ENV, dir.c_str(), 1);
    }
    ~root_scope() { ::setenv(PHONE_ROOT_ENV, saved_.c_str(), 1); }
    root_scope(const root_scope &) = delete;
    root_scope &operator=(const root_scope &) = delete;

  private:
    std::string saved_;
};

// One of three phones in the test's namespace, peer to peer on 127.0.0.1:
// its own root, SIP port, UI and gateway, whose tone is its own.
struct phone_node {
    phone_node(std::string n, int p, int hz, std::string dir)
        : name(std::move(n)), port(p), tone_hz(hz), root(std::move(dir))
    {}
    std::string name;
    int port;
    int tone_hz;
    std::string root;
    peer_process mgw;
    std::unique_ptr<ui_peer> ui;
    std::unique_ptr<vorda_process> phone;
    std::vector<std::string> seen;

    std::string state() const { return root + "/var/lib/mgw"; }
    std::string address(const std::string &user) const
    {
        return user + "@127.0.0.1:" + std::to_string(port);
    }
    std::string log() const
    {
        root_scope in(root);
        return "\n--- " + name + " ---\n" + (phone ? phone->log() : std::string());
    }

    ::testing::AssertionResult start(const std::string &vorda)
    {
        root_scope in(root);
        std::string gw = phone_path("/tmp/mg0");
        std::filesystem::create_directories(std::filesystem::path(gw).parent_path());
        std::filesystem::create_directories(state());
        std::string ports =
            std::to_string(20000 + port % 10 * 200) + "-" + std::to_string(20199 + port % 10 * 200);
        std::string why;
        if (!mgw.start({PHONE_BUILD_DIR "/bin/mgw", "--listen", gw, "--state", state(), "--tone",
                        std::to_string(tone_hz), "--rtp-ports", ports},
                       root + "/mgw.out", &why))
            return ::testing::AssertionFailure() << name << ": " << why;
        if (!wait_for_path(gw, 5000))
            return ::testing::AssertionFailure() << name << ": no gateway";
        ui = std::make_unique<ui_peer>(0);
        for (auto [k, v] : bb_keys{{"SIP_GROUP_NUM", "1"},
                                   {"SIP_LINE0_GROUP", "0"},
                                   {"SIP_LOCAL_PORT", std::to_string(port)},
                                   {"SIP_P2P_ENABLE", "1"}})
            if (setsyscfg(k.c_str(), v.c_str()) != 0)
                return ::testing::AssertionFailure() << name << ": store " << k;
        phone = std::make_unique<vorda_process>(vorda);
        if (!phone->start({"--syscfg"}, &why))
            return ::testing::AssertionFailure() << name << ": " << why;
        if (ui->read_report(10000) != std::optional<std::string>("RSIP") ||
            !phone->wait_for_log("mg_map_print", std::chrono::seconds(5)))
            return ::testing::AssertionFailure() << name << " did not come up" << log();
        return wait("SVRD2");
    }
    void stop()
    {
        if (phone) {
            root_scope in(root);
            phone->stop();
        }
        mgw.stop();
    }
    // Reads reports until one equals `report`.
    ::testing::AssertionResult wait(const std::string &report, int timeout_ms = 5000)
    {
        if (ui->wait_for(report, timeout_ms, &seen))
            return ::testing::AssertionSuccess();
        std::string history;
        for (const auto &r : seen)
            history += "\n  " + r;
        return ::testing::AssertionFailure()
               << name << ": no report \"" << report << "\"; before it:" << history;
    }
    // The share of `hz` in the best of the gateway's recordings.
    double heard_share(double hz) const
    {
        double best = 0;
        for (const auto &e : std::filesystem::directory_iterator(state()))
            if (e.path().filename().string().starts_with("rec-"))
                best = std::max(best, tone_share(heard(wav_samples(e.path())), hz));
        return best;
    }
};

// An attended transfer between three phones: A calls B, holds it, calls C
// and hangs up. B calls C with Replaces of A-C; C ends A's leg and answers
// B at once; A ends A-B on B's NOTIFY; B and C hear each other.
class AttendedTransfer : public PhoneRootTest {
  protected:
    phone_node a_{"A", 5060, 600, root_.dir() + "/a"};
    phone_node b_{"B", 5061, 1000, root_.dir() + "/b"};
    phone_node c_{"C", 5062, 1400, root_.dir() + "/c"};

    void SetUp() override
    {
        std::string vorda = vorda_process::built_program();
        if (vorda.empty())
            GTEST_SKIP() << "vorda is not built yet";
        if (::access(PHONE_BUILD_DIR "/bin/mgw", X_OK) != 0)
            GTEST_SKIP() << "mgw is not built";
        REQUIRE_OWN_NETNS();
        for (phone_node *n : {&a_, &b_, &c_})
            ASSERT_TRUE(n->start(vorda));
    }
    void TearDown() override
    {
        for (phone_node *n : {&a_, &b_, &c_})
            n->stop();
    }
    std::string logs() const { return a_.log() + b_.log() + c_.log(); }
};

TEST_F(AttendedTransfer, ThreePhonesEndWithBTalkingToC)
{
    a_.ui->send("hd");
    a_.ui->send(b_.address("1002"));
    ASSERT_TRUE(b_.wait("rg1")) << logs();
    b_.ui->send("hd");
    ASSERT_TRUE(a_.wait("CONNECTED")) << logs();
    a_.ui->send(":transfer");
    ASSERT_TRUE(a_.wait("dl")) << logs();
    a_.ui->send(c_.address("1003"));
    // 2 s later A calls C, which answers.
    ASSERT_TRUE(c_.wait("rg1", 4000)) << logs();
    c_.ui->send("hd");
    ASSERT_TRUE(a_.wait("CONNECTED")) << logs();
    a_.ui->send("hu");
    ASSERT_TRUE(a_.wait("idle")) << logs();

    {
        // C takes B's call in place of A's.
        root_scope in(c_.root);
        ASSERT_TRUE(c_.phone->wait_for_log("call exist!", 3s)) << logs();
    }
    {
        root_scope in(a_.root);
        ASSERT_TRUE(a_.phone->wait_for_log("Sending Message to 127.0.0.1:5061:\nBYE ", 3s))
            << logs();
    }
    std::string a = a_.log(), c = c_.log();
    // C ended A's leg; A ended A-B once B's NOTIFY said the target answered.
    EXPECT_NE(c.find("Sending Message to 127.0.0.1:5060:\nBYE "), std::string::npos) << logs();
    auto success = a.find("status code is 200! transfer success!");
    ASSERT_NE(success, std::string::npos) << logs();
    EXPECT_GT(a.find("Sending Message to 127.0.0.1:5061:\nBYE "), success);
    // C answered by itself: it never rang for B.
    for (const auto &r : c_.ui->drain(300))
        c_.seen.push_back(r);
    auto answered = std::find(c_.seen.begin(), c_.seen.end(), "CONNECTED");
    EXPECT_EQ(std::count(answered, c_.seen.end(), std::string("rg1")), 0) << logs();
    std::this_thread::sleep_for(2500ms);
    b_.ui->send("hu");
    ASSERT_TRUE(b_.wait("idle")) << logs();
    std::this_thread::sleep_for(300ms);
    EXPECT_GT(b_.heard_share(c_.tone_hz), 0.8) << "C's tone at B" << logs();
    EXPECT_GT(c_.heard_share(b_.tone_hz), 0.8) << "B's tone at C" << logs();
}

} // namespace
