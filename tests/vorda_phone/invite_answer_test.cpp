// Answers to the phone's INVITEs, sent by a UDP socket of the test to a call
// that phone_invite placed (its channels at the gateway stand-in): the line
// event each class of answer posts, the call's dialog and SDP, credential
// re-sends, redirects and a 200 that crossed the phone's CANCEL.
#include "tests/vorda_phone/challenges.h"
#include "tests/support/udp.h"
#include "tests/vorda_phone/line_mg_fixture.h"
#include "tests/vorda_phone/recording_machine.h"
#include "vorda/phone/alias.h"
#include "vorda/phone/call.h"
#include "vorda/phone/call_media.h"
#include "vorda/phone/group.h"
#include "vorda/phone/invite_answer.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone.h"
#include "vorda/phone/phone_call.h"
#include "vorda/phone/vorda_app.h"
#include "vorda/runtime/options.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

const char OFFER[] = "v=0\r\no=peer 1 1 IN IP4 127.0.0.1\r\ns=-\r\nc=IN IP4 %s\r\nt=0 0\r\n"
                     "m=audio 40000 RTP/AVP 0\r\na=rtpmap:0 PCMU/8000\r\n";

std::string sdp_at(const char *addr)
{
    // The template with the longest dotted IPv4 address stays under 120 characters, so 256 bytes
    // hold it.
    char text[256];
    std::snprintf(text, sizeof text, OFFER, addr);
    return text;
}

// The value of header `name` (first one), "" when absent.
std::string header(const std::string &message, const std::string &name)
{
    // The line break before and the colon after the name keep "To" from matching inside another
    // header or a value. The match is case-sensitive and does not know SIP's short header forms.
    auto at = message.find("\r\n" + name + ":");
    if (at == std::string::npos)
        return "";
    // Skips the two line-break characters, the name and the colon: 5 characters for "To".
    at += name.size() + 3;
    while (at < message.size() && message[at] == ' ')
        ++at;
    return message.substr(at, message.find("\r\n", at) - at);
}

std::string tag_of(const std::string &value)
{
    auto at = value.find("tag=");
    // When no ';' follows, find gives npos, and npos less a small offset is still a huge length,
    // so substr takes the rest: "<sip:a@b>;tag=peer" gives "peer".
    return at == std::string::npos ? "" : value.substr(at + 4, value.find(';', at) - at - 4);
}

// A phone with one line and one registered account, whose registrar and proxy are the test's own
// UDP socket. Everything runs in one thread: nothing moves in the phone unless a test calls pass,
// directly or through next and answer.
class InviteAnswerTest : public PhoneRootTest {
  protected:
    peer_process mgw_;
    std::string state_ = root_.dir() + "/var/lib/mgw";
    std::string gw_path_ = root_.make_path("/tmp/mg0");
    udp_server server_;
    // Zeroed so that TearDown can tell from a null p_.osip that SetUp stopped before phone_init.
    // It must be declared before p_, which refers into it.
    vorda_app a_{};
    phone &p_ = a_.phone;
    group *g_ = nullptr;
    line *l_ = nullptr;
    alias *al_ = nullptr;
    int phone_port_ = 0;

    void SetUp() override
    {
        options_set_defaults();
        posted.clear();
        // Events go to the recording machine in place of the default one, so a test sees which
        // event an answer posts without the line acting on it.
        line_state_handle = &recording_machine;
        a_.name = "app";
        resolver_init(&a_.resolv, &a_);
        klist_init(&a_.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a_.timers, &a_);
        ASSERT_EQ(phone_init(&p_, &a_), 0);
        g_ = group_create(&p_);
        klist_push_back(&p_.groups, g_);
        l_ = line_create(g_);
        ASSERT_NE(l_, nullptr);
        klist_push_back(&g_->lines, l_);
        ASSERT_TRUE(start_mgw(mgw_, gw_path_, state_, root_.dir() + "/mgw.out"));
        ASSERT_TRUE(connect_line_mg(l_, gw_path_));
        p_.registrar = server_.address();
        p_.local_port = 0;
        ASSERT_EQ(phone_set_addr(&p_, &a_.resolv), 0);
        ASSERT_EQ(phone_create_socket(&p_, &a_.sockets), 0);
        // Port 0 lets the system pick a free one, so the real number is read back from the socket.
        // answer sends to it.
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(p_.sock, reinterpret_cast<sockaddr *>(&sa), &len);
        phone_port_ = ntohs(sa.sin_port);
        // The account a call goes out on. It must count as registered, since phone_invite finds
        // none when i_reg_state is 0, and its login and password are what the challenge test
        // expects to see used.
        al_ = alias_create(g_);
        al_->i_id = 2;
        al_->i_reg_state = 1;
        al_->s_server = al_->s_proxy = server_.address();
        al_->s_home_domain = "home.example";
        contact *c = contact_create(al_);
        c->s_dial_digits = c->s_login = "2001";
        c->s_password = "secret";
        klist_push_back(&al_->contacts, c);
        klist_push_back(&g_->aliases, al_);
        l_->state = 0;
    }
    void TearDown() override
    {
        // Put back before the early return, so that a failed SetUp does not leave the recorder in
        // place for later tests.
        line_state_handle = &default_line_state_handle;
        if (!p_.osip)
            return;
        if (p_.sock >= 0)
            close(p_.sock);
        // Closes the other descriptors while the list still exists. The phone's socket was closed
        // just above and must not be closed twice; standard input, output and error are left open.
        for (klist_item *n = a_.sockets.head; n; n = n->next)
            if (int fd = klist_element<ksock>(n)->fd; fd > STDERR_FILENO && fd != p_.sock)
                ::close(fd);
        phone_destroy(&p_);
        klist_destroy(&a_.sockets);
        ktimer_destroy(&a_.timers);
        resolver_destroy(&a_.resolv);
        mgw_.stop();
        options_set_defaults();
    }

