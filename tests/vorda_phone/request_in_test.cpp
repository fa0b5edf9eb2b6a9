// Requests from the peer of an incoming call and from outside any call: the
// answers, which call of the line each ends, what reaches the line's UI and
// what a transfer session is told.
#include "tests/vorda_phone/incoming_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/request_in.h"
#include "vorda/phone/ui_report.h"
#include "vorda/runtime/options.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// The tests speak SIP as text: a helper builds the request, deliver() hands it to the phone and
// gives back its answers, and reports(i) takes what the UI of line i was sent. A test inside a
// call starts with ring() or connected(), because its later requests need the To tag that the
// phone chose.
class RequestInTest : public IncomingTest {
  protected:
    line *l1() { return lines_[0]; }
    // An incoming call with Call-ID `id`; the To tag of its 180.
    std::string ring(const std::string &id)
    {
        // The tag is read from the second answer, the 180. EXPECT_EQ does not stop the test, so
        // the size is checked before indexing, and a failed call yields an empty tag.
        auto answers = deliver(invite("1001", "", offer(), id));
        EXPECT_EQ(statuses(answers), (std::vector<int>{100, 180})) << id;
        return answers.size() > 1 ? to_tag(answers[1]) : "";
    }
    // Reading takes the reports away, so a second look does not find the same text again. It is
    // meant for steps that may send other reports beside the wanted one.
    bool reported(int i, const std::string &text)
    {
        auto got = reports(i);
        return std::find(got.begin(), got.end(), text) != got.end();
    }
    // A request in the dialog of call `id`, with header lines `extra` and a
    // body of Content-Type `type`.
    std::string in_dialog_with(const char *method, const std::string &id, const std::string &tag,
                               int cseq, const std::string &extra, const std::string &body = "",
                               const std::string &type = "text/plain")
    {
        std::string text = in_dialog(method, id, tag, cseq);
        // in_dialog() must end in exactly these 21 bytes. They are cut off so that more headers
        // can follow, and the real length is written last.
        text.resize(text.size() - std::strlen("Content-Length: 0\r\n\r\n"));
        // An empty type leaves the header out, for requests that have no body or put in a
        // Content-Type of their own. A non-empty type is written even when the body is empty,
        // unlike in outside().
        if (!type.empty())
            text += "Content-Type: " + type + "\r\n";
        return text + extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // A request from 2002 outside any dialog to `user`.
    std::string outside(const char *method, const std::string &user, const std::string &extra,
                        const std::string &body = "", const std::string &type = "text/plain")
    {
        // The number goes into the branch, the From tag and the Call-ID, so each request is a new
        // transaction outside any known dialog and not a repeat. With seq_ at 4 the next one has
        // branch z9hG4bKout5, tag f5 and Call-ID out5.
        std::string n = std::to_string(++seq_);
        std::string text = std::string(method) + " sip:" + user +
                           "@10.0.0.1 SIP/2.0\r\nVia: " + "SIP/2.0/UDP " + server_.address() +
                           ";branch=z9hG4bKout" + n + "\r\nFrom: <sip:2002@peer.example>;tag=f" +
                           n + "\r\nTo: <sip:" + user + "@10.0.0.1>\r\nCall-ID: out" + n +
                           "\r\nCSeq: 1 " + method + "\r\nMax-Forwards: 70\r\n" + extra;
        // The default type is not sent when there is no body, so such a request has no
        // Content-Type at all.
        if (!body.empty())
            text += "Content-Type: " + type + "\r\n";
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    // An answered incoming call on line 1; its To tag.
    std::string connected(const std::string &id)
    {
        // The order matters: the call must ring to have a tag, be answered by the hook event, and
        // then be confirmed by the ACK. The ACK has number 1, so requests in the call go on from
        // 2. The reports of the setup are thrown away, which lets a test compare just its own.
        std::string tag = ring(id);
        EXPECT_EQ(line_post(l1(), line_event::lue_hook_on), 0);
        deliver(in_dialog("ACK", id, tag, 1));
        reports(0);
        return tag;
    }
};

// A body record over exactly `text`'s bytes, no NUL after them.
struct exact_body {
    // Owns the storage that body.body points into. A copy of the struct would still point into the
    // original's vector, so the record is used where it was made. For an empty text the pointer
    // may be null, with length 0.
    std::vector<char> bytes;
    osip_body_t body{};
    explicit exact_body(const std::string &text) : bytes(text.begin(), text.end())
    {
        body.body = bytes.data();
        body.length = bytes.size();
    }
};

// One CANCEL gives two answers: the 200 to the CANCEL itself and the 487 that ends the INVITE.
TEST_F(RequestInTest, CancelOfTheRingingCall)
{
    std::string tag = ring("c1");
    call *c = l1()->current_call;
    ASSERT_NE(c, nullptr);
    // A CANCEL repeats the INVITE's number and has no To tag, since the INVITE had none. The call
    // must therefore be found without one.
    auto answers = deliver(in_dialog("CANCEL", "c1", "", 1));
    ASSERT_EQ(statuses(answers), (std::vector<int>{200, 487}));
    EXPECT_EQ(to_tag(answers[0]), "");
    // The 487 answers the INVITE, so it must carry the same tag as the 180 before it; another tag
    // would look like a different dialog to the caller.
    EXPECT_EQ(to_tag(answers[1]), tag);
    EXPECT_EQ(l1()->current_call, nullptr);
    // Nothing is left to cancel.
    EXPECT_EQ(statuses(deliver(in_dialog("CANCEL", "c1", "", 1))), (std::vector<int>{481}));
}

TEST_F(RequestInTest, CancelOfAWaitingCallIsAMissedCall)
{
    busy(0);
    busy(1);
    std::string tag = ring("w1");
    ASSERT_EQ(l1()->pending.count, 1);
    // Drops what the arrival of the call reported, so the CDR found below comes from the CANCEL.
    reports(0);
    auto answers = deliver(in_dialog("CANCEL", "w1", "", 1));
    ASSERT_EQ(statuses(answers), (std::vector<int>{200, 487}));
    EXPECT_EQ(to_tag(answers[1]), tag);
    EXPECT_EQ(l1()->pending.count, 0);
    EXPECT_TRUE(reported(0, "CDR I 2002 \"Bob\" 0 0"));
}

TEST_F(RequestInTest, ByeOfTheCurrentCallLeavesThePendingList)
{
    std::string tag = ring("b1");
    call *c = l1()->current_call;
    ASSERT_NE(c, nullptr);
    // The call is put on the pending list by hand while it is still the current one. The BYE has
    // to take it off that list too, or the list would keep an entry for an ended call.
    klist_push_back(&l1()->pending, c);
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "b1", tag, 2))), (std::vector<int>{200}));
    EXPECT_EQ(l1()->pending.count, 0);
}

