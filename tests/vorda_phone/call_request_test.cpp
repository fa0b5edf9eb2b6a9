// The requests of a call against golden wire bytes: one row per request form,
// dialogs made by the stack from parsed messages as a live call makes them.
#include "tests/support/sdp_codec.h"
#include "tests/vorda_phone/builder_fixture.h"
#include "platform/syscfg/syscfg.h"
#include "vorda/phone/call_request.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mgcli.h"
#include "vorda/phone/mg_record.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <arpa/inet.h>
#include <osip2/osip_dialog.h>

#include <cstring>
#include <string>

namespace {

// Builds each kind of request a call sends and compares the printed message with a stored file, or
// looks for single headers where one file would not do. SetUp makes a registered account, a line
// and a call; a test adds the dialog, transaction or media its builder reads, then calls the
// builder. A golden_row holds such a build and an optional check of the counters and pointers it
// changed. Re-sent requests are not returned by their builders, so they are taken from the stack's
// transaction queue. Transactions go into a shared list that TearDown empties.
const char GOLDEN_CALL_DIR[] = "tests/data/call_requests/";

// The 200 to the phone's INVITE, from 10.0.0.9 through two record-routes.
const char CALLEE_200[] = "SIP/2.0 200 OK\r\n"
                          "Via: SIP/2.0/UDP 192.168.1.20:5062;rport;branch=z9hG4bK77\r\n"
                          "Via: SIP/2.0/UDP 10.9.9.9;branch=z9hG4bKproxy\r\n"
                          "Record-Route: <sip:rr1.example.net;lr>\r\n"
                          "Record-Route: <sip:rr2.example.net;lr>\r\n"
                          "From: \"Alice\" <sip:100@example.net:5060;user=phone>;tag=ftag\r\n"
                          "To: <sip:200@10.0.0.9:5080>;tag=ttag\r\n"
                          "Call-ID: out1@192.168.1.20\r\n"
                          "CSeq: 2 INVITE\r\n"
                          "Contact: <sip:200@10.0.0.9:5080>\r\n"
                          "Content-Length: 0\r\n\r\n";

// An INVITE the phone answered.
const char CALLER_INVITE[] = "INVITE sip:100@192.168.1.20:5062 SIP/2.0\r\n"
                             "Via: SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bKin1\r\n"
                             "Record-Route: <sip:rr1.example.net;lr>\r\n"
                             "From: <sip:300@10.0.0.7>;tag=rtag\r\n"
                             "To: <sip:100@192.168.1.20>\r\n"
                             "Call-ID: in1@10.0.0.7\r\n"
                             "CSeq: 41 INVITE\r\n"
                             "Contact: <sip:300@10.0.0.7:5080>\r\n"
                             "Content-Length: 0\r\n\r\n";

// The phone's answer to it.
const char CALLER_200[] = "SIP/2.0 200 OK\r\n"
                          "Via: SIP/2.0/UDP 10.0.0.7:5080;branch=z9hG4bKin1\r\n"
                          "From: <sip:300@10.0.0.7>;tag=rtag\r\n"
                          "To: <sip:100@192.168.1.20>;tag=ltag\r\n"
                          "Call-ID: in1@10.0.0.7\r\n"
                          "CSeq: 41 INVITE\r\n"
                          "Contact: <sip:100@192.168.1.20:5062>\r\n"
                          "Content-Length: 0\r\n\r\n";

// The far side's SDP for the ACK tests. It offers PCMU as payload 0, which is the one codec that
// media() puts in the line's table, so the two have a codec in common.
const char OFFER[] = "v=0\r\n"
                     "o=- 1 1 IN IP4 10.0.0.9\r\n"
                     "s=-\r\n"
                     "c=IN IP4 10.0.0.9\r\n"
                     "t=0 0\r\n"
                     "m=audio 40000 RTP/AVP 0 101\r\n"
                     "a=rtpmap:0 PCMU/8000\r\n"
                     "a=rtpmap:101 telephone-event/8000\r\n";

// A text that does not parse is recorded as a failure but does not stop the test, and the caller
// gets an empty message.
sip_message parsed(const char *text)
{
    sip_message m = sip_parsed(text);
    EXPECT_TRUE(m) << text;
    return m;
}

// The caller owns the result and frees it with osip_to_free; the builders do not take it over.
osip_to_t *to_of(const char *text)
{
    osip_to_t *to = nullptr;
    osip_to_init(&to);
    EXPECT_EQ(osip_to_parse(to, text), 0) << text;
    return to;
}

// The one channel of the stand-in gateway client.
channel_info g_channel;

} // namespace