    // One turn of the phone's main loop. The stack runs before the sockets are read, so an answer
    // read in this turn may need the next one to take effect, which is why callers repeat it.
    void pass()
    {
        osip_transaction_loop(p_.osip);
        phone_trans_remove(&p_);
        ksock_run(&a_.sockets, 10);
        ktimer_run(&a_.timers);
    }

    // The next datagram at the test's socket whose first line starts with
    // `method`, after what the phone has queued went out; "" within 2 s none.
    std::string next(const std::string &method)
    {
        auto end = clock_type::now() + std::chrono::seconds(2);
        while (clock_type::now() < end) {
            pass();
            std::string m = server_.receive(10);
            if (m.rfind(method, 0) == 0)
                return m;
        }
        return "";
    }

    // A call to 2002 placed by the phone; its INVITE as the peer got it.
    std::string dial(const char *number = "2002")
    {
        std::string n = number;
        EXPECT_EQ(phone_invite(&p_, l_, n), 0);
        return next("INVITE");
    }

    // The peer's answer `code` to `request`, its To tag "peer".
    void answer(const std::string &request, int code, const std::string &headers = "",
                const std::string &body = "")
    {
        std::string text = "SIP/2.0 " + std::to_string(code) + " Answer\r\n";
        // Copies the Via lines in their order, because the stack matches an answer to its
        // transaction by the top one. Stepping on by 2 moves past the line break just found, so
        // the search reaches the next Via.
        for (std::size_t at = 0; (at = request.find("\r\nVia:", at)) != std::string::npos; at += 2)
            text += request.substr(at + 2, request.find("\r\n", at + 2) - at - 2) + "\r\n";
        std::string to = header(request, "To");
        // A 100 carries no tag. A To that already has one, as in a re-INVITE or BYE, keeps it, and
        // the fixed "peer" puts a 180 and the 200 after it in the same dialog.
        if (code > 100 && tag_of(to).empty())
            to += ";tag=peer";
        text += "From: " + header(request, "From") + "\r\nTo: " + to +
                "\r\nCall-ID: " + header(request, "Call-ID") +
                "\r\nCSeq: " + header(request, "CSeq") + "\r\n" + headers;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\n";
        text += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        server_.send_to(phone_port_, text);
        // Gives the phone time to act on the answer before the caller checks. What it sends
        // meanwhile waits in the test's socket for next.
        for (int i = 0; i < 5; ++i)
            pass();
    }

    std::string peer_contact() const { return "Contact: <sip:2002@" + server_.address() + ">\r\n"; }
};

