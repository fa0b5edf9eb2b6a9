// Requests other than INVITE from outside, seen from outside the built daemon:
// SIPp calls the phone and the test answers on the UI socket; the requests in
// that call and outside any call come from the test's own SIP socket, so that
// their bytes are exact (bare line ends, NULs, 60 KB bodies). Each row checks
// the answer and what reached the line's UI.
#include "tests/support/udp.h"
#include "tests/vorda_phone/call_bb_fixture.h"

#include <gmock/gmock.h>

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

// What a dialog's requests need of it.
struct dialog_ids {
    std::string call_id;
    std::string from_tag; // the caller's
    std::string to_tag;   // the phone's
};

class RequestIn : public CallBlackBox {
  protected:
    // Made in the case's own namespace, where the phone is.
    std::unique_ptr<udp_server> peer_;
    int seq_ = 0;

    void SetUp() override
    {
        CallBlackBox::SetUp();
        peer_ = std::make_unique<udp_server>();
    }

    // Account 1001 registered at the test's registrar; `more` keys after it.
    bool registered(const bb_keys &more = {})
    {
        if (!start_registrar())
            return false;
        bb_keys keys{{"SIP_CONTACT0_PROXY", registrar_.address()}};
        keys.insert(keys.end(), more.begin(), more.end());
        store_account(registrar_.address(), keys);
        return start_phone() && expect_reports({"SVRD0", "SVRD0"}, 10000);
    }

    // SIPp 2002 "Ann" calls 1001 and stays `hold_ms` after the answer, which
    // the test gives; the call's ids once it is answered.
    std::optional<dialog_ids> answered_call(int hold_ms)
    {
        std::vector<std::string> extra = caller_args(BB_NUMBER, hold_ms);
        for (const char *k : {"delay", "ruri", "totag", "h1", "h2"})
            extra.insert(extra.end(), {"-set", k, k == std::string("delay") ? "0" : ""});
        extra.insert(extra.end(), {"-set", "user", "2002", "-set", "name", "Ann",
                                   "127.0.0.1:" + std::to_string(BB_SIP_PORT)});
        std::string why;
        if (!far_.start(sipp_, peer_dir("far"), "bb_in_call", extra, &why)) {
            ADD_FAILURE() << why;
            return std::nullopt;
        }
        if (!expect_reports({"T_OB_DTMF 0", "ci(2002,Ann)", "rg1"}, 5000))
            return std::nullopt;
        send("hd");
        if (!expect_reports({"ss", "CONNECTED", "callstate 2002,Ann,0", "SCRI", "LED:OFF"}))
            return std::nullopt;
        for (auto end = std::chrono::steady_clock::now() + 5s;
             std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(20ms)) {
            auto ok = far_.received("SIP/2.0 200");
            if (ok.empty())
                continue;
            return dialog_ids{header(ok[0].text, "Call-ID"), tag_of(header(ok[0].text, "From")),
                              tag_of(header(ok[0].text, "To"))};
        }
        ADD_FAILURE() << "no 200 at the caller" << peers_log();
        return std::nullopt;
    }