// State for one builder call. The members are public because the golden rows are lambdas outside
// the class that get the fixture as t.
class CallRequestTest : public BuilderTest {
  public:
    // The rows of the golden table reach these.
    using BuilderTest::add_binding;
    using BuilderTest::al_;
    using PhoneTest::p_;
    line *l_ = nullptr;
    call *cl_ = nullptr;
    group *g_ = nullptr;
    // Freed in TearDown: the transactions made by transaction() and those that resent() finds in
    // the stack.
    std::vector<osip_transaction_t *> trs_;
    // Empty until media() fills it with a copy of mgcli_ops, so replacing one entry leaves the
    // real table as it is.
    mgcli_op_table ops_{};
    mgcli mg_{};

    void SetUp() override
    {
        BuilderTest::SetUp();
        // Requests are built without SDP unless a test sets this to 0; the rows that want an
        // answer in the ACK do so and call media() as well.
        gi_invite_non_sdp = 1;
        g_ = klist_first(&p_.groups);
        al_->s_proxy = "proxy.example.net:5071";
        // Makes the account usable for calls: with 0 here build_invite_msg returns -1.
        al_->i_reg_state = 1;
        l_ = line_create(g_);
        klist_push_back(&g_->lines, l_);
        new_call();
    }
    void TearDown() override
    {
        if (cl_) {
            // The loop below frees these transactions, so the call must let go of them first or it
            // would be left with dangling pointers.
            cl_->invite_tr = cl_->reinvite_tr = nullptr;
            cl_->invite_msg = nullptr;
        }
        for (osip_transaction_t *tr : trs_) {
            // Taken off the stack's lists before it is freed, since the lists would otherwise keep
            // a pointer to freed memory.
            osip_remove_transaction(p_.osip, tr);
            osip_transaction_free(tr);
        }
        // mg_ is a member of this fixture and not the line's, so the link is cut before the base
        // class tears the phone down.
        l_->mgcli = nullptr;
        // A global: digits left by one test would become the caller's number in the next INVITE
        // built.
        gs_dial_digits.clear();
        BuilderTest::TearDown();
    }

    // The account's first contact. The tests watch its i_second, which starts at 1 and goes up by
    // one with each INVITE built.
    contact *binding() { return klist_first(&al_->contacts); }

    void new_call()
    {
        // The old call is destroyed before its successor exists, so current_call must be set again
        // below or the line would point at freed memory.
        if (cl_)
            call_destroy(cl_);
        cl_ = call_create(l_);
        l_->current_call = cl_;
    }

