// A phone with accounts, transactions made by phone_send_request and parsed
// answers to them, and a look at what the timers have armed.
#pragma once

#include "phone_fixture.h"

#include "vorda/phone/alias.h"
#include "vorda/phone/group.h"
#include "vorda/phone/line.h"
#include "vorda/phone/send.h"
#include "vorda/sip/osip_message.h"
#include "vorda/sip/osip_timer.h"

#include <string>

class TransTest : public PhoneTest {
  protected:
    udp_server server_;
    int branch_ = 0;

    void SetUp() override
    {
        PhoneTest::SetUp();
        open_socket(server_.address());
    }
    void TearDown() override
    {
        for (klist_item *g = p_.groups.head; g; g = g->next)
            for (klist_item *a = klist_element<group>(g)->aliases.head; a; a = a->next)
                for (klist_item *c = klist_element<alias>(a)->contacts.head; c; c = c->next)
                    drop_challenge(klist_element<contact>(c));
        PhoneTest::TearDown();
    }

    // An account of `g` (a new group when nullptr) with one binding per number.
    alias *account(group *g, std::initializer_list<const char *> numbers)
    {
        if (!g) {
            g = group_create(&p_);
            klist_push_back(&p_.groups, g);
        }
        alias *al = alias_create(g);
        al->s_server = server_.address();
        al->i_id = g->aliases.count + 1;
        int id = 0;
        for (const char *n : numbers) {
            contact *c = contact_create(al);
            c->i_id = id++;
            c->s_dial_digits = n;
            c->s_login = n;
            klist_push_back(&al->contacts, c);
        }
        klist_push_back(&g->aliases, al);
        return al;
    }

    // A new group of the phone with one line of id `id`; nullptr when none can be made.
    line *group_line(group **g, int32_t id = 0)
    {
        *g = group_create(&p_);
        klist_push_back(&p_.groups, *g);
        line *l = line_create(*g);
        if (!l)
            return nullptr;
        l->id = id;
        klist_push_back(&(*g)->lines, l);
        return l;
    }

    static contact *binding(alias *al, int index = 0)
    {
        klist_item *n = al->contacts.head;
        for (; n && index; --index)
            n = n->next;
        return klist_element<contact>(n);
    }

    static osip_message_t *parse(const std::string &text)
    {
        osip_message_t *m = nullptr;
        osip_message_init(&m);
        EXPECT_EQ(vorda::sip::osip_message_parse(m, text.c_str()), 0) << text;
        return m;
    }

    std::string request_text(const char *method, const char *user, const std::string &extra = "")
    {
        std::string n = std::to_string(++branch_);
        return std::string(method) + " sip:" + server_.address() +
               " SIP/2.0\r\n"
               "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=z9hG4bK" +
               n + "\r\nFrom: <sip:" + user + "@home.example>;tag=f" + n + "\r\nTo: <sip:" + user +
               "@home.example>\r\nCall-ID: c" + n + "\r\nCSeq: 2 " + method + "\r\n" + extra +
               "Content-Length: 0\r\n\r\n";
    }

    // A request of the phone in its own client transaction, sent by the stack.
    osip_transaction_t *send(const char *method, const char *user = "1001")
    {
        osip_transaction_t *tr = phone_send_request(&a_, parse(request_text(method, user)));
        EXPECT_NE(tr, nullptr);
        vorda::sip::osip_timer_execute_nict(p_.osip);
        return tr;
    }

    // A server transaction of a received request, as the stack makes it;
    // `owned` gives it the app as owner.
    osip_transaction_t *server_transaction(osip_fsm_type_t type, const char *method, bool owned)
    {
        osip_message_t *request = parse(request_text(method, "9"));
        osip_transaction_t *tr = nullptr;
        EXPECT_EQ(osip_transaction_init(&tr, type, p_.osip, request), 0);
        tr->orig_request = request;
        if (owned)
            osip_transaction_set_your_instance(tr, &a_);
        return tr;
    }

    // A REGISTER of the binding, under way.
    osip_transaction_t *send_register(contact *c)
    {
        osip_transaction_t *tr = send("REGISTER", c->s_dial_digits.c_str());
        c->reg_trans = tr;
        return tr;
    }

    // The answer `code` to the transaction's request, kept by the transaction
    // as the stack keeps it. `user` replaces the From user when not nullptr.
    osip_message_t *answer(osip_transaction_t *tr, int code, const std::string &headers = "",
                           const char *user = nullptr)
    {
        osip_message_t *req = tr->orig_request;
        std::string from_user = user ? user : req->from->url->username;
        std::string text = "SIP/2.0 " + std::to_string(code) +
                           " Answer\r\n"
                           "Via: SIP/2.0/UDP 127.0.0.1:5060;branch=" +
                           via_branch(req) + "\r\nFrom: <sip:" + from_user +
                           "@home.example>;tag=" + from_tag(req) + "\r\nTo: <sip:" + from_user +
                           "@home.example>;tag=srv\r\nCall-ID: " + req->call_id->number +
                           "\r\nCSeq: " + req->cseq->number + " " + req->cseq->method + "\r\n" +
                           headers + "Content-Length: 0\r\n\r\n";
        osip_message_t *m = parse(text);
        if (tr->last_response)
            osip_message_free(tr->last_response);
        tr->last_response = m;
        return m;
    }

    // ms until the earliest callback(arg) is due, -1 when none is armed.
    long armed_ms(ktimer_cb callback, const void *arg)
    {
        for (klist_item *n = a_.timers.items.head; n; n = n->next) {
            auto *t = klist_element<ktimer_item>(n);
            if (t->callback == callback && t->arg == arg)
                return (t->expire.tv_sec - fake_now.tv_sec) * 1000 +
                       (t->expire.tv_usec - fake_now.tv_usec) / 1000;
        }
        return -1;
    }

    int handed_over(const osip_transaction_t *tr)
    {
        int n = 0;
        for (klist_item *i = p_.finished.head; i; i = i->next)
            n += i->element == tr;
        return n;
    }

  private:
    // Bindings live as long as the daemon; a test's must not outlive it.
    static void drop_challenge(contact *c)
    {
        osip_www_authenticate_free(c->www_auth);
        osip_proxy_authenticate_free(c->proxy_auth);
        osip_from_free(c->saved_from);
        c->www_auth = nullptr;
        c->proxy_auth = nullptr;
        c->saved_from = nullptr;
    }
    static std::string via_branch(osip_message_t *m)
    {
        osip_via_t *via = nullptr;
        osip_generic_param_t *b = nullptr;
        osip_message_get_via(m, 0, &via);
        osip_via_param_get_byname(via, const_cast<char *>("branch"), &b);
        return b ? b->gvalue : "";
    }
    static std::string from_tag(osip_message_t *m)
    {
        osip_generic_param_t *tag = nullptr;
        osip_from_get_tag(m->from, &tag);
        return tag ? tag->gvalue : "";
    }
};
