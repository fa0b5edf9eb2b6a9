// INVITEs inside a call's dialog, and INVITEs that name a call to replace:
// the answers they get, the line's state and calls after them.
#include "tests/vorda_phone/incoming_fixture.h"
#include "vorda/phone/group.h"
#include "vorda/phone/invite_in.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/replaces.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using enum line_state;

// Feeds INVITE texts straight to the phone and checks three things: the answers, the state of the
// line, and the call held there. ring() sets up a first dialog and finds its call object;
// reinvite() then builds a request inside that dialog from the stored Call-ID and tag. deliver()
// is enough where only answers matter, while exchange() is for tests that also look for requests
// the phone starts, such as a BYE. Tests write line and dialog states directly, so the order
// matters: ring first, force the state, then send.
class ReinviteTest : public IncomingTest {
  protected:
    // Ties what the peer knows of a dialog to the phone's own object. The pointer is borrowed from
    // a line and stays null when ring() finds no call with this Call-ID, so tests check it before
    // use.
    struct dialog {
        std::string call_id;
        std::string our_tag; // the phone's
        call *c = nullptr;
    };

    line *l1() { return lines_[0]; }

    // A call from 2002 with Call-ID `id` rings on the first idle line (or
    // waits); it is taken as answered when `answered`.
    dialog ring(const std::string &id, bool answered = true)
    {
        auto answers = deliver(invite("1001", "", offer(), id));
        EXPECT_EQ(statuses(answers), (std::vector<int>{100, 180})) << id;
        // The tag comes from the last answer, the 180, because a re-INVITE has to carry it in To.
        // It stays empty if nothing was answered.
        dialog d{id, answers.empty() ? "" : to_tag(answers.back()), nullptr};
        for (line *l : lines_) {
            if (l->current_call && l->current_call->dialog &&
                id == l->current_call->dialog->call_id)
                d.c = l->current_call;
            // With both lines busy the new call is no line's current call but sits in a pending
            // list, so those are searched as well.
            for (klist_item *i = l->pending.head; i; i = i->next)
                if (id == klist_element<call>(i)->dialog->call_id)
                    d.c = klist_element<call>(i);
        }
        // No 200 is sent here: the dialog and the line are set by hand to what they would be after
        // an answer. The line is reached as the call's parent, so this does not depend on which
        // line took the call.
        if (d.c && answered) {
            d.c->dialog->state = DIALOG_CONFIRMED;
            obj_find_parent_as<line>(d.c, "line")->state = static_cast<int32_t>(LS_CONNECTED);
        }
        return d;
    }
    // Both lines busy: a call that waits on line 1.
    dialog waiting()
    {
        // Both lines have to be occupied before the call arrives, or it would ring on the idle one
        // instead of waiting.
        busy(0);
        busy(1);
        dialog d = ring("wait", false);
        EXPECT_EQ(l1()->pending.count, 1);
        return d;
    }
    // The peer's INVITE in dialog `d` with CSeq `cseq` and body `body`.
    std::string reinvite(const dialog &d, const std::string &body, int cseq = 2)
    {
        std::string text = invite("1001", "", body, d.call_id);
        // The 12 characters replaced are the end of the To line with its CRLF. Adding the phone's
        // tag there is what puts the request inside the dialog; without it this would be an INVITE
        // for a new call.
        text.replace(text.find("@10.0.0.1>\r\n"), 12, "@10.0.0.1>;tag=" + d.our_tag + "\r\n");
        // A further request in the same dialog needs a higher CSeq, so a test that sends two
        // different re-INVITEs passes 3 for the second.
        text.replace(text.find("CSeq: 1"), 7, "CSeq: " + std::to_string(cseq));
        return text;
    }
    // deliver(), and the requests the phone started meanwhile sent too.
    std::vector<std::string> exchange(const std::string &text)
    {
        auto out = deliver(text);
        // A BYE is only queued as a client transaction while the INVITE is handled. Running the
        // non-INVITE and INVITE client transactions puts such requests on the wire before the
        // socket is read.
        osip_nict_execute(p_.osip);
        osip_ict_execute(p_.osip);
        run_pass();
        // The first read waits up to 100 ms and later ones 20 ms, until nothing more comes.
        // Answers from deliver() therefore stand before these messages in the result.
        for (std::string m = server_.receive(100); m != "<none>"; m = server_.receive(20))
            out.push_back(m);
        return out;
    }
    static std::string body_of(const std::string &m)
    {
        auto at = m.find("\r\n\r\n");
        return at == std::string::npos ? "" : m.substr(at + 4);
    }
    static bool has(const std::vector<std::string> &list, const std::string &item)
    {
        for (const auto &s : list)
            if (s == item)
                return true;
        return false;
    }
    // The requests among what the phone sent, by method.
    static std::vector<std::string> requests(const std::vector<std::string> &sent)
    {
        std::vector<std::string> out;
        // A negative status marks a request, whose method is the text before the first space: "BYE
        // sip:..." gives "BYE".
        for (const auto &m : sent)
            if (status_of(m) < 0)
                out.push_back(m.substr(0, m.find(' ')));
        return out;
    }
    static std::vector<int> answer_codes(const std::vector<std::string> &sent)
    {
        std::vector<int> out;
        for (const auto &m : sent)
            if (status_of(m) >= 0)
                out.push_back(status_of(m));
        return out;
    }
    int state(line *l) const { return l->state; }
};