    // A caller's dialog from CALLEE_200.
    void uac_dialog()
    {
        sip_message ok = parsed(CALLEE_200);
        // The dialog takes its local CSeq from the response, 2, so the next request that counts in
        // the dialog gets 3.
        ASSERT_EQ(osip_dialog_init_as_uac(&cl_->dialog, ok.get()), 0);
    }
    // A callee's dialog of CALLER_INVITE; nothing sent in it yet.
    void uas_dialog()
    {
        sip_message invite = parsed(CALLER_INVITE);
        sip_message ok = parsed(CALLER_200);
        ASSERT_EQ(osip_dialog_init_as_uas(&cl_->dialog, invite.get(), ok.get()), 0);
        // Without a local number the builders count on from the remote one: the INVITE's 41
        // becomes 42 in a BYE.
        cl_->dialog->local_cseq = -1;
    }
    // A client transaction of `request` (taken over), freed at the end.
    osip_transaction_t *transaction(osip_message_t *request, osip_fsm_type_t type)
    {
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, type, p_.osip, request), 0);
        // No state machine runs here to store the request, and the ACK and CANCEL builders read it
        // from this field. osip_transaction_free frees it along with the transaction.
        tr->orig_request = request;
        trs_.push_back(tr);
        return tr;
    }

    // A gateway client whose only channel has a local RTP endpoint, and a
    // PCMU codec table: what the line's SDP answer needs.
    void media()
    {
        ops_ = mgcli_ops;
        // A lambda has to be without captures to fit a function pointer, which is why the channel
        // it returns is a global and not a member. It ignores its numbers, so any session and
        // channel lead to that one.
        ops_.get_channel_info = [](mgcli *, int, int) { return &g_channel; };
        mg_.ops = &ops_;
        l_->mgcli = &mg_;
        sockaddr_in rtp{};
        rtp.sin_family = AF_INET;
        rtp.sin_port = htons(16384);
        inet_pton(AF_INET, "192.168.1.20", &rtp.sin_addr);
        // Reset on each call, so nothing an earlier test left in the global shows up in this
        // answer.
        g_channel = channel_info{};
        g_channel.local_rtp = rtp;
        cl_->session = 0;
        cl_->channel = 1;
        add_media(l_->codec, 0, "PCMU/8000");
        sdp_message_init(&cl_->remote_sdp);
        ASSERT_EQ(sdp_message_parse(cl_->remote_sdp, OFFER), 0);
    }

    // The message the last credential re-send queued on its transaction.
    sip_message resent()
    {
        osip_list_t *nicts = &p_.osip->osip_nict_transactions;
        // New transactions are appended, so the last one is the latest. With an empty list the
        // index is -1, for which osip_list_get gives null.
        auto *tr =
            static_cast<osip_transaction_t *>(osip_list_get(nicts, osip_list_size(nicts) - 1));
        if (!tr)
            return nullptr;
        // Kept before the queue is looked at, so TearDown also frees a transaction that has no
        // event waiting.
        trs_.push_back(tr);
        // The try form returns null on an empty queue, where osip_fifo_get would block the test.
        auto *event = static_cast<osip_event_t *>(osip_fifo_tryget(tr->transactionff));
        if (!event)
            return nullptr;
        // A message that is already the transaction's orig_request is freed with the transaction,
        // so it is not owned twice and null is returned instead.
        sip_message m(tr->orig_request == event->sip ? nullptr : event->sip);
        // osip_event_free also frees the message in the event, so it is detached before that call.
        event->sip = nullptr;
        osip_event_free(event);
        return m;
    }
};

struct golden_row {
    // Serves as the test's name and, with ".sip" added, as the golden file's, so it must be unique
    // and made of letters, digits and underscores.
    const char *name;
    // Returns 0 with a message in out that the caller owns. It is a plain function pointer, so a
    // row gets at the fixture through t and cannot capture.
    int (*build)(CallRequestTest &t, osip_message_t **out);
    void (*after)(CallRequestTest &t); // checks of what the build changed, or nullptr
};

// Each row is a test of its own with a new fixture, so a row sets just what differs from SetUp.
class CallRequestGolden : public CallRequestTest,
                          public ::testing::WithParamInterface<golden_row> {};

TEST_P(CallRequestGolden, WireBytes)
{
    osip_message_t *m = nullptr;
    ASSERT_EQ(GetParam().build(*this, &m), 0);
    // Owned before the comparison, so the message is freed whether or not it matches the file.
    sip_message owned(m);
    expect_golden(std::string(GetParam().name) + ".sip", m, GOLDEN_CALL_DIR);
    if (GetParam().after)
        GetParam().after(*this);
}