// Two held calls: the BYE of one ends that one, the other stays held.
TEST_F(RequestInTest, ByeOfAHeldCallEndsThatOne)
{
    busy(0);
    busy(1);
    gi_max_pending_call = 5;
    std::string tag1 = ring("h1");
    std::string tag2 = ring("h2"); // on line 2, which had fewer
    std::string tag3 = ring("h3");
    ASSERT_EQ(l1()->pending.count, 2);
    // The last entry is h3, the newer call on this line. The BYE is for h1, the first entry, so
    // ending whichever call comes last would be noticed.
    call *kept = klist_last(&l1()->pending);
    // The state is set by hand, because a BYE for a listed call is handled differently while the
    // line is HOLDING.
    l1()->state = static_cast<int32_t>(line_state::LS_HOLDING);
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "h1", tag1, 2))), (std::vector<int>{200}));
    ASSERT_EQ(l1()->pending.count, 1);
    EXPECT_EQ(klist_first(&l1()->pending), kept);
    // The other call must be untouched: no BYE noted on it and its session number still valid,
    // although the line itself moves to LS_CALL_END.
    EXPECT_EQ(kept->bye_received, 0);
    EXPECT_GE(kept->session, 0);
    EXPECT_EQ(l1()->state, static_cast<int32_t>(line_state::LS_CALL_END));

    // Outside HOLDING a waiting call goes at once.
    line *l2 = lines_[1];
    ASSERT_EQ(l2->pending.count, 1);
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "h2", tag2, 2))), (std::vector<int>{200}));
    EXPECT_EQ(l2->pending.count, 0);
    (void)tag3;
}

TEST_F(RequestInTest, ByeOutsideAnyCall)
{
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "none", "t", 2))), (std::vector<int>{481}));
    // The same kind of BYE without a call is answered 200 instead of 481 once this flag is set.
    gi_pmode = 1;
    EXPECT_EQ(statuses(deliver(in_dialog("BYE", "none", "t", 3))), (std::vector<int>{200}));
}

