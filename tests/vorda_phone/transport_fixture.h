// The phone's SIP socket on loopback with a peer socket beside it, for the
// receive chain and the retransmission filters.
#pragma once

#include "tests/support/capture.h"
#include "tests/vorda_phone/phone_fixture.h"

#include "vorda/phone/transport.h"

#include <memory>
#include <string>

class TransportPeerTest : public PhoneTest {
  protected:
    udp_server peer_;
    int phone_port_ = 0;
    std::unique_ptr<fd_capture> log_;

    void SetUp() override
    {
        PhoneTest::SetUp();
        g_stun_ok = 0;
        open_socket(peer_.address());
        sockaddr_in sa{};
        socklen_t len = sizeof sa;
        getsockname(p_.sock, reinterpret_cast<sockaddr *>(&sa), &len);
        phone_port_ = ntohs(sa.sin_port);
        log_ = std::make_unique<fd_capture>();
    }
    void TearDown() override
    {
        log_.reset();
        PhoneTest::TearDown();
    }

    std::string log() { return log_->text(); }

    // The datagram from the peer socket, then one poll pass that reads it.
    void peer_sends(const std::string &bytes)
    {
        peer_.send_to(phone_port_, bytes);
        ksock_run(&a_.sockets, 200);
    }

    // Server transactions of the stack: INVITE ones and the others.
    int ist_count() { return osip_list_size(&p_.osip->osip_ist_transactions); }
    int nist_count() { return osip_list_size(&p_.osip->osip_nist_transactions); }
};

inline int count_of(const std::string &text, const std::string &what)
{
    int n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++n;
    return n;
}