TEST_F(InviteAnswerTest, EachAnswerClassPostsItsEventAndKeepsItsPartOfTheCall)
{
    // A fail_code of 0 means the line's value must stay as it was. 404 and 486 are stored on the
    // line, while 503 and 603 leave the 7 set before the call.
    struct {
        const char *what;
        int code;
        std::string body;
        std::vector<line_event> events;
        bool call_kept;
        bool dialog;
        bool remote_sdp;
        bool account_invite_kept;
        int fail_code;
    } cases[] = {
        {"100", 100, "", {}, true, false, false, true, 0},
        {"180", 180, "", {line_event::lne_remote_ringing}, true, true, false, true, 0},
        {"180 with SDP",
         180,
         sdp_at("127.0.0.1"),
         {line_event::lne_remote_in_prog},
         true,
         true,
         true,
         true,
         0},
        {"183 with SDP",
         183,
         sdp_at("127.0.0.1"),
         {line_event::lne_remote_in_prog},
         true,
         true,
         true,
         true,
         0},
        {"183 without SDP", 183, "", {}, true, false, false, true, 0},
        {"200",
         200,
         sdp_at("127.0.0.1"),
         {line_event::lne_remote_answer},
         true,
         true,
         true,
         false,
         0},
        {"200 on hold", 200, sdp_at("0.0.0.0"), {line_event::lne_held}, true, true, true, false, 0},
        // The stack ends the INVITE on any 2xx, and with it the account's hold on it.
        {"200 without SDP", 200, "", {}, true, true, false, false, 0},
        {"301", 301, "", {}, true, false, false, true, 0},
        {"404", 404, "", {line_event::lne_remote_busy}, false, false, false, false, 404},
        {"486", 486, "", {line_event::lne_remote_busy}, false, false, false, false, 486},
        {"503", 503, "", {line_event::lne_remote_busy}, false, false, false, false, 7},
        {"603", 603, "", {line_event::lne_remote_busy}, false, false, false, false, 7},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        posted.clear();
        l_->fail_code = 7;
        std::string invite = dial();
        ASSERT_NE(invite, "");
        call *c = l_->current_call;
        ASSERT_NE(c, nullptr);
        // Taken before the answer, because a failure removes the call. Afterwards the pointer is
        // compared and not followed.
        osip_transaction_t *tr = c->invite_tr;
        answer(invite, k.code, peer_contact(), k.body);
        EXPECT_EQ(posted, k.events);
        EXPECT_EQ(l_->current_call != nullptr, k.call_kept);
        EXPECT_EQ(al_->inv_trans == tr, k.account_invite_kept);
        EXPECT_EQ(l_->fail_code, k.fail_code == 0 ? 7 : k.fail_code);
        if (call *kept = l_->current_call) {
            EXPECT_EQ(kept->dialog != nullptr, k.dialog);
            EXPECT_EQ(kept->remote_sdp != nullptr, k.remote_sdp);
            if (kept->dialog) {
                EXPECT_STREQ(kept->dialog->remote_tag, "peer");
                ASSERT_NE(kept->dialog->remote_contact_uri, nullptr);
                EXPECT_STREQ(kept->dialog->remote_contact_uri->url->username, "2002");
            }
            // A call that outlived its answer is taken down by hand: media closed first, then
            // unlinked from the line, so the next case does not find a destroyed call there.
            phone_close_media(&p_, kept);
            l_->current_call = nullptr;
            call_destroy(kept);
        }
        // After answers such as 100 or 301 the account still points at this case's INVITE; the
        // next case must start without it.
        al_->inv_trans = nullptr;
    }
}

TEST_F(InviteAnswerTest, EarlySdpMakesTheDialogAndTheAckCSeqAndA200ReplacesIt)
{
    std::string invite = dial();
    call *c = l_->current_call;
    answer(invite, 183, peer_contact(), sdp_at("127.0.0.1"));
    ASSERT_NE(c->dialog, nullptr);
    // stoi stops at the space, so "1 INVITE" would give 1. The ACK has to carry the INVITE's
    // number, and it is known as early as the 183.
    EXPECT_EQ(c->ack_cseq, std::stoi(header(invite, "CSeq")));
    sdp_message_t *early = c->remote_sdp;
    ASSERT_NE(early, nullptr);
    answer(invite, 200, peer_contact(), sdp_at("127.0.0.2"));
    EXPECT_EQ(posted, (std::vector<line_event>{line_event::lne_remote_in_prog,
                                               line_event::lne_remote_answer}));
    ASSERT_NE(c->remote_sdp, nullptr);
    // The address shows that the SDP is the 200's. Comparing pointers would not, since new memory
    // may lie where the early SDP was. Index -1 asks for the session's connection line, not that
    // of a media section.
    EXPECT_STREQ(sdp_message_c_addr_get(c->remote_sdp, -1, 0), "127.0.0.2");
}

