// The transfer session machine on real calls of a line: an incoming call is
// the transferor's (or the transferee's) call, requests the phone sends
// reach the test's socket, and answers come back through the receive chain.
#include "tests/vorda_phone/incoming_fixture.h"
#include "tests/vorda_phone/recording_machine.h"
#include "vorda/phone/ct_session.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/send.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

namespace {

using enum ct_event;
using enum ct_state;

// The value of header `name` (first one, name without case), "" when absent.
std::string header(const std::string &message, const std::string &name)
{
    std::string key = "\r\n" + name + ":";
    auto same = [](char a, char b) { return std::tolower(a) == std::tolower(b); };
    auto it = std::search(message.begin(), message.end(), key.begin(), key.end(), same);
    if (it == message.end())
        return "";
    auto at = static_cast<std::size_t>(it - message.begin());
    at += name.size() + 3;
    while (at < message.size() && message[at] == ' ')
        ++at;
    return message.substr(at, message.find("\r\n", at) - at);
}

std::string body_of(const std::string &message)
{
    auto at = message.find("\r\n\r\n");
    return at == std::string::npos ? "" : message.substr(at + 4);
}

class CtSessionTest : public IncomingTest {
  protected:
    line *l_ = nullptr;
    std::string target_;

    void SetUp() override
    {
        IncomingTest::SetUp();
        posted.clear();
        line_state_handle = &recording_machine;
        l_ = lines_[0];
        account_->s_home_domain = "home.example";
        account_->s_proxy = server_.address();
        account_->i_reg_state = 1;
        binding(account_)->s_password = "pw-Ct5";
        target_ = "sip:3003@" + server_.address();
    }
    void TearDown() override
    {
        line_state_handle = &default_line_state_handle;
        IncomingTest::TearDown();
    }

    // `text` (when given) through the receive chain, then every transaction
    // and timer runs; what the phone sent, in order.
    std::vector<std::string> exchange(const std::string &text = "")
    {
        if (!text.empty()) {
            std::vector<char> buf(text.begin(), text.end());
            buf.push_back('\0');
            transport_receive(&a_, buf.data(), static_cast<int>(text.size()),
                              ipv4_addr(STRANGER, 5060));
        }
        std::vector<std::string> out;
        for (int pass = 0; pass < 4; ++pass) {
            osip_ict_execute(p_.osip);
            osip_ist_execute(p_.osip);
            osip_nict_execute(p_.osip);
            osip_nist_execute(p_.osip);
            run_pass();
            for (std::string m = server_.receive(pass ? 2 : 20); m != "<none>";
                 m = server_.receive(2))
                out.push_back(m);
        }
        // The reports are not looked at here; a full socket would stall the line.
        for (auto &ui : ui_)
            ui->drain(0);
        return out;
    }