TEST_F(RequestInTest, InfoBodiesReportTheirFirstValueLine)
{
    struct row {
        const char *body;
        std::vector<std::string> expect;
    };
    // Names match in any case and may have blanks around the '='. The first usable value ends the
    // reading, so a body gives at most one report. In "1 2,3" the blank and the comma each become
    // '?', which gives "DTMF 1?2?3".
    const row rows[] = {
        {"Signal=5\r\nDuration=160\r\n", {"DTMF 5"}},
        {"Duration=160\r\nSignal=5", {}}, // no CR after the last line
        {"Signal=5", {"DTMF 5"}},         // the only line needs none
        {"signal = 7\rDuration=160", {"DTMF 7"}},
        {"Signal=\r\n  Signal= 9\r\n", {"DTMF 9"}}, // an empty value reads on
        {"Signal 3\r\nSignal=4\r\n", {"DTMF 4"}},   // no '='
        {"Signal=1 2,3\r\n", {"DTMF 1?2?3"}},
        {"calling-number: 2003\r\n", {"SCRI 2003 pending"}},
        {"Calling-Number:\r\nstop CallWaitingTone\r\n", {"SCRI"}},
        {"stop callwaitingtone", {"SCRI"}},
        {"Duration=160\r\nFoo=1\r\n", {}},
    };
    std::string tag = ring("i1");
    // The ringing has sent reports of its own; they are taken out here so that the first row can
    // be compared exactly.
    reports(0);
    // All rows run in one dialog, so the number rises with each request, starting after the
    // INVITE's 1.
    int cseq = 2;
    for (const row &r : rows) {
        auto answers = deliver(
            in_dialog_with("INFO", "i1", tag, cseq++, "", r.body, "application/dtmf-relay"));
        EXPECT_EQ(statuses(answers), (std::vector<int>{200})) << r.body;
        if (!answers.empty()) {
            EXPECT_EQ(to_tag(answers[0]), tag) << r.body;
        }
        // The whole list is compared, so an extra report fails the row as well. Reading it also
        // leaves nothing over for the next row.
        EXPECT_EQ(reports(0), r.expect) << r.body;
    }
}

TEST_F(RequestInTest, InfoBodyIsReadWithinItsLength)
{
    // The value stops where the body does, not at the buffer's NUL.
    std::string bytes = "Signal=56789";
    exact_body b(bytes);
    // The length is now 8 of the 12 bytes, with 6789 still behind the end. A reader that ignored
    // the length would report "DTMF 56789".
    b.body.length = std::strlen("Signal=5");
    EXPECT_EQ(parse_sip_body(&b.body, l1()), 0);
    EXPECT_EQ(reports(0), (std::vector<std::string>{"DTMF 5"}));
    // Only the name is left, without '=' or a value, so the read fails with -1, as it does for
    // length 0 and for a null body.
    b.body.length = std::strlen("Signal");
    EXPECT_EQ(parse_sip_body(&b.body, l1()), -1);
    b.body.length = 0;
    EXPECT_EQ(parse_sip_body(&b.body, l1()), -1);
    EXPECT_EQ(parse_sip_body(nullptr, l1()), -1);
    EXPECT_TRUE(reports(0).empty());

    // A 60 KB value: one report, cut to what palto keeps.
    exact_body big("Signal=" + std::string(60000, '7'));
    EXPECT_EQ(parse_sip_body(&big.body, l1()), 0);
    auto got = reports(0);
    // The size must be certain before got[0] is read, so this check stops the test.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), std::size_t{UI_REPORT_LINE_MAX});
    // Searching backwards from position 0 can match at the start only, which makes this a prefix
    // test.
    EXPECT_EQ(got[0].rfind("DTMF 777", 0), 0u);
}