TEST_F(InviteAnswerTest, ChallengesAreAnsweredFiveTimesWithTheSameCallIdAndFromTag)
{
    for (const auto &k : CHALLENGES) {
        SCOPED_TRACE(k.code);
        posted.clear();
        std::string first = dial();
        ASSERT_NE(first, "");
        call *c = l_->current_call;
        std::string request = first;
        // Each turn answers the newest INVITE, because every re-send is a new transaction with its
        // own Via and CSeq. Answering the first again would not reach it.
        for (int i = 1; i <= INVITE_AUTH_MAX; ++i) {
            answer(request, k.code, k.challenge);
            request = next("INVITE");
            ASSERT_NE(request, "") << "re-send " << i;
            EXPECT_EQ(l_->current_call, c);
            EXPECT_EQ(header(request, "Call-ID"), header(first, "Call-ID"));
            EXPECT_EQ(tag_of(header(request, "From")), tag_of(header(first, "From")));
            // The challenge came with To tag "peer", but the re-send starts afresh outside any
            // dialog and must not carry that tag.
            EXPECT_EQ(tag_of(header(request, "To")), "");
            std::string auth = header(request, k.credentials);
            EXPECT_NE(auth.find("username=\"2001\""), std::string::npos) << auth;
            EXPECT_NE(auth.find("response=\""), std::string::npos) << auth;
            EXPECT_NE(header(request, "Content-Type"), "");
            // The account has to follow each re-send, or it would be left pointing at an INVITE
            // that is already over.
            EXPECT_EQ(al_->inv_trans, c->invite_tr);
        }
        EXPECT_TRUE(posted.empty());
        // One challenge more than INVITE_AUTH_MAX: no re-send follows, and the line gets the busy
        // event with the challenge's code as fail_code.
        answer(request, k.code, k.challenge);
        EXPECT_EQ(next("INVITE"), "");
        EXPECT_EQ(posted, std::vector<line_event>{line_event::lne_remote_busy});
        EXPECT_EQ(l_->fail_code, k.code);
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(al_->inv_trans, nullptr);
    }
}

TEST_F(InviteAnswerTest, RedirectsAreFollowedFiveTimesThenTheCallFails)
{
    std::string request = dial();
    // Another user at the same socket, so the redirected INVITE comes back to the test and can be
    // told apart by its Request-URI.
    const std::string target = "Contact: <sip:3003@" + server_.address() + ">\r\n";
    for (int i = 1; i <= INVITE_REDIRECT_MAX; ++i) {
        call *old = l_->current_call;
        answer(request, 302, target);
        request = next("INVITE");
        ASSERT_NE(request, "") << "redirect " << i;
        EXPECT_EQ(request.rfind("INVITE sip:3003@", 0), 0u) << request;
        ASSERT_NE(l_->current_call, nullptr);
        EXPECT_NE(l_->current_call, old);
        // Each redirect makes a new call, so the count has to be handed from the old one. If it
        // started again at 0, the limit would not be reached and two peers could redirect a call
        // forever.
        EXPECT_EQ(l_->current_call->redirects, i);
    }
    EXPECT_TRUE(posted.empty());
    // With the limit used up, a further 302 ends the call like any other failure, though its
    // Contact is usable.
    answer(request, 302, target);
    EXPECT_EQ(next("INVITE"), "");
    EXPECT_EQ(posted, std::vector<line_event>{line_event::lne_remote_busy});
    EXPECT_EQ(l_->current_call, nullptr);
}

TEST_F(InviteAnswerTest, ARedirectThatCannotBeFollowedFailsTheCall)
{
    struct {
        const char *what;
        std::string contact;
        bool unregister; // the new INVITE finds no account
    } cases[] = {
        {"no Contact", "", false},
        {"a Contact without host", "Contact: *\r\n", false},
        {"the new INVITE fails", "Contact: <sip:3003@127.0.0.1>\r\n", true},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        posted.clear();
        al_->i_reg_state = 1;
        std::string invite = dial();
        ASSERT_NE(invite, "");
        // Cleared only after the first INVITE is out, so that call succeeds and the one the
        // redirect starts is refused. The top of the loop sets it again.
        if (k.unregister)
            al_->i_reg_state = 0;
        answer(invite, 302, k.contact);
        EXPECT_EQ(posted, std::vector<line_event>{line_event::lne_remote_busy});
        EXPECT_EQ(l_->current_call, nullptr);
        EXPECT_EQ(al_->inv_trans, nullptr);
    }
}

