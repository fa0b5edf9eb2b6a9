// Finding the account, line and call of a transaction or dialog over every
// group and line of the phone.
#include "phone_fixture.h"

#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/phone_lookup.h"
#include "vorda/sip/osip_message.h"

#include <osip2/osip_dialog.h>
#include <string>

namespace {

// Builds a phone with two groups of two lines and two accounts each, plants transactions, calls
// and dialogs at known places in it, and checks which object each search returns. Transactions are
// compared by address, so zeroed structures on the stack will do, whereas dialogs need real
// messages, which are parsed from text here. A parsed message belongs to the case, which has to
// free it. The calls belong to the fixture and must leave the lines before the phone is destroyed.
osip_message_t *parsed(const std::string &text)
{
    osip_message_t *m = nullptr;
    osip_message_init(&m);
    EXPECT_EQ(vorda::sip::osip_message_parse(m, text.c_str()), 0) << text;
    return m;
}

// What varies is what a dialog is recognised by, the From and To tags and the Call-ID, plus the
// first line, which makes the text a request or an answer.
std::string sip_message(const std::string &first_line, const std::string &from,
                        const std::string &to, const std::string &call_id)
{
    return first_line + "\r\nVia: SIP/2.0/UDP 127.0.0.1:5062;branch=z9hG4bK77\r\n" +
           "From: " + from + "\r\nTo: " + to + "\r\nCall-ID: " + call_id +
           "\r\nCSeq: 1 INVITE\r\nContact: <sip:2000@127.0.0.1:5062>\r\n"
           "Content-Length: 0\r\n\r\n";
}

} // namespace

class LookupTest : public PhoneTest {
  protected:
    group *groups_[2]{};
    // Indexed by group, then by position in that group's list, so an expected result can be named
    // by its place.
    line *lines_[2][2]{};
    alias *aliases_[2][2]{};
    // Held by value and only lent to the lines, so no list may be left to destroy them.
    call calls_[6]{};

    void SetUp() override
    {
        // The base set-up comes first because it initialises p_, which the groups are created from
        // and pushed into.
        PhoneTest::SetUp();
        for (int g = 0; g < 2; ++g) {
            groups_[g] = group_create(&p_);
            klist_push_back(&p_.groups, groups_[g]);
            for (int i = 0; i < 2; ++i) {
                lines_[g][i] = line_create(groups_[g]);
                klist_push_back(&groups_[g]->lines, lines_[g][i]);
                aliases_[g][i] = alias_create(groups_[g]);
                // Ids begin at 2 while get_alias_by_id counts from 0: asking for 0 finds the
                // account with i_id 2, asking for 1 the one with 3.
                aliases_[g][i]->i_id = 2 + i;
                klist_push_back(&groups_[g]->aliases, aliases_[g][i]);
                contact *c = contact_create(aliases_[g][i]);
                klist_push_back(&aliases_[g][i]->contacts, c);
            }
        }
    }
    void TearDown() override
    {
        // The calls live in the test: take them out of the lines first.
        for (auto &per_group : lines_)
            for (line *l : per_group) {
                l->current_call = nullptr;
                // The popped pointer is dropped on purpose: emptying the list is all that is
                // wanted, since the calls are members of the fixture.
                while (klist_pop(&l->pending)) {
                }
            }
        for (call &c : calls_)
            if (c.dialog)
                osip_dialog_free(c.dialog);
        // Runs last, since it destroys the phone and its lines could otherwise still point at the
        // calls.
        PhoneTest::TearDown();
    }
};

TEST_F(LookupTest, RegisteredAccountAndAccountById)
{
    struct {
        // State 1 counts as registered. The fallback to the first account needs p2p to be 2, and a
        // registered account goes before it: {0, 1, 2} gives index 1, not 0.
        int state0, state1, p2p;
        int want; // index, -1 none
    } cases[] = {
        {0, 0, 0, -1}, {1, 0, 0, 0},  {0, 1, 0, 1},
        {1, 1, 0, 0},  {3, 0, 0, -1}, // unregistering is not registered
        {0, 0, 2, 0},                 // peer to peer: the first one
        {0, 1, 2, 1},  {0, 0, 1, -1},
    };
    group *g = groups_[1];
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.state0 << c.state1 << c.p2p);
        aliases_[1][0]->i_reg_state = c.state0;
        aliases_[1][1]->i_reg_state = c.state1;
        gi_p2p = c.p2p;
        EXPECT_EQ(get_registered_alias(g), c.want < 0 ? nullptr : aliases_[1][c.want]);
    }
    EXPECT_EQ(get_alias_by_id(g, 0), aliases_[1][0]);
    EXPECT_EQ(get_alias_by_id(g, 1), aliases_[1][1]);
    // With the same offset, 2 would need an i_id of 4 and -2 an i_id of 0, and neither account has
    // one.
    EXPECT_EQ(get_alias_by_id(g, 2), nullptr);
    EXPECT_EQ(get_alias_by_id(g, -2), nullptr);
    EXPECT_EQ(get_registered_alias(nullptr), nullptr);
}