namespace {

int invite_to(CallRequestTest &t, osip_message_t **out, const char *target, int anonymous = 0)
{
    osip_to_t *to = to_of(target);
    // The two nulls stand where invite_resent_with_call_id_from passes the Call-ID and From of an
    // earlier INVITE.
    int rc = build_invite_msg(out, &t.p_, t.l_, to, nullptr, nullptr, anonymous);
    osip_to_free(to);
    return rc;
}

// The INVITE of an outgoing call, as its transaction keeps it.
osip_message_t *sent_invite(CallRequestTest &t)
{
    osip_message_t *m = nullptr;
    // The proxy stays set on the account after this INVITE, so the ACK or CANCEL built next sees
    // it as well.
    t.al_->s_outbound_proxy = "obp.example.net:5090";
    EXPECT_EQ(invite_to(t, &m, "<sip:200@10.0.0.9:5080>"), 0);
    // A second Via and a Route beyond what the builder wrote; the golden files of the ACK and the
    // CANCEL show what becomes of them.
    osip_message_set_via(m, "SIP/2.0/UDP 10.9.9.9;branch=z9hG4bKsecond");
    osip_message_set_route(m, "<sip:rr9.example.net;lr>");
    return m;
}

int bye_of(CallRequestTest &t, osip_message_t **out)
{
    return build_bye_msg(out, &t.p_, t.cl_);
}

const golden_row GOLDEN_ROWS[] = {
    {"invite_target_port",
     [](CallRequestTest &t, osip_message_t **out) {
         // Besides the port the target has a display name, a URI parameter and a tag. The tag
         // matters because a tag in To marks a request as belonging to an existing dialog, which a
         // new call's INVITE does not.
         return invite_to(t, out, "\"Bob\" <sip:200@10.0.0.9:5080;x=1>;tag=no");
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.binding()->i_second, 2); }},
    {"invite_no_port",
     [](CallRequestTest &t, osip_message_t **out) {
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_no_host_proxy",
     [](CallRequestTest &t, osip_message_t **out) {
         osip_to_t *to = nullptr;
         osip_to_init(&to);
         // Put together by hand, since the text "sip:200" would be parsed with 200 as the host.
         // The strings come from osip_strdup because osip_to_free releases them.
         osip_uri_init(&to->url);
         to->url->scheme = osip_strdup("sip");
         to->url->username = osip_strdup("200");
         int rc = build_invite_msg(out, &t.p_, t.l_, to, nullptr, nullptr, 0);
         osip_to_free(to);
         return rc;
     },
     nullptr},
    {"invite_anonymous_pmode0",
     [](CallRequestTest &t, osip_message_t **out) {
         // This row and the next differ in gi_pmode alone; both ask for an anonymous caller
         // through the last argument.
         gi_pmode = 0;
         return invite_to(t, out, "<sip:200@10.0.0.9>", 1);
     },
     nullptr},
    {"invite_anonymous_pmode1",
     [](CallRequestTest &t, osip_message_t **out) {
         gi_pmode = 1;
         return invite_to(t, out, "<sip:200@10.0.0.9>", 1);
     },
     nullptr},
    {"invite_no_display_name",
     [](CallRequestTest &t, osip_message_t **out) {
         t.binding()->s_display_name.clear();
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_escaped_user",
     [](CallRequestTest &t, osip_message_t **out) {
         // A '#' or a space cannot stand unescaped in the user part of a URI. The dialled digits
         // bring them to the caller's side, while the target's user is *31#200, already escaped.
         gs_dial_digits = "*#31#1 00";
         return invite_to(t, out, "<sip:%2A31%23200@10.0.0.9>");
     },
     nullptr},
    {"invite_rpid",
     [](CallRequestTest &t, osip_message_t **out) {
         t.l_->rpid_name = "Front Desk";
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_rpid_quote",
     [](CallRequestTest &t, osip_message_t **out) {
         // Quote and backslash have to be escaped inside a quoted name; left as they are, the
         // quote would end it early and the rest would be read as an address.
         t.l_->rpid_name = "Ev\"il\\ <sip:x@y>";
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_rpid_127",
     [](CallRequestTest &t, osip_message_t **out) {
         // The cut falls inside the two bytes of the é.
         t.l_->rpid_name = std::string(67, 'n') + "\xc3\xa9" + "mmm";
         // The value may have 127 bytes. The quote before the name takes 1 and the text from the
         // closing quote on takes 58, which leaves 68 for the name. The 67 letters fit, and byte
         // 68 is the first half of the é.
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_replaces",
     [](CallRequestTest &t, osip_message_t **out) {
         return invite_to(
             t, out,
             "<sip:300@10.0.0.7;Replaces=in1%4010.0.0.7%3Bto-tag%3Dltag%3Bfrom-tag%3Drtag>");
     },
     nullptr},
    {"invite_fast_crypt_mac",
     [](CallRequestTest &t, osip_message_t **out) {
         gi_fast_crypt = 1;
         setsyscfg("MAC0%-", "00:11:22:33:44:55");
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_outbound_proxy",
     [](CallRequestTest &t, osip_message_t **out) {
         t.al_->s_outbound_proxy = "obp.example.net:5090";
         return invite_to(t, out, "<sip:200@10.0.0.9>");
     },
     nullptr},
    {"invite_resent_with_call_id_from",
     [](CallRequestTest &t, osip_message_t **out) {
         osip_message_t *first = nullptr;
         if (invite_to(t, &first, "<sip:200@10.0.0.9>") != 0)
             return -1;
         // The first INVITE has to outlive the second build, which is handed its Call-ID and From
         // by pointer. Both builds count, so i_second goes from 1 to 3.
         sip_message owned(first);
         osip_to_t *to = to_of("<sip:200@10.0.0.9>");
         int rc = build_invite_msg(out, &t.p_, t.l_, to, first->call_id, first->from, 0);
         osip_to_free(to);
         return rc;
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.binding()->i_second, 3); }},
    {"reinvite",
     [](CallRequestTest &t, osip_message_t **out) {
         // The dialog comes first: without one the builder returns -1.
         t.uac_dialog();
         t.al_->s_outbound_proxy = "obp.example.net:5090";
         t.l_->rpid_name = "Front Desk";
         return build_reinvite_msg(out, &t.p_, t.l_, t.al_);
     },
     nullptr},
    {"ack_cseq_of_call_vias_of_response",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         osip_transaction_t *tr = t.transaction(sent_invite(t), ICT);
         sip_message ok = parsed(CALLEE_200);
         // Released to the transaction, which frees its last_response itself.
         tr->last_response = ok.release();
         t.cl_->invite_tr = tr;
         // A number set on the call goes before the dialog's 2 and serves one ACK: the check below
         // expects it back at 0.
         t.cl_->ack_cseq = 7;
         return build_ack_msg(out, &t.p_, t.cl_);
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.cl_->ack_cseq, 0); }},
    {"ack_dialog_cseq_new_via",
     [](CallRequestTest &t, osip_message_t **out) {
         // With no INVITE transaction and no ack_cseq on the call, the dialog is the source left
         // for the CSeq, and there is no response to take Vias from.
         t.uac_dialog();
         t.al_->s_outbound_proxy = "obp.example.net:5090";
         return build_ack_msg(out, &t.p_, t.cl_);
     },
     nullptr},
    {"ack_sdp_answer",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         t.media();
         // Asks for the answer to be carried in the ACK. The builder keeps it in the call's
         // local_sdp, which the check looks at.
         gi_invite_non_sdp = 0;
         return build_ack_msg(out, &t.p_, t.cl_);
     },
     [](CallRequestTest &t) { EXPECT_NE(t.cl_->local_sdp, nullptr); }},
    {"ack_during_reinvite",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         t.media();
         gi_invite_non_sdp = 0;
         osip_message_t *re = nullptr;
         if (build_reinvite_msg(&re, &t.p_, t.l_, t.al_) != 0)
             return -1;
         // The one difference from ack_sdp_answer is this pending re-INVITE, and it is enough for
         // local_sdp to stay null.
         t.cl_->reinvite_tr = t.transaction(re, ICT);
         return build_ack_msg(out, &t.p_, t.cl_);
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.cl_->local_sdp, nullptr); }},
    {"cancel",
     [](CallRequestTest &t, osip_message_t **out) {
         // The call has no dialog at this point. A CANCEL is matched to its INVITE by the top Via
         // and the CSeq number, so it is built from the request that the transaction kept.
         t.cl_->invite_tr = t.transaction(sent_invite(t), ICT);
         return build_cancel_msg(out, &t.p_, t.cl_);
     },
     nullptr},
    {"bye_contact_counter",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         // With a contact on the call the BYE is numbered from that contact: i_second goes from 4
         // to 5, and the dialog's own local_cseq stays at 2.
         t.cl_->contact = t.binding();
         t.binding()->i_second = 4;
         return bye_of(t, out);
     },
     [](CallRequestTest &t) {
         EXPECT_EQ(t.binding()->i_second, 5);
         EXPECT_EQ(t.cl_->dialog->local_cseq, 2);
     }},
    {"bye_answered_remote_cseq",
     [](CallRequestTest &t, osip_message_t **out) {
         // No contact and no local number, so the count goes on from the caller's 41.
         t.uas_dialog();
         t.al_->s_outbound_proxy = "obp.example.net:5090";
         return bye_of(t, out);
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.cl_->dialog->remote_cseq, 42); }},
    {"bye_local_cseq",
     [](CallRequestTest &t, osip_message_t **out) {
         // No contact but a local number, so the dialog's 2 becomes 3.
         t.uac_dialog();
         return bye_of(t, out);
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.cl_->dialog->local_cseq, 3); }},
    {"refer",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uas_dialog();
         osip_to_t *to = to_of("<sip:400@10.0.0.8>");
         int rc = build_refer_msg(out, &t.p_, t.cl_, to, nullptr, nullptr);
         osip_to_free(to);
         return rc;
     },
     nullptr},
    {"refer_server",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         t.p_.domain = "pbx.example.net";
         osip_to_t *to = to_of("<sip:400@10.0.0.8>");
         // The last argument names the server. The plain refer row passes null there and leaves
         // p_.domain as SetUp made it.
         int rc = build_refer_msg(out, &t.p_, t.cl_, to, nullptr, "proxy.example.net:5071");
         osip_to_free(to);
         return rc;
     },
     nullptr},
    {"notify_sipfrag_answered",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uas_dialog();
         return build_notify_msg(out, &t.p_, t.cl_, "refer", "terminated", "SIP/2.0 200 OK\r\n");
     },
     [](CallRequestTest &t) { EXPECT_EQ(t.cl_->dialog->remote_cseq, 42); }},
    {"notify_answered_contact",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uas_dialog();
         // The contact's counter comes before the dialog's here, so remote_cseq stays at 41;
         // without a contact, as in the row above, it moves to 42.
         t.cl_->contact = t.binding();
         t.binding()->i_second = 9;
         return build_notify_msg(out, &t.p_, t.cl_, "refer", "terminated", nullptr);
     },
     [](CallRequestTest &t) {
         EXPECT_EQ(t.cl_->dialog->remote_cseq, 41);
         EXPECT_EQ(t.binding()->i_second, 10);
     }},
    {"notify_local_cseq_contact",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         // Unlike a BYE with a contact, this NOTIFY moves both counters: local_cseq from 2 to 3
         // and i_second from 9 to 10.
         t.cl_->contact = t.binding();
         t.binding()->i_second = 9;
         return build_notify_msg(out, &t.p_, t.cl_, "refer", "terminated", nullptr);
     },
     [](CallRequestTest &t) {
         EXPECT_EQ(t.cl_->dialog->local_cseq, 3);
         EXPECT_EQ(t.binding()->i_second, 10);
     }},
    {"info_default_type",
     [](CallRequestTest &t, osip_message_t **out) {
         t.uac_dialog();
         // The call has no contact here, yet the account's binding is counted along with the
         // dialog: i_second goes from 1 to 2 and local_cseq from 2 to 3.
         return build_info_msg(out, t.l_, nullptr);
     },
     [](CallRequestTest &t) {
         EXPECT_EQ(t.cl_->dialog->local_cseq, 3);
         EXPECT_EQ(t.binding()->i_second, 2);
     }},
    {"info_flash_hook_account_by_from",
     [](CallRequestTest &t, osip_message_t **out) {
         // The answered call is of the second account, not the line's.
         alias *other = alias_create(t.g_);
         other->s_home_domain = "other.example";
         klist_push_back(&t.g_->aliases, other);
         contact *ct = CallRequestTest::add_binding(other, "300", "");
         // The phone's user in this dialog is 100. Renaming the first account's binding to 101
         // leaves the second account's as the match, although current_alias still names the first.
         t.binding()->s_dial_digits = "101";
         ct->s_dial_digits = "100";
         // Far from the first binding's 1, so the two counters cannot be mistaken for each other.
         ct->i_second = 20;
         t.l_->current_alias = t.al_;
         t.uas_dialog();
         return build_info_msg(out, t.l_, "application/broadsoft");
     },
     nullptr},
};