TEST_F(RequestInTest, TelephoneEventInfoWithoutBodyCountsTheDigits)
{
    std::string tag = ring("t1");
    reports(0);
    // The starting digit depends on the INFOs that ran earlier in the program, so it is learned
    // from the first report; -1 means not yet known.
    int first = -1;
    // Eleven requests pass the step from 9 to 0 wherever the count starts and come back to the
    // first digit. If it starts at 7, the fourth report is (7 + 3) % 10 = 0 and the eleventh is 7
    // again.
    for (int i = 0; i < 11; ++i) {
        std::string text = in_dialog_with("INFO", "t1", tag, i + 2, "", "", "");
        // The header has to stand before Content-Length, because the empty line that ends the
        // headers follows right after that one.
        text.insert(text.find("Content-Length"), "Content-Type: audio/telephone-event\r\n");
        EXPECT_EQ(statuses(deliver(text)), (std::vector<int>{200}));
        auto got = reports(0);
        ASSERT_EQ(got.size(), 1u) << i;
        ASSERT_EQ(got[0].rfind("DTMF ", 0), 0u) << got[0];
        int digit = std::atoi(got[0].c_str() + 5);
        if (first < 0)
            first = digit;
        // One count for the whole program: it goes on from the last INFO.
        EXPECT_EQ(digit, (first + i) % 10) << i;
    }
    // Another type without a body reports nothing.
    EXPECT_EQ(statuses(deliver(in_dialog_with("INFO", "t1", tag, 20, "", "", "text/plain"))),
              (std::vector<int>{200}));
    EXPECT_TRUE(reports(0).empty());
}

TEST_F(RequestInTest, InfoOutsideAnyCallIs481)
{
    // The body has a Signal value, yet without a call there is no line to report it to.
    EXPECT_EQ(statuses(deliver(in_dialog_with("INFO", "none", "t", 2, "", "Signal=1\r\n"))),
              (std::vector<int>{481}));
    EXPECT_TRUE(reports(0).empty());
}

TEST_F(RequestInTest, EventTypeIsComparedUpToItsParameters)
{
    struct row {
        const char *header;
        // 1 stands for refer, 2 for message-summary, and -1 for any other event or a missing
        // header.
        int kind;
    };
    // The whole name counts, in any case: "referral" is longer than refer and "refe" shorter, and
    // both give -1. A blank before the ';' does not belong to the name.
    const row rows[] = {
        {"Event: refer\r\n", 1},
        {"Event: refer;id=2\r\n", 1},
        {"Event: Refer ;id=2\r\n", 1},
        {"Event: message-summary\r\n", 2},
        {"Event: MESSAGE-SUMMARY;x=1\r\n", 2},
        {"Event: referral\r\n", -1},
        {"Event: refe\r\n", -1},
        {"Event: presence\r\n", -1},
        {"", -1},
    };
    for (const row &r : rows) {
        // The message is parsed but not delivered, so the header reader is tested alone and the
        // test has to free the message.
        osip_message_t *m = parse(outside("NOTIFY", "1001", r.header));
        EXPECT_EQ(get_header_byname(m, "event"), r.kind) << r.header;
        osip_message_free(m);
    }
}

TEST_F(RequestInTest, MessageSummaryBodies)
{
    struct row {
        std::string body;
        // 1 for yes and 0 for no; -1, here and in count, means that the body did not give the
        // value.
        int waiting;
        int count;
    };
    // A line counts only with its LF, and reading stops at the first count, so "yes" after "0/0"
    // is not seen. The count needs digits right up to a '/' and at most nine of them: 123456789 is
    // taken, while the ten digits of 1234567890 give -1, which keeps the number within an int.
    const row rows[] = {
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8 (0/0)\r\n", 1, 2},
        {"  \r\nmessages-waiting:no\n", 0, -1},
        {"Messages-Waiting: yes", -1, -1}, // the last line has no LF
        {"Messages-Waiting\nVoicemail: 3/1\n", -1, 3},
        {"Voice-Message: 0/0\nMessages-Waiting: yes\n", -1, 0}, // the count ends it
        {"Voice-Message: 123456789/0\n", -1, 123456789},
        {"Voice-Message: 1234567890/0\n", -1, -1},
        {"Voice-Message: 99999999999999999999/0\n", -1, -1},
        {"Voice-Message: 2x/8\n", -1, -1},
        {"Voice-Message: 2\n", -1, -1},
        {"Voice-Message 2/8\n", -1, -1},
    };
    for (const row &r : rows) {
        exact_body b(r.body);
        // No row expects 7, so a value that was left unwritten shows up. Both must be set to -1
        // when nothing is found, and the call still returns 0.
        int waiting = 7;
        int count = 7;
        EXPECT_EQ(message_summary_read(&b.body, &waiting, &count), 0) << r.body;
        EXPECT_EQ(waiting, r.waiting) << r.body;
        EXPECT_EQ(count, r.count) << r.body;
    }
    int waiting = 0;
    int count = 0;
    EXPECT_EQ(message_summary_read(nullptr, &waiting, &count), -1);

    // 10 000 lines: read to the end within the body, nothing found.
    std::string many;
    for (int i = 0; i < 10000; ++i)
        many += "X-Line: " + std::to_string(i) + "\n";
    // The last line has no LF and is not read, so waiting has to go from 0 to -1 after all 10 000
    // lines.
    exact_body b(many + "Messages-Waiting: yes");
    EXPECT_EQ(message_summary_read(&b.body, &waiting, &count), 0);
    EXPECT_EQ(waiting, -1);
}