TEST_F(LookupTest, AccountOfEachKindOfTransaction)
{
    osip_transaction_t tr[4]{};
    // The last account of the last group, so a search finds it only by walking through both
    // groups.
    alias *owner = aliases_[1][1];
    // The registration's transaction hangs on a contact of the account, the other three on the
    // account itself.
    klist_first(&owner->contacts)->reg_trans = &tr[0];
    owner->inv_trans = &tr[1];
    owner->sub_trans = &tr[2];
    owner->bye_trans = &tr[3];
    struct {
        alias *(*search)(phone *, osip_transaction_t *);
        osip_transaction_t *own;
    } cases[] = {{phone_search_alias_by_transaction, &tr[0]},
                 {phone_search_alias_by_inv_transaction, &tr[1]},
                 {phone_search_alias_by_sub_trans, &tr[2]},
                 {phone_search_alias_by_bye_transaction, &tr[3]}};
    osip_transaction_t stranger{};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(cases[i].search(&p_, cases[i].own), owner);
        EXPECT_EQ(cases[i].search(&p_, &stranger), nullptr);
        // Every other account holds no transaction: none must not match them.
        EXPECT_EQ(cases[i].search(&p_, nullptr), nullptr);
        // Tries the transaction of the next kind, wrapping from 3 to 0. The owner does hold it,
        // but in another field, so this search must not find it.
        EXPECT_EQ(cases[i].search(&p_, &tr[(i + 1) % 4]), nullptr);
    }
    // tr ends with this function, while the contact lives on until the tear-down and must not keep
    // a pointer into it.
    klist_first(&owner->contacts)->reg_trans = nullptr;
}

TEST_F(LookupTest, CallOfATransactionCurrentFirstThenPending)
{
    osip_transaction_t tr[3]{};
    // Line 0 of group 0 holds tr[0] on a pending call; line 1 of group 0 on
    // its current call; group 1 holds tr[1] both ways on one line.
    calls_[0].invite_tr = &tr[0];
    klist_push_back(&lines_[0][0]->pending, &calls_[0]);
    calls_[1].invite_tr = &tr[0];
    lines_[0][1]->current_call = &calls_[1];
    calls_[2].invite_tr = &tr[1];
    calls_[3].invite_tr = &tr[1];
    lines_[1][0]->current_call = &calls_[2];
    // The same transaction is on this line's current call and on its pending one, so the result
    // shows which of the two is looked at first.
    klist_push_back(&lines_[1][0]->pending, &calls_[3]);
    calls_[4].reinvite_tr = &tr[2];
    klist_push_back(&lines_[1][1]->pending, &calls_[4]);
    calls_[5].reinvite_tr = &tr[2];
    lines_[1][1]->current_call = &calls_[5];

    EXPECT_EQ(phone_search_call_by_inv_trans(&p_, &tr[0]), &calls_[0]); // lines in order
    EXPECT_EQ(phone_search_call_by_inv_trans(&p_, &tr[1]), &calls_[2]); // current first
    EXPECT_EQ(phone_search_call_by_inv_trans(&p_, &tr[2]), nullptr);
    // calls_[4] was queued first, yet the current call wins.
    EXPECT_EQ(phone_search_call_by_reinv_trans(&p_, &tr[2]), &calls_[5]);
    EXPECT_EQ(phone_search_call_by_reinv_trans(&p_, &tr[0]), nullptr);
    // Calls without a re-INVITE must not match none.
    EXPECT_EQ(phone_search_call_by_reinv_trans(&p_, nullptr), nullptr);
    EXPECT_EQ(phone_search_call_by_inv_trans(&p_, nullptr), nullptr);

    // The line is that of a current call only.
    EXPECT_EQ(phone_search_line_by_transaction(&p_, &tr[0]), lines_[0][1]);
    EXPECT_EQ(phone_search_line_by_transaction(&p_, &tr[1]), lines_[1][0]);
    // tr[2] is on a current call, but as its re-INVITE, and the line search does not match that.
    EXPECT_EQ(phone_search_line_by_transaction(&p_, &tr[2]), nullptr);
    EXPECT_EQ(phone_search_line_by_transaction(&p_, nullptr), nullptr);
    // The comparison gives 1 for no match: this line has tr[0] on a pending call only.
    EXPECT_EQ(line_search_trans_cmp(lines_[0][0], &tr[0]), 1);
}