INSTANTIATE_TEST_SUITE_P(Rows, CallRequestGolden, ::testing::ValuesIn(GOLDEN_ROWS),
                         [](const ::testing::TestParamInfo<golden_row> &row) {
                             return std::string(row.param.name);
                         });

} // namespace

TEST_F(CallRequestTest, DialledNumberServesOneInvite)
{
    // The dialled digits take the place of the account's 100 in From, Contact and Remote-Party-ID.
    gs_dial_digits = "555";
    l_->rpid_name = "Desk";
    osip_message_t *m = nullptr;
    ASSERT_EQ(invite_to(*this, &m, "<sip:200@10.0.0.9>"), 0);
    sip_message first(m);
    std::string text = sip_printed(m);
    EXPECT_NE(text.find("From: \"Alice\" <sip:555@example.net:5060;user=phone>"),
              std::string::npos);
    EXPECT_NE(text.find("Contact: <sip:555@192.168.1.20:5062>"), std::string::npos);
    EXPECT_NE(text.find("\"Desk\"<sip:555@example.net>"), std::string::npos);
    // The builder uses the digits up, which is what lets the second INVITE below fall back to 100.
    EXPECT_TRUE(gs_dial_digits.empty());

    ASSERT_EQ(invite_to(*this, &m, "<sip:200@10.0.0.9>"), 0);
    sip_message second(m);
    text = sip_printed(m);
    EXPECT_NE(text.find("<sip:100@example.net:5060;user=phone>"), std::string::npos);
    EXPECT_EQ(text.find("555"), std::string::npos);
}