TEST_F(RequestInTest, MessageSummaryNotifyReportsTheWaitingState)
{
    struct row {
        const char *body;
        int mwi_flag;
        int mul_svr;
        std::vector<std::string> expect;
    };
    // With the flag on, "yes" with 2/8 gives MWI2, "yes" alone MWI1 and "no" plain MWI. With it
    // off, a count of 2 is kept back, but a count of 0 still sends MWI. In the mode of the last
    // two rows "LINE0 " goes in front.
    const row rows[] = {
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 1, 0, {"MWI2"}},
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 0, 0, {}},
        {"Messages-Waiting: no\r\n", 1, 0, {"MWI"}},
        {"Messages-Waiting: yes\r\n", 1, 0, {"MWI1"}},
        {"Messages-Waiting: yes\r\nVoice-Message: 0/3\r\n", 0, 0, {"MWI"}},
        {"Nothing: here\r\n", 1, 0, {}},
        {"Messages-Waiting: yes\r\nVoice-Message: 2/8\r\n", 1, 1, {"LINE0 MWI2"}},
        {"Messages-Waiting: no\r\n", 1, 1, {"LINE0 MWI"}},
    };
    for (const row &r : rows) {
        p_.mwi = r.mwi_flag;
        gi_mul_svr = r.mul_svr;
        auto answers = deliver(outside("NOTIFY", "1001", "Event: message-summary\r\n", r.body,
                                       "application/simple-message-summary"));
        ASSERT_EQ(statuses(answers), (std::vector<int>{200})) << r.body;
        EXPECT_NE(answers[0].find(" GMT\r\n"), std::string::npos) << answers[0];
        EXPECT_NE(answers[0].find("\r\nDate: "), std::string::npos) << answers[0];
        EXPECT_EQ(reports(0), r.expect) << r.body;
        EXPECT_TRUE(reports(1).empty()) << "only the group's first line";
    }
    // The mode is a global that outlives this test, so it is put back for the ones that follow.
    gi_mul_svr = 0;
}

TEST_F(RequestInTest, NotifyOfAnotherEventGetsNoAnswer)
{
    // An empty list means no answer of any kind, not even an error status. A missing Event header
    // is treated like an unknown event.
    EXPECT_TRUE(deliver(outside("NOTIFY", "1001", "Event: presence\r\n")).empty());
    EXPECT_TRUE(deliver(outside("NOTIFY", "1001", "")).empty());
    // A transfer NOTIFY with no session of the phone's: answered, nothing more.
    EXPECT_EQ(statuses(deliver(outside("NOTIFY", "1001", "Event: refer\r\n", "SIP/2.0 200 OK\r\n",
                                       "message/sipfrag"))),
              (std::vector<int>{200}));
    EXPECT_TRUE(reports(0).empty());
}

TEST_F(RequestInTest, SipfragStatus)
{
    struct row {
        std::string body;
        int status;
    };
    // The first line must be a status line with exactly three digits from 100 up, so "2000" and
    // "099" give -1. The last row starts with a good 200 but is over 64 KB long, and such a body
    // is refused whole.
    const row rows[] = {
        {"SIP/2.0 200 OK\r\n", 200},
        {"SIP/2.0 200 OK\n", 200}, // one status line ended by a lone LF
        {"SIP/2.0 100 Trying\r\n", 100},
        {"SIP/2.0 503 Service Unavailable\r\n", 503},
        {"SIP/2.0 603 Declined\r\nX-A: 1\r\n\r\n", 603},
        {"SIP/2.0 2000 OK\r\n", -1},
        {"SIP/2.0 099 Low\r\n", -1},
        {"INVITE sip:a@b SIP/2.0\r\n", -1},
        {"garbage", -1},
        {"", -1},
        {"SIP/2.0 200 OK\r\nX-Pad: " + std::string(64 * 1024, 'a') + "\r\n", -1},
    };
    for (const row &r : rows) {
        exact_body b(r.body);
        EXPECT_EQ(sipfrag_status(&b.body), r.status) << r.body.substr(0, 40);
    }
    EXPECT_EQ(sipfrag_status(nullptr), -1);
}

