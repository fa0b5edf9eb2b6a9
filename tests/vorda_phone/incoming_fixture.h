// A phone with one group of two lines and one account, each line with its
// UI peer and its channel at a running mgw, to which the test sends requests
// through the phone's receive chain and reads the answers the stack sends.
#pragma once

#include "tests/support/inet.h"
#include "tests/support/mgw_ctl.h"
#include "tests/support/ui_peer.h"
#include "tests/vorda_phone/line_mg_fixture.h"
#include "tests/vorda_phone/trans_fixture.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/transport.h"
#include "vorda/phone/ui_channel.h"
#include "vorda/sip/sources.h"

#include "platform/root/phone_path.h"

#include <memory>
#include <string>
#include <vector>

class IncomingTest : public TransTest {
  protected:
    temp_phone_root root_;
    peer_process mgw_;
    std::string gw_path_ = root_.make_path("/tmp/mg0");
    std::string state_ = root_.dir() + "/var/lib/mgw";
    group *g_ = nullptr;
    alias *account_ = nullptr;
    line *lines_[2] = {};
    std::unique_ptr<ui_peer> ui_[2];
    int seq_ = 0;

    static constexpr const char *STRANGER = "192.0.2.77";

    void SetUp() override
    {
        TransTest::SetUp();
        ASSERT_TRUE(start_mgw(mgw_, gw_path_, state_, root_.dir() + "/mgw.out"));
        p_.contact_addr = "10.0.0.1";
        g_ = group_create(&p_);
        klist_push_back(&p_.groups, g_);
        account_ = account(g_, {"1001"});
        account_->i_call_waiting = 1;
        for (int i = 0; i < 2; ++i) {
            line *l = line_create(g_);
            l->id = i + 1;
            l->state = static_cast<int32_t>(line_state::LS_IDLE);
            klist_push_back(&g_->lines, l);
            ASSERT_TRUE(connect_line_mg(l, gw_path_));
            ui_[i] = std::make_unique<ui_peer>(i);
            ASSERT_TRUE(ui_[i]->ok());
            l->ui_path = ui_[i]->path();
            l->ui_cli_path = phone_path(("/tmp/.palto_cli" + std::to_string(i)).c_str());
            ASSERT_EQ(line_connect_ui(l, &a_.sockets), 0);
            lines_[i] = l;
        }
        reports(0);
        reports(1);
    }
    void TearDown() override
    {
        TransTest::TearDown();
        // Before a new SetUp binds the same paths.
        for (auto &ui : ui_)
            ui.reset();
        mgw_.stop();
        vorda::sip::sip_sources_reset();
    }

    static std::string offer(const std::string &addr = "192.0.2.5")
    {
        return "v=0\r\no=- 1 1 IN IP4 " + addr + "\r\ns=-\r\nc=IN IP4 " + addr +
               "\r\nt=0 0\r\nm=audio 4000 RTP/AVP 0 101\r\na=rtpmap:0 PCMU/8000\r\n"
               "a=rtpmap:101 telephone-event/8000\r\n";
    }

    // An INVITE to `user` from 2002, answered to the test's socket; `extra`
    // holds whole header lines, `body` an SDP (none when empty).
    std::string invite(std::string user, const std::string &extra = "",
                       const std::string &body = offer(), const std::string &call_id = "")
    {
        std::string n = std::to_string(++seq_);
        std::string id = call_id.empty() ? "in" + n : call_id;
        // "user;params": the parameters go to the Request-URI alone.
        std::string params;
        if (auto semi = user.find(';'); semi != std::string::npos) {
            params = user.substr(semi);
            user = user.substr(0, semi);
        }
        std::string text = "INVITE sip:" + user + "@10.0.0.1" + params +
                           " SIP/2.0\r\n"
                           "Via: SIP/2.0/UDP " +
                           server_.address() + ";branch=z9hG4bKinv" + n +
                           "\r\n"
                           "From: \"Bob\" <sip:2002@peer.example>;tag=from" +
                           id + "\r\nTo: <sip:" + user + "@10.0.0.1>\r\nCall-ID: " + id +
                           "\r\nCSeq: 1 INVITE\r\nContact: <sip:2002@" + server_.address() +
                           ">\r\nMax-Forwards: 70\r\n" + extra;
        if (!body.empty())
            text += "Content-Type: application/sdp\r\n";
        return text + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // A request of the peer in the INVITE's dialog (To tag `to_tag`).
    std::string in_dialog(const char *method, const std::string &call_id, const std::string &to_tag,
                          int cseq)
    {
        std::string n = std::to_string(++seq_);
        return std::string(method) + " sip:1001@10.0.0.1 SIP/2.0\r\nVia: SIP/2.0/UDP " +
               server_.address() + ";branch=z9hG4bKreq" + n +
               "\r\nFrom: \"Bob\" <sip:2002@peer.example>;tag=from" + call_id +
               "\r\nTo: <sip:1001@10.0.0.1>" + (to_tag.empty() ? "" : ";tag=" + to_tag) +
               "\r\nCall-ID: " + call_id + "\r\nCSeq: " + std::to_string(cseq) + " " + method +
               "\r\nMax-Forwards: 70\r\nContent-Length: 0\r\n\r\n";
    }

    // `text` through the phone's receive chain as a datagram from `source`,
    // then the stack runs; every datagram the phone sent back, in order.
    std::vector<std::string> deliver(const std::string &text, const char *source = STRANGER)
    {
        std::vector<char> buf(text.begin(), text.end());
        buf.push_back('\0');
        transport_receive(&a_, buf.data(), static_cast<int>(text.size()), ipv4_addr(source, 5060));
        std::vector<std::string> out;
        for (int pass = 0; pass < 4; ++pass) {
            osip_ist_execute(p_.osip);
            osip_nist_execute(p_.osip);
            run_pass();
            for (std::string m = server_.receive(pass ? 20 : 100); m != "<none>";
                 m = server_.receive(20))
                out.push_back(m);
        }
        return out;
    }

    static int status_of(const std::string &m)
    {
        return m.rfind("SIP/2.0 ", 0) == 0 ? std::atoi(m.c_str() + 8) : -1;
    }
    static std::vector<int> statuses(const std::vector<std::string> &answers)
    {
        std::vector<int> out;
        for (const auto &m : answers)
            out.push_back(status_of(m));
        return out;
    }
    // The To tag of an answer, "" for none.
    static std::string to_tag(const std::string &m)
    {
        auto to = m.find("\r\nTo: ");
        auto end = m.find("\r\n", to + 2);
        auto tag = m.find(";tag=", to);
        if (to == std::string::npos || tag == std::string::npos || tag > end)
            return "";
        return m.substr(tag + 5, end - tag - 5);
    }

    // The reports line i's UI got since the last look.
    std::vector<std::string> reports(int i)
    {
        for (int k = 0; k < 4; ++k)
            ksock_run(&a_.sockets, 0);
        return ui_[i]->drain(20);
    }

    // A line in a call: no longer idle for a new INVITE.
    void busy(int i) { lines_[i]->state = static_cast<int32_t>(line_state::LS_CONNECTED); }
};