    // The peer's answer `code` to the phone's `request`, its To tag "peer".
    std::string reply(const std::string &request, int code, const std::string &body = "",
                      const std::string &headers = "")
    {
        std::string text = "SIP/2.0 " + std::to_string(code) + " Answer\r\n";
        for (std::size_t at = 0; (at = request.find("\r\nVia:", at)) != std::string::npos; at += 2)
            text += request.substr(at + 2, request.find("\r\n", at + 2) - at - 2) + "\r\n";
        std::string to = header(request, "To");
        if (to.find("tag=") == std::string::npos)
            to += ";tag=peer";
        text += "From: " + header(request, "From") + "\r\nTo: " + to +
                "\r\nCall-ID: " + header(request, "Call-ID") +
                "\r\nCSeq: " + header(request, "CSeq") + "\r\nContact: <sip:3003@" +
                server_.address() + ">\r\n" + headers;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\n";
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // The messages of `sent` whose first line starts with `method` in the
    // dialog `call_id`.
    static std::vector<std::string> of(const std::vector<std::string> &sent, const char *method,
                                       const std::string &call_id)
    {
        std::vector<std::string> out;
        for (const auto &m : sent)
            if (m.rfind(method, 0) == 0 && header(m, "Call-ID") == call_id)
                out.push_back(m);
        return out;
    }

    // A ringing incoming call `id` of line 1; the To tag of its 180.
    call *ring(const std::string &id, std::string *tag = nullptr)
    {
        auto answers = exchange(invite("1001", "", offer(), id));
        EXPECT_EQ(statuses(answers), (std::vector<int>{100, 180})) << id;
        if (tag && answers.size() > 1)
            *tag = to_tag(answers[1]);
        posted.clear();
        return l_->current_call;
    }

    // A transferor's session: the incoming call `id`, taken off the line, is
    // REFERred to the target; *refer is the REFER as the peer got it.
    ct_session *refer_session(const std::string &id, std::string *refer, call *second = nullptr)
    {
        call *first = ring(id);
        l_->current_call = nullptr;
        EXPECT_EQ(phone_refer(&p_, first, target_.c_str(), nullptr, nullptr), 0);
        auto refers = of(exchange(), "REFER", id);
        EXPECT_EQ(refers.size(), 1u);
        *refer = refers.empty() ? "" : refers[0];
        ct_session *s = ct_session_create(l_);
        s->role = CT_ROLE_TRANSFEROR;
        s->first_call = first;
        s->second_call = second;
        s->state = st(ct_waiting_refer_response);
        klist_push_back(&l_->ct_sessions, s);
        return s;
    }

    // The REFER's client transaction in the dialog `id`.
    osip_transaction_t *refer_transaction(const std::string &id)
    {
        osip_list_iterator_t it;
        for (auto *t = static_cast<osip_transaction_t *>(
                 osip_list_get_first(&p_.osip->osip_nict_transactions, &it));
             t; t = static_cast<osip_transaction_t *>(osip_list_get_next(&it)))
            if (t->cseq && t->cseq->method && std::string(t->cseq->method) == "REFER" &&
                t->callid && id == t->callid->number)
                return t;
        return nullptr;
    }

    bool was_posted(line_event e) const
    {
        return std::find(posted.begin(), posted.end(), e) != posted.end();
    }
    int32_t state_of(const ct_session *s) const { return s->state; }
    static int32_t st(ct_state s) { return static_cast<int32_t>(s); }

    // Due after 2 s: the release runs, and what it sent.
    std::vector<std::string> release()
    {
        advance_ms(CT_SESSION_RELEASE_MS + 1);
        return exchange();
    }
};

// Transferee: the call to the target and how its answer ends the session.
TEST_F(CtSessionTest, TransfereeFollowsTheTargetsAnswer)
{
    struct {
        const char *name;
        std::vector<int> target; // the target's answers, in order
        bool transferor_bye;     // the transferor hangs up after them
        const char *sipfrag;     // of the NOTIFY; nullptr for none
        bool target_kept;        // the target's call is the line's call
        bool cancel;             // CANCEL to the target
        std::vector<line_event> events;
    } rows[] = {
        {"answer after ringing",
         {180, 200},
         false,
         "SIP/2.0 200 OK\r\n",
         true,
         false,
         {line_event::lne_retrieve, line_event::lne_refresh}},
        {"answer at once",
         {200},
         false,
         "SIP/2.0 200 OK\r\n",
         true,
         false,
         {line_event::lne_retrieve, line_event::lne_refresh}},
        {"busy before ringing", {486}, false, "SIP/2.0 480 Remote Busy\r\n", false, false, {}},
        {"refused after ringing",
         {180, 603},
         false,
         "SIP/2.0 480 Remote Busy\r\n",
         false,
         false,
         {}},
        {"transferor leaves while connecting", {}, true, nullptr, false, true, {}},
        {"transferor leaves while ringing", {180}, true, nullptr, false, true, {}},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        posted.clear();
        std::string id = "tf" + std::to_string(++n), tag;
        call *first = ring(id, &tag);
        ASSERT_NE(first, nullptr);
        ASSERT_EQ(phone_transfer_invite(&p_, l_, target_.c_str()), 0);
        auto sent = exchange();
        ASSERT_EQ(l_->ct_sessions.count, 1);
        ct_session *s = klist_first(&l_->ct_sessions);
        call *second = s->second_call;
        EXPECT_EQ(s->role, CT_ROLE_TRANSFEREE);
        EXPECT_EQ(state_of(s), st(ct_connecting));
        auto invites = of(sent, "INVITE", header(sent.empty() ? "" : sent[0], "Call-ID"));
        ASSERT_EQ(invites.size(), 1u);
        std::string invite = invites[0];
        std::string target_id = header(invite, "Call-ID");
        for (int code : row.target) {
            sent = exchange(reply(invite, code, code == 200 ? offer("192.0.2.9") : ""));
            if (code == 180) {
                EXPECT_EQ(state_of(s), st(ct_remote_ringing));
            }
        }
        if (row.transferor_bye) {
            sent = exchange(in_dialog("BYE", id, tag, 2));
            EXPECT_EQ(of(sent, "CANCEL", target_id).size(), row.cancel ? 1u : 0u);
        }
        EXPECT_EQ(state_of(s), st(ct_finished));
        auto notify = of(sent, "NOTIFY", id);
        if (row.sipfrag) {
            ASSERT_EQ(notify.size(), 1u);
            EXPECT_EQ(header(notify[0], "Event"), "refer");
            EXPECT_EQ(header(notify[0], "Subscription-State"), "terminated");
            EXPECT_EQ(header(notify[0], "Content-Type"), "message/sipfrag");
            EXPECT_EQ(body_of(notify[0]), row.sipfrag);
        } else {
            EXPECT_TRUE(notify.empty());
        }
        if (row.target_kept) {
            EXPECT_EQ(of(sent, "ACK", target_id).size(), 1u);
            EXPECT_EQ(l_->current_call, second);
            EXPECT_EQ(s->first_call, first);
            EXPECT_NE(second->begin, 0);
        } else if (!row.transferor_bye) {
            EXPECT_EQ(l_->current_call, first);
            EXPECT_EQ(s->first_call, nullptr);
        }
        EXPECT_EQ(s->second_call, nullptr);
        EXPECT_EQ(posted, row.events);
        EXPECT_EQ(armed_ms(ct_session_release_timer, s), CT_SESSION_RELEASE_MS);

        // The transferor of a done transfer gets BYE with the release.
        sent = release();
        EXPECT_EQ(of(sent, "BYE", id).size(), row.target_kept ? 1u : 0u);
        EXPECT_EQ(l_->ct_sessions.count, 0);
        // Next row on a fresh line.
        if (l_->current_call)
            call_end(&p_, l_->current_call);
        exchange();
    }
}

// Transferor: what the REFER's answer and the NOTIFYs make of its session.
TEST_F(CtSessionTest, TransferorFollowsTheReferAndTheResult)
{
    enum step_kind { ANSWER, POST };
    struct step {
        step_kind kind;
        int code_or_event;
    };
    auto ans = [](int code) { return step{ANSWER, code}; };
    auto post = [](ct_event e) { return step{POST, static_cast<int>(e)}; };
    struct {
        const char *name;
        std::vector<step> steps;
        ct_state end;
        bool first_bye;   // the transferee got BYE at once
        bool taken_back;  // the transferee's call is the line's again, ringing
        bool second_gone; // the consultation call ended (BYE or closed)
        bool release;     // release armed
    } rows[] = {
        {"202 then NOTIFY 200",
         {ans(202), post(cte_notify_success)},
         ct_finished,
         true,
         false,
         false,
         true},
        {"NOTIFY 200 before the 202",
         {post(cte_notify_success), ans(202)},
         ct_finished,
         true,
         false,
         false,
         true},
        {"REFER 403", {ans(403)}, ct_finished, false, true, true, true},
        {"REFER 503", {ans(503)}, ct_finished, false, true, true, true},
        {"REFER 603", {ans(603)}, ct_finished, false, true, true, true},
        {"NOTIFY failed before the 202",
         {post(cte_notify_failed)},
         ct_finished,
         false,
         true,
         true,
         true},
        {"202 then NOTIFY failed",
         {ans(202), post(cte_notify_failed)},
         ct_finished,
         false,
         true,
         true,
         true},
        {"202, the consultation call ends twice",
         {ans(202), post(cte_second_call_end), post(cte_second_call_end)},
         ct_waiting_notify,
         false,
         false,
         true,
         false},
        {"202, the consultation call fails",
         {ans(202), post(cte_remote_busy)},
         ct_finished,
         false,
         false,
         false,
         true},
        {"202, the transferee leaves",
         {ans(202), post(cte_first_call_end)},
         ct_finished,
         false,
         false,
         false,
         true},
        {"202 only", {ans(202)}, ct_waiting_notify, false, false, false, false},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        posted.clear();
        std::string first_id = "r" + std::to_string(++n), second_id = "c" + std::to_string(n);
        call *second = ring(second_id);
        l_->current_call = nullptr;
        std::string refer;
        ct_session *s = refer_session(first_id, &refer, second);
        call *first = s->first_call;
        ASSERT_TRUE(first && second && first != second && !refer.empty());

        std::vector<std::string> sent;
        for (const step &sp : row.steps) {
            std::vector<std::string> got =
                sp.kind == ANSWER
                    ? exchange(reply(refer, sp.code_or_event))
                    : (ct_session_post(s, static_cast<ct_event>(sp.code_or_event)), exchange());
            sent.insert(sent.end(), got.begin(), got.end());
        }
        EXPECT_EQ(state_of(s), st(row.end));
        EXPECT_EQ(of(sent, "BYE", first_id).size(), row.first_bye ? 1u : 0u);
        EXPECT_EQ(of(sent, "BYE", second_id).size(), row.taken_back ? 1u : 0u);
        EXPECT_EQ(s->second_call == nullptr, row.second_gone);
        if (row.taken_back) {
            EXPECT_EQ(l_->current_call, first);
            EXPECT_EQ(posted, std::vector<line_event>{line_event::lne_local_ring});
        } else {
            EXPECT_EQ(l_->current_call, nullptr);
            EXPECT_TRUE(posted.empty());
        }
        EXPECT_EQ(armed_ms(ct_session_release_timer, s), row.release ? CT_SESSION_RELEASE_MS : -1);

        // Whatever the session still holds gets BYE with the release.
        std::vector<std::string> ends;
        if (row.release) {
            bool had_first = s->first_call, had_second = s->second_call;
            ends = release();
            EXPECT_EQ(l_->ct_sessions.count, 0);
            EXPECT_EQ(of(ends, "BYE", first_id).size(), had_first ? 1u : 0u);
            EXPECT_EQ(of(ends, "BYE", second_id).size(), had_second ? 1u : 0u);
        } else {
            klist_delete_ex(&l_->ct_sessions, static_cast<const ct_session *>(s),
                            ct_session_cmp_common);
        }
        if (l_->current_call)
            call_end(&p_, l_->current_call);
        exchange();
    }
}

// A challenged REFER goes again with credentials, five times at most; then
// the transfer has failed and the call comes back.
TEST_F(CtSessionTest, ChallengedReferIsSentAgainFiveTimes)
{
    std::string first_refer;
    ct_session *s = refer_session("auth", &first_refer);
    call *first = s->first_call;
    const std::string challenge =
        "WWW-Authenticate: Digest realm=\"home.example\", nonce=\"n1\", algorithm=MD5\r\n";
    std::string last = first_refer;
    int resent = 0;
    for (int i = 0; i < 6; ++i) {
        auto again = of(exchange(reply(last, 401, "", challenge)), "REFER", "auth");
        if (again.empty())
            break;
        ++resent;
        EXPECT_NE(header(again[0], "Authorization"), "");
        EXPECT_EQ(header(again[0], "Refer-To"), header(first_refer, "Refer-To")) << again[0];
        last = again[0];
    }
    EXPECT_EQ(resent, CT_REFER_AUTH_MAX);
    EXPECT_EQ(state_of(s), st(ct_finished));
    EXPECT_EQ(l_->current_call, first);
    EXPECT_EQ(posted, std::vector<line_event>{line_event::lne_local_ring});
    release();
}

TEST_F(CtSessionTest, OneChallengeThenTheReferIsTaken)
{
    std::string refer;
    ct_session *s = refer_session("auth1", &refer);
    auto again = of(
        exchange(reply(refer, 407, "", "Proxy-Authenticate: Digest realm=\"p\", nonce=\"n\"\r\n")),
        "REFER", "auth1");
    ASSERT_EQ(again.size(), 1u);
    EXPECT_NE(header(again[0], "Proxy-Authorization"), "");
    exchange(reply(again[0], 202));
    EXPECT_EQ(state_of(s), st(ct_waiting_notify));
}

// The end of a REFER's transaction: one that never got a final answer
// fails its transferor's session, the call comes back; after a final answer
// the end changes nothing.
TEST_F(CtSessionTest, ReferWithoutAnswerFailsTheTransfer)
{
    struct {
        int answer; // 0 none
        ct_state end;
        bool taken_back;
    } rows[] = {
        {0, ct_finished, true},
        {100, ct_finished, true},
        {202, ct_waiting_notify, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.answer);
        std::string id = "na" + std::to_string(row.answer), refer;
        ct_session *s = refer_session(id, &refer);
        call *first = s->first_call;
        osip_transaction_t *tr = refer_transaction(id);
        ASSERT_NE(tr, nullptr);
        if (row.answer)
            exchange(reply(refer, row.answer));
        posted.clear();
        kill_transaction(OSIP_NICT_KILL_TRANSACTION, tr);
        EXPECT_EQ(state_of(s), st(row.end));
        EXPECT_EQ(l_->current_call, row.taken_back ? first : nullptr);
        EXPECT_EQ(posted, row.taken_back ? std::vector<line_event>{line_event::lne_local_ring}
                                         : std::vector<line_event>{});
        if (row.taken_back) {
            release();
            call_end(&p_, first);
        } else {
            klist_delete_ex(&l_->ct_sessions, static_cast<const ct_session *>(s),
                            ct_session_cmp_common);
        }
        exchange();
    }
}

// Without a session the REFER's answer goes to the line of its call.
TEST_F(CtSessionTest, ReferAnswerWithoutSessionGoesToTheLine)
{
    struct {
        int code;
        bool current;
        std::vector<line_event> events;
    } rows[] = {
        {202, true, {line_event::lne_success}},
        {404, true, {line_event::lne_fail}},
        {401, true, {line_event::lne_fail}},
        {500, true, {line_event::lne_fail}},
        {202, false, {}},
    };
    int n = 0;
    for (const auto &row : rows) {
        SCOPED_TRACE(std::to_string(row.code) + (row.current ? " current" : " held"));
        posted.clear();
        std::string id = "ns" + std::to_string(++n);
        call *c = ring(id);
        ASSERT_EQ(phone_refer(&p_, c, target_.c_str(), nullptr, nullptr), 0);
        auto refers = of(exchange(), "REFER", id);
        ASSERT_EQ(refers.size(), 1u);
        if (!row.current)
            l_->current_call = nullptr;
        exchange(reply(refers[0], row.code));
        EXPECT_EQ(posted, row.events);
        call_end(&p_, c);
    }
}

// A handler that cannot do its part refuses the event: the session keeps
// its state and takes the next one.
TEST_F(CtSessionTest, ARefusedEventKeepsTheState)
{
    ct_session *s = ct_session_create(l_);
    klist_push_back(&l_->ct_sessions, s);
    s->role = CT_ROLE_TRANSFEREE;
    s->state = st(ct_connecting);
    EXPECT_EQ(ct_session_post(s, cte_remote_busy), -1);  // no first call
    EXPECT_EQ(ct_session_post(s, cte_remote_answer), 0); // refused inside, taken
    EXPECT_EQ(state_of(s), st(ct_finished));
    EXPECT_EQ(ct_session_post(s, cte_first_call_end), -1);

    s->state = st(ct_waiting_notify);
    EXPECT_EQ(ct_session_post(s, cte_notify_success), -1); // no first call
    EXPECT_EQ(ct_session_post(s, cte_refer_success), -1);  // no row
    EXPECT_EQ(state_of(s), st(ct_waiting_notify));
    EXPECT_EQ(ct_session_post(s, cte_second_call_end), 0);
    EXPECT_EQ(state_of(s), st(ct_waiting_notify));
    EXPECT_EQ(armed_ms(ct_session_release_timer, s), -1);
}

// A session destroyed with its line before its release is not released.
TEST_F(CtSessionTest, ADestroyedSessionTakesItsReleaseAlong)
{
    ct_session *s = ct_session_create(l_);
    klist_push_back(&l_->ct_sessions, s);
    s->state = st(ct_waiting_notify);
    ASSERT_EQ(ct_session_post(s, cte_first_call_end), 0);
    ASSERT_EQ(armed_ms(ct_session_release_timer, s), CT_SESSION_RELEASE_MS);
    klist_delete_ex(&l_->ct_sessions, static_cast<const ct_session *>(s), ct_session_cmp_common);
    EXPECT_EQ(armed_ms(ct_session_release_timer, s), -1);
}

} // namespace