// The phone sent a REFER on the answered call of line 1: the NOTIFYs on that
// call tell its session how the transfer goes.
class TransferNotifyTest : public RequestInTest {
  protected:
    std::string tag_;
    call *first_ = nullptr;
    // Put on the line's session list in SetUp. The tests still read it after the transfer has
    // finished, so the session must not be freed while a NOTIFY is handled.
    ct_session *s_ = nullptr;

    void SetUp() override
    {
        RequestInTest::SetUp();
        tag_ = connected("x1");
        first_ = l1()->current_call;
        ASSERT_NE(first_, nullptr);
        // No REFER is sent here: the session is built by hand in the state in which it waits for
        // NOTIFYs. The call has to be answered first, because the session takes over that very
        // call.
        s_ = ct_session_create(l1());
        s_->role = CT_ROLE_TRANSFEROR;
        s_->first_call = first_;
        s_->state = static_cast<int32_t>(ct_state::ct_waiting_notify);
        klist_push_back(&l1()->ct_sessions, s_);
        // The call now hangs on the session alone. This makes it visible later whether a failed
        // transfer gave it back to the line.
        l1()->current_call = nullptr;
    }
    void TearDown() override
    {
        // The line owns the call again, or it is gone.
        if (s_->first_call && l1()->current_call != s_->first_call)
            l1()->current_call = s_->first_call;
        // Cleared before the base class cleans up, so that the call is held by the line alone and
        // not by the session too.
        s_->first_call = nullptr;
        RequestInTest::TearDown();
    }
    std::vector<std::string> notify(const std::string &frag, int cseq)
    {
        return deliver(in_dialog_with("NOTIFY", "x1", tag_, cseq, "Event: refer;id=2\r\n", frag,
                                      "message/sipfrag"));
    }
    int32_t state() const { return s_->state; }
};

TEST_F(TransferNotifyTest, ProgressAndBadFragmentsChangeNothing)
{
    const int32_t waiting = static_cast<int32_t>(ct_state::ct_waiting_notify);
    int cseq = 2;
    // A 202 is final and a success, yet it leaves the session waiting just as 100 and 180 do. The
    // last two fragments have no readable status.
    for (std::string frag : {"SIP/2.0 100 Trying\n", "SIP/2.0 180 Ringing\r\n",
                             "SIP/2.0 202 Accepted\r\n", "SIP/2.0 2000 OK\r\n", "nonsense"}) {
        auto answers = notify(frag, cseq++);
        EXPECT_EQ(statuses(answers), (std::vector<int>{200})) << frag;
        EXPECT_EQ(state(), waiting) << frag;
        EXPECT_EQ(s_->first_call, first_) << frag;
    }
    // Without a body nothing is read either.
    EXPECT_EQ(
        statuses(deliver(in_dialog_with("NOTIFY", "x1", tag_, cseq++, "Event: refer\r\n", "", ""))),
        (std::vector<int>{200}));
    EXPECT_EQ(state(), waiting);
}

TEST_F(TransferNotifyTest, SuccessEndsTheFirstCall)
{
    auto answers = notify("SIP/2.0 200 OK\n", 2);
    ASSERT_FALSE(answers.empty());
    // The BYE may already be in this list behind the answer, and it has no status, so just the
    // first message is checked.
    EXPECT_EQ(status_of(answers[0]), 200);
    EXPECT_EQ(state(), static_cast<int32_t>(ct_state::ct_finished));
    // The call's BYE went to the far end.
    osip_nict_execute(p_.osip);
    run_pass();
    // Waits up to 200 ms for the first message and 20 ms for each further one. They join the
    // answers from above, since the BYE may have come with either.
    for (std::string m = server_.receive(200); m != "<none>"; m = server_.receive(20))
        answers.push_back(m);
    bool bye = std::any_of(answers.begin(), answers.end(),
                           [](const std::string &m) { return m.rfind("BYE sip:2002@", 0) == 0; });
    EXPECT_TRUE(bye) << answers.size();
}