TEST_F(InviteAnswerTest, A200AfterTheCancelIsAcknowledgedAndHungUp)
{
    std::string invite = dial();
    // SIP lets a CANCEL go out only once a provisional answer has arrived, so the 180 comes first.
    // Its ringing event is cleared below, before the 200.
    answer(invite, 180, peer_contact());
    ASSERT_EQ(phone_cancel(&p_, l_->current_call), 0);
    ASSERT_NE(next("CANCEL"), "");
    posted.clear();
    answer(invite, 200, peer_contact(), sdp_at("127.0.0.1"));
    std::string ack = next("ACK");
    ASSERT_NE(ack, "");
    EXPECT_EQ(tag_of(header(ack, "To")), "peer");
    // The ACK to a 200 reuses the INVITE's number with its own method: "1 INVITE" is acknowledged
    // by "1 ACK".
    EXPECT_EQ(header(ack, "CSeq"),
              header(invite, "CSeq").substr(0, header(invite, "CSeq").find(' ')) + " ACK");
    std::string bye = next("BYE");
    ASSERT_NE(bye, "");
    // The BYE goes to the Contact of the 200, with the tags the INVITE's dialog has: the phone's
    // in From, the peer's in To.
    EXPECT_EQ(bye.rfind("BYE sip:2002@", 0), 0u) << bye;
    EXPECT_EQ(header(bye, "Call-ID"), header(invite, "Call-ID"));
    EXPECT_EQ(tag_of(header(bye, "To")), "peer");
    EXPECT_EQ(tag_of(header(bye, "From")), tag_of(header(invite, "From")));
    EXPECT_TRUE(posted.empty());
    EXPECT_EQ(l_->current_call, nullptr);
    // The call is gone from the line while its BYE is still unanswered, so the account holds that
    // transaction.
    EXPECT_NE(al_->bye_trans, nullptr);
    EXPECT_EQ(al_->inv_trans, nullptr);
}

// The user hangs up while the phone's re-INVITE is out: the BYE went with the
// hang-up, so the 200 that follows it gets its ACK and no second BYE.
TEST_F(InviteAnswerTest, A200ToTheReInviteOfAHungUpCallIsOnlyAcknowledged)
{
    std::string invite = dial();
    answer(invite, 200, peer_contact(), sdp_at("127.0.0.1"));
    call *c = l_->current_call;
    ASSERT_NE(c, nullptr);
    ASSERT_EQ(phone_ack(&p_, c), 0);
    ASSERT_NE(next("ACK"), "");
    ASSERT_EQ(phone_reinvite(&p_, l_, 1), 0);
    std::string reinvite = next("INVITE");
    ASSERT_NE(reinvite, "");
    ASSERT_EQ(phone_bye(&p_, c), 0);
    std::string bye = next("BYE");
    ASSERT_NE(bye, "");
    // The BYE is settled first, so any later BYE would be a new one and not a retransmission.
    answer(bye, 200);
    answer(reinvite, 200, peer_contact(), sdp_at("127.0.0.1"));
    std::string ack = next("ACK");
    ASSERT_NE(ack, "");
    std::string cseq = header(reinvite, "CSeq");
    EXPECT_EQ(header(ack, "CSeq"), cseq.substr(0, cseq.find(' ')) + " ACK");
    std::vector<std::string> after;
    // Listens longer than SIP's default first retransmission interval of 500 ms, and keeps the
    // first line of whatever arrives.
    for (auto end = clock_type::now() + std::chrono::milliseconds(700); clock_type::now() < end;) {
        pass();
        if (std::string m = server_.receive(10); m != "<none>")
            after.push_back(m.substr(0, m.find("\r\n")));
    }
    // The streamed part is evaluated only when the check fails, that is when the vector has an
    // element, so front is not called on an empty one.
    EXPECT_TRUE(after.empty()) << after.front();
    EXPECT_EQ(l_->current_call, nullptr);
}

// A 488 refuses just the change and the call goes on as it was; a 500 ends the call. The two post
// different events.
TEST_F(InviteAnswerTest, AnswersToAReInviteLeaveTheCallOrFailIt)
{
    struct {
        int code;
        line_event event;
        bool call_kept;
    } cases[] = {
        {488, line_event::lne_invite_fail, true},
        {500, line_event::lne_reinvite_fail, false},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.code);
        std::string invite = dial();
        answer(invite, 200, peer_contact(), sdp_at("127.0.0.1"));
        call *c = l_->current_call;
        ASSERT_NE(c, nullptr);
        ASSERT_EQ(phone_ack(&p_, c), 0);
        ASSERT_EQ(phone_reinvite(&p_, l_, 0), 0);
        ASSERT_NE(c->reinvite_tr, nullptr);
        std::string reinvite = next("INVITE");
        ASSERT_NE(reinvite, "");
        // Drops the answer event of the first 200, leaving only what the re-INVITE's answer posts.
        posted.clear();
        answer(reinvite, k.code);
        EXPECT_EQ(posted, std::vector<line_event>{k.event});
        EXPECT_EQ(l_->current_call == c, k.call_kept);
        // Only the 488 case leaves a call, which is taken down here so that the next dial starts
        // on a free line.
        if (l_->current_call) {
            phone_close_media(&p_, c);
            l_->current_call = nullptr;
            call_destroy(c);
        }
    }
}

} // namespace