// Texts from peers or the UI that would end a header early.
TEST_F(CallRequestTest, ControlBytesFailTheBuilder)
{
    // Unescaped, the first value contains a CR LF and the second a lone LF; either would start a
    // new header line in the printed message.
    const char *targets[] = {
        "<sip:300@10.0.0.7;replaces=abc%0D%0AX-Evil%3A1>",
        "<sip:300@10.0.0.7;replaces=abc%0AX-Evil%3A1>",
    };
    for (const char *target : targets) {
        SCOPED_TRACE(target);
        osip_message_t *m = nullptr;
        EXPECT_EQ(invite_to(*this, &m, target), -1);
        EXPECT_EQ(m, nullptr);
    }
    // The same bytes, this time raw and from the display name, so the check cannot rest on URI
    // unescaping alone.
    l_->rpid_name = "Desk\r\nX-Evil: 1";
    osip_message_t *m = nullptr;
    EXPECT_EQ(invite_to(*this, &m, "<sip:200@10.0.0.9>"), -1);
    EXPECT_EQ(m, nullptr);
    // No failed build above used up a number, so the next good INVITE continues without a gap.
    EXPECT_EQ(binding()->i_second, 1);
}

TEST_F(CallRequestTest, RpidNameGivesWayToTheLimit)
{
    l_->rpid_name = std::string(200, 'x');
    osip_message_t *m = nullptr;
    ASSERT_EQ(invite_to(*this, &m, "<sip:200@10.0.0.9>"), 0);
    sip_message owned(m);
    osip_header_t *rpid = nullptr;
    osip_message_header_get_byname(m, "Remote-Party-ID", 0, &rpid);
    ASSERT_NE(rpid, nullptr);
    std::string value = rpid->hvalue;
    // Of the 200 letters 68 are kept: 127 less the opening quote and the 58 bytes from the closing
    // quote on.
    EXPECT_EQ(value.size(), 127u);
    // The name alone is shortened. The closing quote, the address and the parameters must stay
    // whole, or the header could no longer be read.
    EXPECT_NE(value.find("\"<sip:100@example.net>;party=calling;screen=no;privacy=off"),
              std::string::npos);
}