TEST_F(ReinviteTest, HoldInAnyCallStateIsHeldWithTheCurrentAnswer)
{
    dialog d = ring("dlg");
    ASSERT_NE(d.c, nullptr);
    // Drops the reports made by the ringing, so that "music" below can only come from the hold.
    reports(0);
    auto answers = deliver(reinvite(d, offer("0.0.0.0")));
    ASSERT_EQ(statuses(answers), (std::vector<int>{100, 200}));
    EXPECT_EQ(state(l1()), int(LS_HELD));
    EXPECT_TRUE(has(reports(0), "music"));
    EXPECT_NE(body_of(answers[1]).find("m=audio "), std::string::npos) << answers[1];
    // The tag must not change within a dialog, or the peer could not match the 200 to its call.
    EXPECT_EQ(to_tag(answers[1]), d.our_tag);
    // The kept remote offer is still the one with the real address.
    EXPECT_STREQ(sdp_message_c_addr_get(d.c->remote_sdp, -1, 0), "192.0.2.5");
}

TEST_F(ReinviteTest, WhatANewOfferDoesByLineState)
{
    struct {
        const char *what;
        line_state before;
        line_state after;
    } cases[] = {
        {"connected: new media", LS_CONNECTED, LS_CONNECTED},
        {"holding: resumed", LS_HOLDING, LS_CONNECTED},
        {"held: resumed", LS_HELD, LS_CONNECTED},
        {"call end: back", LS_CALL_END, LS_CONNECTED},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        // The rows share one test body, so the fixture is rebuilt by hand. The first TearDown
        // undoes the framework's own SetUp, and the last SetUp is undone by the framework at the
        // end.
        TearDown();
        SetUp();
        dialog d = ring("dlg");
        ASSERT_NE(d.c, nullptr);
        // Overrides the connected state left by ring(), so the same offer with a real address
        // meets a different starting state in each row.
        l1()->state = static_cast<int32_t>(k.before);
        auto answers = deliver(reinvite(d, offer("192.0.2.9")));
        EXPECT_EQ(statuses(answers), (std::vector<int>{100, 200}));
        EXPECT_EQ(state(l1()), int(k.after));
        if (k.before == LS_CONNECTED) {
            // The channel now sends to the new address.
            EXPECT_STREQ(sdp_message_c_addr_get(d.c->remote_sdp, -1, 0), "192.0.2.9");
            auto set = mgw_log_lines(state_, "192.0.2.9");
            EXPECT_FALSE(set.empty());
        }
    }
}