TEST_F(TransferNotifyTest, AnyFinalFailureHandsTheCallBack)
{
    // 503 and 603 fail the transfer as a 4xx does.
    for (const char *frag : {"SIP/2.0 503 Service Unavailable\r\n", "SIP/2.0 603 Decline\r\n",
                             "SIP/2.0 486 Busy Here\r\n", "SIP/2.0 302 Moved\r\n"}) {
        SCOPED_TRACE(frag);
        // Each round ends with the session finished and the call back on the line, so all three
        // values are set again before the next fragment. Without this the later rows would pass on
        // the result of the first.
        s_->state = static_cast<int32_t>(ct_state::ct_waiting_notify);
        s_->first_call = first_;
        l1()->current_call = nullptr;
        EXPECT_EQ(statuses(notify(frag, 2 + seq_)), (std::vector<int>{200}));
        EXPECT_EQ(state(), static_cast<int32_t>(ct_state::ct_finished));
        EXPECT_EQ(l1()->current_call, first_);
    }
}

TEST_F(RequestInTest, OptionsForAKnownAndAnUnknownUser)
{
    auto answers = deliver(outside("OPTIONS", "1001", "Accept: application/sdp\r\n"));
    ASSERT_EQ(statuses(answers), (std::vector<int>{200}));
    // The request came without a To tag, so the phone has to add one to its final answer; the same
    // holds for the 404 below.
    EXPECT_FALSE(to_tag(answers[0]).empty());
    EXPECT_NE(answers[0].find("\r\nAllow: INVITE, ACK, BYE, CANCEL, OPTIONS, NOTIFY, REFER, "
                              "REGISTER, MESSAGE, INFO, SUBSCRIBE\r\n"),
              std::string::npos)
        << answers[0];
    EXPECT_NE(answers[0].find("\r\nContact: <sip:1001@10.0.0.1>"), std::string::npos) << answers[0];
    EXPECT_NE(answers[0].find("\r\nContent-Length: 0\r\n"), std::string::npos) << answers[0];

    answers = deliver(outside("OPTIONS", "7777", ""));
    ASSERT_EQ(statuses(answers), (std::vector<int>{404}));
    EXPECT_FALSE(to_tag(answers[0]).empty());
}

TEST_F(RequestInTest, MessageReachesTheLineWithItsSenderAndId)
{
    auto answers = deliver(outside("MESSAGE", "1001", "Message-ID: 100\r\n", "hello there"));
    ASSERT_EQ(statuses(answers), (std::vector<int>{200}));
    EXPECT_FALSE(to_tag(answers[0]).empty());
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG 2002 100 hello there"}));
    // The text goes to one line of the account, not to both.
    EXPECT_TRUE(reports(1).empty());

    // No Message-ID: "0"; line ends in the body become palto's CR.
    deliver(outside("MESSAGE", "1001", "", "a\r\nb\nc"));
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG 2002 0 a\rb\rc"}));

    // An id with blanks and commas cannot split the report's fields.
    deliver(outside("MESSAGE", "1001", "Message-ID: 1 2,3\r\n", "x"));
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG 2002 1?2?3 x"}));

    // No body, or no such user: 400.
    EXPECT_EQ(statuses(deliver(outside("MESSAGE", "1001", ""))), (std::vector<int>{400}));
    EXPECT_EQ(statuses(deliver(outside("MESSAGE", "7777", "", "x"))), (std::vector<int>{400}));
    EXPECT_TRUE(reports(0).empty());
}