TEST_F(CallRequestTest, FailuresLeaveNothing)
{
    osip_message_t *m = nullptr;
    // One m serves the calls below, so the single null check after them shows that none left a
    // message behind.
    EXPECT_EQ(build_reinvite_msg(&m, &p_, l_, al_), -1); // no dialog
    EXPECT_EQ(build_ack_msg(&m, &p_, cl_), -1);
    EXPECT_EQ(build_bye_msg(&m, &p_, nullptr), -1);
    EXPECT_EQ(build_refer_msg(&m, &p_, cl_, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(build_notify_msg(&m, &p_, cl_, "refer", "terminated", nullptr), -1);
    EXPECT_EQ(build_info_msg(&m, l_, nullptr), -1);
    EXPECT_EQ(build_cancel_msg(&m, &p_, cl_), -1); // no INVITE transaction
    EXPECT_EQ(build_cancel_msg(&m, &p_, nullptr), -1);
    EXPECT_EQ(m, nullptr);

    // No SDP answer without a channel with a local RTP endpoint.
    uac_dialog();
    gi_invite_non_sdp = 0;
    sdp_message_init(&cl_->remote_sdp);
    ASSERT_EQ(sdp_message_parse(cl_->remote_sdp, OFFER), 0);
    // A dialog and a remote SDP are there but the line has no gateway client, so no address for
    // the answer can be found and the whole ACK is given up.
    EXPECT_EQ(build_ack_msg(&m, &p_, cl_), -1);
    EXPECT_EQ(m, nullptr);

    // No account at all.
    al_->i_reg_state = 0;
    // With its one account unregistered, the line has nobody to call as.
    EXPECT_EQ(invite_to(*this, &m, "<sip:200@10.0.0.9>"), -1);
    EXPECT_EQ(m, nullptr);
}

TEST_F(CallRequestTest, ReferResentWithCredentials)
{
    uac_dialog();
    // Set before the REFER is built, so the request counts on this binding: i_second is 2 after it
    // and 3 after the re-send.
    cl_->contact = binding();
    osip_message_t *refer = nullptr;
    osip_to_t *to = to_of("<sip:400@10.0.0.8>");
    ASSERT_EQ(build_refer_msg(&refer, &p_, cl_, to, nullptr, nullptr), 0);
    osip_to_free(to);
    sip_message first(refer);
    EXPECT_NE(sip_printed(refer).find("Refer-to: <sip:400@10.0.0.8>"), std::string::npos);
    // Asks for credentials twice, from the proxy for example.net and from the server for other, so
    // one re-send has both challenges to answer.
    sip_message challenge =
        parsed("SIP/2.0 407 Proxy Authentication Required\r\n"
               "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n"
               "From: <sip:100@example.net>;tag=ftag\r\nTo: <sip:200@10.0.0.9>;tag=ttag\r\n"
               "Call-ID: out1@192.168.1.20\r\nCSeq: 2 REFER\r\n"
               "Proxy-Authenticate: Digest realm=\"example.net\", nonce=\"n1\"\r\n"
               "WWW-Authenticate: Digest realm=\"other\", nonce=\"n2\"\r\n"
               "Content-Length: 0\r\n\r\n");
    // Set after the first REFER was built. The re-send must not pick it up as a Route, which is
    // checked below.
    al_->s_outbound_proxy = "obp.example.net:5090";
    ASSERT_EQ(build_refer_msg_with_auth(refer, challenge.get(), nullptr, binding(), cl_), 0);
    EXPECT_EQ(binding()->i_second, 3);
    sip_message sent = resent();
    ASSERT_TRUE(sent);
    std::string text = sip_printed(sent.get());
    // The digest's URI has no port, although the dialog's contact is at 5080.
    EXPECT_NE(text.find("uri=\"sip:200@10.0.0.9\""), std::string::npos) << text;
    // The header name is spelled Refer-To in the re-send and Refer-to in the first request. find()
    // minds the case, so the two checks are not interchangeable.
    EXPECT_NE(text.find("Refer-To: <sip:400@10.0.0.8>"), std::string::npos);
    EXPECT_EQ(text.find("Route:"), std::string::npos);
    expect_golden("refer_with_auth.sip", sent.get(), GOLDEN_CALL_DIR);
}

TEST_F(CallRequestTest, ByeResentWithCredentials)
{
    uac_dialog();
    al_->s_outbound_proxy = "obp.example.net:5090";
    osip_message_t *bye = nullptr;
    ASSERT_EQ(bye_of(*this, &bye), 0);
    sip_message first(bye);
    // A marker that must not be dereferenced: it just has to be non-null, to show whether the
    // builder clears the field.
    al_->bye_trans = reinterpret_cast<osip_transaction_t *>(this);
    sip_message challenge =
        parsed("SIP/2.0 401 Unauthorized\r\n"
               "Via: SIP/2.0/UDP 192.168.1.20:5062;branch=z9hG4bK1\r\n"
               "From: <sip:100@example.net>;tag=ftag\r\nTo: <sip:200@10.0.0.9>;tag=ttag\r\n"
               "Call-ID: out1@192.168.1.20\r\nCSeq: 3 BYE\r\n"
               "WWW-Authenticate: Digest realm=\"example.net\", nonce=\"n2\", qop=\"auth\"\r\n"
               "Content-Length: 0\r\n\r\n");
    // No binding of the From user: nothing goes out.
    sip_message stranger = parsed(CALLER_INVITE);
    // The From user here is 300, which no contact of the account has. The failed call must also
    // leave bye_trans as it was.
    EXPECT_EQ(build_bye_msg_with_auth(bye, challenge.get(), stranger.get(), al_), -1);
    EXPECT_NE(al_->bye_trans, nullptr);

    // With qop="auth" the digest includes a client nonce of random bytes. Fixed bytes make the
    // response the same on each run, which the golden file depends on.
    vorda::sip::sip_random_bytes = [](void *out, std::size_t size) {
        std::memset(out, 0xab, size);
    };
    ASSERT_EQ(build_bye_msg_with_auth(bye, challenge.get(), bye, al_), 0);
    EXPECT_EQ(al_->bye_trans, nullptr);
    sip_message sent = resent();
    ASSERT_TRUE(sent);
    std::string text = sip_printed(sent.get());
    // The first BYE went out as 3, one above the dialog's 2. A request repeated with credentials
    // is a new transaction and takes the next number.
    EXPECT_NE(text.find("CSeq: 4 BYE"), std::string::npos) << text;
    EXPECT_NE(text.find("uri=\"sip:200@10.0.0.9\""), std::string::npos);
    expect_golden("bye_with_auth.sip", sent.get(), GOLDEN_CALL_DIR);
}