TEST_F(ReinviteTest, OfferlessBrokenAndLinkTestReinvites)
{
    struct {
        const char *what;
        int link_test;
        std::string body;
        std::vector<int> want;
        bool offer_in_200;
        bool bye;
    } cases[] = {
        {"no SDP: our offer", 0, "", {100, 200}, true, false},
        {"no SDP with link-test: no body", 1, "", {100, 200}, false, false},
        {"SDP that does not parse", 0, "v=0\r\nm=\r\n", {400}, false, true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        // Each row writes this global itself: 0, 1, 0. The 1 of the link-test row thus does not
        // reach the broken-SDP row.
        gi_link_test = k.link_test;
        dialog d = ring("dlg");
        ASSERT_NE(d.c, nullptr);
        // exchange() is needed because the broken offer produces a BYE besides its 400, and a BYE
        // is a request of the phone's own.
        auto sent = exchange(reinvite(d, k.body));
        EXPECT_EQ(answer_codes(sent), k.want);
        EXPECT_EQ(has(requests(sent), "BYE"), k.bye);
        for (const auto &m : sent)
            if (status_of(m) == 200) {
                EXPECT_EQ(body_of(m).find("m=audio ") != std::string::npos, k.offer_in_200) << m;
                if (!k.offer_in_200) {
                    EXPECT_NE(m.find("Content-Length: 0"), std::string::npos) << m;
                }
            }
        if (k.want.back() == 200) {
            // An offerless re-INVITE leaves no remote description behind, with or without
            // link-test, yet the call stays on its line.
            EXPECT_EQ(d.c->remote_sdp, nullptr);
            EXPECT_EQ(d.c->i_sdp_flag, 0);
            EXPECT_EQ(l1()->current_call, d.c);
        } else {
            // After the 400 the line has let go of the call, so d.c is only a stale pointer here
            // and is not read.
            EXPECT_EQ(l1()->current_call, nullptr);
        }
    }
}

TEST_F(ReinviteTest, WaitingCallIsTakenOnlyOntoAFreeLine)
{
    dialog d = waiting();
    ASSERT_NE(d.c, nullptr);

    call other{};
    l1()->current_call = &other;
    EXPECT_EQ(statuses(deliver(reinvite(d, offer("192.0.2.9")))), (std::vector<int>{403}));
    EXPECT_EQ(l1()->pending.count, 1);
    l1()->current_call = nullptr;

    // CSeq 3 makes this a new request; the same offer under CSeq 2 would count as a repeat of the
    // one refused with 403. The call then moves from the pending list to the line, taking the
    // count from 1 to 0.
    auto answers = deliver(reinvite(d, offer("192.0.2.9"), 3));
    EXPECT_EQ(statuses(answers), (std::vector<int>{100, 200}));
    EXPECT_EQ(l1()->current_call, d.c);
    EXPECT_EQ(l1()->pending.count, 0);
}

TEST_F(ReinviteTest, RepeatedReinviteIsAnsweredOnceAndPostsOneEvent)
{
    dialog d = ring("dlg");
    ASSERT_NE(d.c, nullptr);
    std::string text = reinvite(d, offer("0.0.0.0"));
    EXPECT_EQ(statuses(deliver(text)), (std::vector<int>{100, 200}));
    reports(0);
    // Held now: another lne_held would find no row, but a retrieve would.
    l1()->state = static_cast<int32_t>(LS_CONNECTED);
    // The identical text has the same CSeq and belongs to the finished transaction. Repeating the
    // final answer is allowed, but a 100 would mean the INVITE was handled afresh.
    auto again = deliver(text);
    for (const auto &m : again)
        EXPECT_NE(status_of(m), 100) << m;
    EXPECT_EQ(state(l1()), int(LS_CONNECTED));
    EXPECT_TRUE(reports(0).empty());
}

// Parameter names match in either case, blanks around names and values are dropped, and unknown
// parameters are skipped. An empty part counts as missing and gives -1, but the parts already read
// stay filled in: "a@h;to-tag=t" fails with call_id "a@h" and to_tag "t".
TEST(ReplacesParse, NamesTheDialogByCallIdAndBothTags)
{
    struct {
        const char *value;
        int result;
        const char *call_id, *to, *from;
        bool early;
    } cases[] = {
        {"a@h;to-tag=t;from-tag=f", 0, "a@h", "t", "f", false},
        {"a@h;from-tag=f;to-tag=t", 0, "a@h", "t", "f", false},
        {" a@h ; TO-TAG = t ;From-Tag=f;EARLY-ONLY", 0, "a@h", "t", "f", true},
        {"a@h;to-tag=t;x=1;from-tag=f", 0, "a@h", "t", "f", false},
        {"a@h;to-tag=t", -1, "a@h", "t", "", false},
        {"a@h;to-tag=;from-tag=f", -1, "a@h", "", "f", false},
        {";to-tag=t;from-tag=f", -1, "", "t", "f", false},
        {"a@h", -1, "a@h", "", "", false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.value);
        sip_replaces r;
        EXPECT_EQ(replaces_parse(k.value, &r), k.result);
        EXPECT_EQ(r.call_id, k.call_id);
        EXPECT_EQ(r.to_tag, k.to);
        EXPECT_EQ(r.from_tag, k.from);
        EXPECT_EQ(r.early_only, k.early);
    }
    sip_replaces r;
    EXPECT_EQ(replaces_parse(nullptr, &r), -1);
}

// To-tag is the phone's own tag and from-tag the caller's, as seen by the phone receiving the
// header; swapped tags do not match. No match means an ordinary new call (100, 180), whereas a
// match that may not be replaced is refused outright with 486 or 481.
TEST_F(ReinviteTest, ReplacesTakesOverOnlyTheCallItNamesInFull)
{
    struct {
        const char *what;
        std::string value; // %c the Call-ID, %l the phone's tag, %r the caller's
        bool early;        // the named call still rings
        std::vector<int> want;
        bool replaced;
    } cases[] = {
        {"exact", "%c;to-tag=%l;from-tag=%r", false, {100, 180, 200}, true},
        {"reordered, names in capitals",
         "%c ; FROM-TAG=%r ;To-Tag=%l",
         false,
         {100, 180, 200},
         true},
        {"a prefix of the Call-ID", "dl;to-tag=%l;from-tag=%r", false, {100, 180}, false},
        {"a longer Call-ID", "%cX;to-tag=%l;from-tag=%r", false, {100, 180}, false},
        {"no tags", "%c", false, {100, 180}, false},
        {"a wrong tag", "%c;to-tag=%l;from-tag=nope", false, {100, 180}, false},
        {"tags swapped", "%c;to-tag=%r;from-tag=%l", false, {100, 180}, false},
        {"early-only, answered", "%c;to-tag=%l;from-tag=%r;early-only", false, {486}, false},
        {"a call still ringing here", "%c;to-tag=%l;from-tag=%r", true, {481}, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        TearDown();
        SetUp();
        dialog d = ring("dlg", !k.early);
        ASSERT_NE(d.c, nullptr);
        std::string value = k.value;
        // Fills in the placeholders once the phone's tag is known. The first row becomes
        // "dlg;to-tag=<phone's tag>;from-tag=fromdlg", and "%cX" becomes "dlgX", one character too
        // long to match.
        for (auto [key, text] : {std::pair<std::string, std::string>{"%c", d.call_id},
                                 {"%l", d.our_tag},
                                 {"%r", "fromdlg"}})
            for (auto at = value.find(key); at != std::string::npos; at = value.find(key))
                value.replace(at, 2, text);
        auto sent = exchange(invite("1001", "Replaces: " + value + "\r\n", offer(), "new"));
        EXPECT_EQ(answer_codes(sent), k.want);
        EXPECT_EQ(has(requests(sent), "BYE"), k.replaced);
        call *now = l1()->current_call;
        ASSERT_NE(now, nullptr);
        EXPECT_EQ(std::string(now->dialog->call_id), k.replaced ? "new" : "dlg");
        if (k.replaced) {
            EXPECT_EQ(state(l1()), int(LS_CONNECTED));
            // The new call takes over the line of the old one and does not occupy the second.
            EXPECT_EQ(lines_[1]->current_call, nullptr);
        } else if (k.want.size() == 2) {
            // Not a match: a call of its own, ringing on the other line.
            ASSERT_NE(lines_[1]->current_call, nullptr);
            EXPECT_EQ(std::string(lines_[1]->current_call->dialog->call_id), "new");
        }
    }
}

// Unlike a call ringing on a line, which gives 481, a named call that is still waiting leads to a
// normal new call.
TEST_F(ReinviteTest, ReplacesNamingAWaitingCallMakesANewCall)
{
    dialog d = waiting();
    ASSERT_NE(d.c, nullptr);
    std::string value = d.call_id + ";to-tag=" + d.our_tag + ";from-tag=fromwait";
    // Shows that the value does match, so the 100 and 180 below come from the call's waiting state
    // and not from a failed look-up.
    ASSERT_EQ(group_search_call_by_replaces(g_, value.c_str()), d.c) << "the look-up finds it";
    auto sent = exchange(invite("1001", "Replaces: " + value + "\r\n", offer(), "new"));
    EXPECT_EQ(answer_codes(sent), (std::vector<int>{100, 180}));
    EXPECT_FALSE(has(requests(sent), "BYE"));
    // It waits beside the one it named, which is still there.
    EXPECT_EQ(l1()->pending.count + lines_[1]->pending.count, 2);
}

} // namespace