TEST_F(RequestInTest, MessageBodyEndsAtItsLengthOrANul)
{
    osip_message_t *m = parse(outside("MESSAGE", "1001", "Message-ID: 9\r\n", "placeholder"));
    osip_body_t *body = nullptr;
    ASSERT_EQ(osip_message_get_body(m, 0, &body), 0);
    const char with_nul[] = {'h', 'i', '\0', 's', 'e', 'c', 'r', 'e', 't'};
    // The bytes are written over the parsed body in place: nine of them fit into the eleven of
    // "placeholder". The length then says 9 while the NUL stands at index 2, so the text must end
    // at "hi".
    std::memcpy(body->body, with_nul, sizeof with_nul);
    body->length = sizeof with_nul;
    // message_process() is called directly and needs a transaction to answer on. Both calls share
    // this one and the same message, and the test frees the two at the end.
    osip_transaction_t *tr = server_transaction(NIST, "MESSAGE", true);
    EXPECT_EQ(message_process(&a_, m, tr), 0);
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG 2002 9 hi"}));
    // Within the length: "placeholder" is cut to its first 4 bytes.
    std::memcpy(body->body, "abcdefghijk", 11);
    body->length = 4;
    EXPECT_EQ(message_process(&a_, m, tr), 0);
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG 2002 9 abcd"}));
    osip_message_free(m);
    osip_transaction_free(tr);

    // 60 KB: one report, cut to what palto keeps.
    deliver(outside("MESSAGE", "1001", "", std::string(60000, 'm')));
    auto got = reports(0);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_LE(got[0].size(), std::size_t{UI_REPORT_LINE_MAX});
}

TEST_F(RequestInTest, MessageOfMultiAccountModesNamesTheAccount)
{
    // A second contact on the same account, with i_id 1. In the mode set below its messages are
    // expected as "MSG#2", so the UI can tell which number was written to.
    contact *second = contact_create(account_);
    second->i_id = 1;
    second->s_dial_digits = "1002";
    klist_push_back(&account_->contacts, second);
    gi_mul_num = 1;
    deliver(outside("MESSAGE", "1002", "Message-ID: 5\r\n", "x"));
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG#2 2002 5 x"}));
    osip_message_t *m = parse(outside("MESSAGE", "1002", ""));
    EXPECT_EQ(get_contact_from_received_msg(m, account_), second);
    osip_message_free(m);
    // The two modes are tried one at a time, so the first is switched off before the other is
    // switched on.
    gi_mul_num = 0;
    gi_mul_svr = 1;
    account_->i_id = 3;
    deliver(outside("MESSAGE", "1001", "Message-ID: 6\r\n", "y"));
    EXPECT_EQ(reports(0), (std::vector<std::string>{"MSG#2 2002 6 y"}));
    gi_mul_svr = 0;
}

TEST_F(RequestInTest, ReferOnlyForTheCurrentCallWithATarget)
{
    account_->s_home_domain = "home.example";
    std::string tag = connected("r1");
    // No Refer-To: 400.
    EXPECT_EQ(statuses(deliver(in_dialog_with("REFER", "r1", tag, 2, "", "", ""))),
              (std::vector<int>{400}));
    // Outside any call: 400.
    EXPECT_EQ(statuses(deliver(in_dialog_with("REFER", "none", "t", 2,
                                              "Refer-To: <sip:3003@192.0.2.9>\r\n", "", ""))),
              (std::vector<int>{400}));
    // A call of the line that is not its current one: 400.
    call *c = l1()->current_call;
    // The dialog still exists, but the call is no longer the one in use on the line. It is put
    // back below, as the last REFER needs it there.
    l1()->current_call = nullptr;
    EXPECT_EQ(statuses(deliver(in_dialog_with("REFER", "r1", tag, 3,
                                              "Refer-To: <sip:3003@192.0.2.9>\r\n", "", ""))),
              (std::vector<int>{400}));
    l1()->current_call = c;
    // A refused REFER must not leave a transfer session behind; otherwise the count of 1 at the
    // end would prove nothing.
    EXPECT_EQ(l1()->ct_sessions.count, 0);

    // The current call: 202 and the INVITE to the target.
    auto out = deliver(
        in_dialog_with("REFER", "r1", tag, 4, "Refer-To: <sip:3003@192.0.2.9>\r\n", "", ""));
    // The list may also hold the request to the transfer target, so the first message alone is
    // checked for the 202.
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(status_of(out[0]), 202);
    EXPECT_EQ(to_tag(out[0]), tag);
    EXPECT_EQ(l1()->ct_sessions.count, 1);
}

TEST_F(RequestInTest, OtherMethodsGetNoAnswer)
{
    // UPDATE and PRACK are sent inside a call that is really ringing, so the silence comes from
    // the method and not from an unknown dialog.
    std::string tag = ring("u1");
    EXPECT_TRUE(deliver(in_dialog("UPDATE", "u1", tag, 2)).empty());
    EXPECT_TRUE(deliver(in_dialog("PRACK", "u1", tag, 3)).empty());
    EXPECT_TRUE(deliver(outside("PUBLISH", "1001", "")).empty());
}

} // namespace