    // A request from the test's socket: in dialog `d` when given, else to
    // `user` outside any; `extra` holds whole header lines.
    std::string request(const std::string &method, const std::optional<dialog_ids> &d,
                        const std::string &extra, const std::string &body = "",
                        const std::string &user = BB_NUMBER)
    {
        std::string n = std::to_string(++seq_);
        std::string call_id = d ? d->call_id : "req" + n + "@test";
        std::string from_tag = d ? d->from_tag : "t" + n;
        std::string to = "<sip:" + user + "@127.0.0.1>" + (d ? ";tag=" + d->to_tag : "");
        return method + " sip:" + user + "@127.0.0.1:5060 SIP/2.0\r\nVia: SIP/2.0/UDP " +
               peer_->address() + ";branch=z9hG4bKreq" + n +
               "\r\nFrom: \"Ann\" <sip:2002@127.0.0.1>;tag=" + from_tag + "\r\nTo: " + to +
               "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(100 + seq_) + " " +
               method + "\r\nMax-Forwards: 70\r\n" + extra +
               "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // Sends `text` to the phone; every answer within `ms`.
    std::vector<std::string> exchange(const std::string &text, int ms = 600)
    {
        peer_->send_to(BB_SIP_PORT, text);
        std::vector<std::string> out;
        for (std::string m = peer_->receive(ms); m != "<none>"; m = peer_->receive(50))
            out.push_back(m);
        return out;
    }
    static std::vector<int> codes(const std::vector<std::string> &answers)
    {
        std::vector<int> out;
        for (const auto &m : answers)
            out.push_back(m.starts_with("SIP/2.0 ") ? std::stoi(m.substr(8, 3)) : -1);
        return out;
    }
    // Every report within `ms`.
    std::vector<std::string> reports(int ms = 150)
    {
        auto got = ui_->drain(ms);
        seen_.insert(seen_.end(), got.begin(), got.end());
        return got;
    }
    // No control byte, and no longer than palto keeps a line.
    static bool safe(const std::string &report)
    {
        return report.size() <= 253 && std::none_of(report.begin(), report.end(), [](char ch) {
                   return static_cast<unsigned char>(ch) < 0x20 && ch != '\r';
               });
    }
};

const std::string DTMF_RELAY = "Content-Type: application/dtmf-relay\r\n";

TEST_F(RequestIn, InfoInTheCallReportsDigitsAndCallerTexts)
{
    ASSERT_TRUE(registered());
    auto d = answered_call(8000);
    ASSERT_TRUE(d);
    struct row {
        std::string extra;
        std::string body;
        std::vector<std::string> expect;
    };
    const std::vector<row> rows = {
        {DTMF_RELAY, "Signal=5\r\nDuration=160\r\n", {"DTMF 5"}},
        {DTMF_RELAY, "Duration=160\r\nSignal=5", {}},
        {DTMF_RELAY, "calling-number: 3003\r\n", {"SCRI 3003 pending"}},
        {DTMF_RELAY, "stop CallWaitingTone\r\n", {"SCRI"}},
    };
    for (const auto &r : rows) {
        EXPECT_THAT(codes(exchange(request("INFO", d, r.extra, r.body))), ElementsAre(200))
            << r.body;
        EXPECT_EQ(reports(), r.expect) << r.body << history();
    }
    // Telephone events without a body: the phone's own count, from 0.
    std::vector<std::string> counted;
    for (int i = 0; i < 11; ++i) {
        EXPECT_THAT(
            codes(exchange(request("INFO", d, "Content-Type: audio/telephone-event\r\n"), 400)),
            ElementsAre(200));
        for (const auto &r : reports(100))
            counted.push_back(r);
    }
    EXPECT_THAT(counted, ElementsAre("DTMF 0", "DTMF 1", "DTMF 2", "DTMF 3", "DTMF 4", "DTMF 5",
                                     "DTMF 6", "DTMF 7", "DTMF 8", "DTMF 9", "DTMF 0"));
    // One 60 KB line: one report, safe and cut.
    EXPECT_THAT(codes(exchange(
                    request("INFO", d, DTMF_RELAY, "Signal=" + std::string(60000, '\x01')), 1000)),
                ElementsAre(200));
    auto big = reports();
    ASSERT_EQ(big.size(), 1u) << history();
    EXPECT_TRUE(big[0].starts_with("DTMF ?")) << big[0].substr(0, 40);
    EXPECT_TRUE(safe(big[0]));

    // No such dialog: 481.
    dialog_ids other{"other@test", "x", "y"};
    EXPECT_THAT(codes(exchange(request("INFO", other, DTMF_RELAY, "Signal=1\r\n"))),
                ElementsAre(481));
    // REFER without Refer-To, or on no call of the phone: 400.
    EXPECT_THAT(codes(exchange(request("REFER", d, ""))), ElementsAre(400));
    EXPECT_THAT(codes(exchange(request("REFER", other, "Refer-To: <sip:3003@127.0.0.1>\r\n"))),
                ElementsAre(400));
    // UPDATE and PRACK get no answer.
    EXPECT_THAT(exchange(request("UPDATE", d, "")), IsEmpty());
    EXPECT_THAT(exchange(request("PRACK", d, "")), IsEmpty());
    EXPECT_THAT(reports(), IsEmpty()) << history();
    // The call went on through all of it.
    ASSERT_TRUE(
        expect_reports({"bz", "display CALL END", "re:CDR I 2002 \"Ann\" [0-9]+ [0-9]+"}, 8000))
        << peers_log();
    EXPECT_EQ(far_done(), std::optional<int>(0)) << peers_log();
}

TEST_F(RequestIn, OptionsAndMessageOutsideACall)
{
    ASSERT_TRUE(registered());
    auto ok = exchange(request("OPTIONS", std::nullopt, "Accept: application/sdp\r\n"));
    ASSERT_THAT(codes(ok), ElementsAre(200));
    EXPECT_EQ(
        header(ok[0], "Allow"),
        "INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, REGISTER, MESSAGE, INFO, SUBSCRIBE");
    EXPECT_THAT(header(ok[0], "Contact"), HasSubstr("sip:1001@"));
    EXPECT_FALSE(tag_of(header(ok[0], "To")).empty());
    EXPECT_THAT(codes(exchange(request("OPTIONS", std::nullopt, "", "", "7777"))),
                ElementsAre(404));

    auto msg = exchange(request("MESSAGE", std::nullopt,
                                "Message-ID: 100\r\nContent-Type: text/plain\r\n", "see you"));
    ASSERT_THAT(codes(msg), ElementsAre(200));
    EXPECT_FALSE(tag_of(header(msg[0], "To")).empty());
    EXPECT_THAT(reports(), ElementsAre("MSG 2002 100 see you")) << history();

    // Nothing after a NUL reaches the line: the text ends there, and a body
    // that its length says goes on past it is no body (400).
    std::string with_nul("hi\0secret", 9);
    std::string cut = request("MESSAGE", std::nullopt, "Message-ID: 7\r\n", with_nul);
    EXPECT_THAT(codes(exchange(cut)), ElementsAre(400));
    EXPECT_THAT(reports(), IsEmpty()) << history();
    cut = request("MESSAGE", std::nullopt, "Message-ID: 7\r\n", with_nul);
    cut.replace(cut.find("Content-Length: 9"), 17, "Content-Length: 2");
    EXPECT_THAT(codes(exchange(cut)), ElementsAre(200));
    EXPECT_THAT(reports(), ElementsAre("MSG 2002 7 hi")) << history();
    // 60 KB give one report cut to size; an id with a bare CR cannot break
    // the report's fields.
    EXPECT_THAT(
        codes(exchange(
            request("MESSAGE", std::nullopt, "Message-ID: 8\r\n", std::string(60000, 'm')), 1000)),
        ElementsAre(200));
    auto big = reports();
    ASSERT_EQ(big.size(), 1u) << history();
    EXPECT_TRUE(big[0].starts_with("MSG 2002 8 mmm"));
    EXPECT_TRUE(safe(big[0]));
    exchange(request("MESSAGE", std::nullopt, "Message-ID: 9\r12\r\n", "x"));
    for (const auto &r : reports())
        EXPECT_TRUE(safe(r) && r.starts_with("MSG 2002 ")) << r;

    // To no account of the phone, or without a body: 400.
    EXPECT_THAT(codes(exchange(request("MESSAGE", std::nullopt, "", "x", "7777"))),
                ElementsAre(400));
    EXPECT_THAT(codes(exchange(request("MESSAGE", std::nullopt, ""))), ElementsAre(400));
    EXPECT_THAT(exchange(request("PUBLISH", std::nullopt, "")), IsEmpty());
    EXPECT_THAT(reports(), IsEmpty()) << history();
}

const std::string SUMMARY = "Event: message-summary\r\n"
                            "Content-Type: application/simple-message-summary\r\n";

TEST_F(RequestIn, MessageSummaryWithTheFlagOn)
{
    ASSERT_TRUE(registered({{"SIP_MWI", "1"}}));
    struct row {
        std::string body;
        std::vector<std::string> expect;
    };
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += "X:" + std::to_string(i % 10) + "\n";
    const std::vector<row> rows = {
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/0)\r\n", {"MWI2"}},
        {"Messages-Waiting: no\r\n", {"MWI"}},
        {"Messages-Waiting: yes", {}}, // without its LF
        {many + "Messages-Waiting: yes\n", {"MWI1"}},
        {"Voice-Message: 1234567890/0\n", {}},
    };
    for (const auto &r : rows) {
        auto answers = exchange(request("NOTIFY", std::nullopt, SUMMARY, r.body), 1000);
        ASSERT_THAT(codes(answers), ElementsAre(200)) << r.body.substr(0, 40);
        EXPECT_THAT(header(answers[0], "Date"), HasSubstr(" GMT"));
        EXPECT_EQ(reports(), r.expect) << r.body.substr(0, 40) << history();
    }
    // Another event gets no answer.
    EXPECT_THAT(exchange(request("NOTIFY", std::nullopt, "Event: presence\r\n")), IsEmpty());
}