// A dialog set up as client by the 200 of an outgoing INVITE: the answer
// matches it as client, a request of the far end as server.
TEST_F(LookupTest, CallOfADialogAsServerOrClient)
{
    osip_message_t *ok = parsed(sip_message("SIP/2.0 200 OK", "<sip:1001@127.0.0.1>;tag=local1",
                                            "<sip:2000@127.0.0.1>;tag=remote1", "cid-1@127.0.0.1"));
    osip_message_t *ok2 =
        parsed(sip_message("SIP/2.0 200 OK", "<sip:1001@127.0.0.1>;tag=local2",
                           "<sip:2000@127.0.0.1>;tag=remote2", "cid-2@127.0.0.1"));
    // As client, the dialog takes its local tag from From and its remote tag from To, here local1
    // and remote1.
    ASSERT_EQ(osip_dialog_init_as_uac(&calls_[0].dialog, ok), 0);
    ASSERT_EQ(osip_dialog_init_as_uac(&calls_[1].dialog, ok2), 0);
    klist_push_back(&lines_[1][0]->pending, &calls_[0]);
    lines_[1][1]->current_call = &calls_[1];
    // This line comes before the others in the search order, so every search has to get past a
    // call whose dialog is null.
    lines_[0][0]->current_call = &calls_[2]; // no dialog at all

    // The far end sends this one, so From and To change places: remote1 is now in From and local1
    // in To.
    osip_message_t *bye =
        parsed(sip_message("BYE sip:1001@127.0.0.1 SIP/2.0", "<sip:2000@127.0.0.1>;tag=remote1",
                           "<sip:1001@127.0.0.1>;tag=local1", "cid-1@127.0.0.1"));
    // Only the far end's tag differs from the request above, so the same Call-ID alone must not be
    // enough for a match.
    osip_message_t *bye_other_tag =
        parsed(sip_message("BYE sip:1001@127.0.0.1 SIP/2.0", "<sip:2000@127.0.0.1>;tag=remote9",
                           "<sip:1001@127.0.0.1>;tag=local1", "cid-1@127.0.0.1"));
    // The reverse case: both tags are those of the first dialog and only the Call-ID differs.
    osip_message_t *stranger =
        parsed(sip_message("SIP/2.0 200 OK", "<sip:1001@127.0.0.1>;tag=local1",
                           "<sip:2000@127.0.0.1>;tag=remote1", "cid-9@127.0.0.1"));

    EXPECT_EQ(phone_search_call_by_dialog_uac(&p_, ok), &calls_[0]);
    EXPECT_EQ(phone_search_call_by_dialog_uac(&p_, ok2), &calls_[1]);
    EXPECT_EQ(phone_search_call_by_dialog_uac(&p_, stranger), nullptr);
    EXPECT_EQ(phone_search_call_by_dialog_uas(&p_, bye), &calls_[0]);
    EXPECT_EQ(phone_search_call_by_dialog_uas(&p_, bye_other_tag), nullptr);
    EXPECT_EQ(phone_search_call_by_dialog_uas(&p_, nullptr), nullptr);
    // Asked directly, both comparisons report a call without a dialog as no match, which is 1.
    EXPECT_EQ(call_dialog_uas_cmp(&calls_[2], bye), 1);
    EXPECT_EQ(call_dialog_uac_cmp(&calls_[2], ok), 1);

    for (osip_message_t *m : {ok, ok2, bye, bye_other_tag, stranger})
        osip_message_free(m);
}