TEST_F(RequestIn, MessageSummaryCountWithTheFlagOff)
{
    ASSERT_TRUE(registered({{"SIP_MWI", "0"}}));
    EXPECT_THAT(codes(exchange(request("NOTIFY", std::nullopt, SUMMARY,
                                       "Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n"))),
                ElementsAre(200));
    EXPECT_THAT(reports(), IsEmpty()) << history();
}

TEST_F(RequestIn, TransferNotifyBodiesWithoutASessionChangeNothing)
{
    ASSERT_TRUE(registered());
    auto d = answered_call(3000);
    ASSERT_TRUE(d);
    for (std::string frag : {std::string(), std::string("SIP/2.0 2000 OK\r\n"),
                             "SIP/2.0 200 OK\r\nX: " + std::string(64000, 'a') + "\r\n"}) {
        auto answers = exchange(
            request("NOTIFY", d, "Event: refer;id=2\r\nContent-Type: message/sipfrag\r\n", frag),
            1000);
        EXPECT_THAT(codes(answers), ElementsAre(200)) << frag.size();
        EXPECT_THAT(reports(), IsEmpty()) << history();
    }
    ASSERT_TRUE(
        expect_reports({"bz", "display CALL END", "re:CDR I 2002 \"Ann\" [0-9]+ [0-9]+"}, 8000))
        << peers_log();
}

} // namespace
