// A line of an application record with its sockets and timers, whose gateway
// is at "/tmp/mg0" under a platform root of its own.
#pragma once

#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "vorda/phone/call.h"
#include "vorda/phone/line.h"
#include "vorda/phone/line_mg.h"
#include "vorda/phone/mgcli.h"
#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/osip_rfc3264.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>
#include <vector>

// The first payload of each media of a codec table, in table order.
inline std::vector<std::string> codec_payloads(vorda::sip::osip_rfc3264 *codec)
{
    std::vector<std::string> out;
    for (int i = 0; sdp_media_t *m = vorda::sip::osip_rfc3264_get(codec, i); ++i)
        out.push_back(static_cast<const char *>(osip_list_get(&m->m_payloads, 0)));
    return out;
}

// mgw listening at `listen` with its state folder `state`, its output into
// `out`, up once its socket is there.
inline ::testing::AssertionResult start_mgw(peer_process &mgw, const std::string &listen,
                                            const std::string &state, const std::string &out)
{
    std::string why;
    if (!mgw.start({PHONE_BUILD_DIR "/bin/mgw", "--listen", listen, "--state", state}, out, &why))
        return ::testing::AssertionFailure() << why;
    if (!wait_for_path(listen, 5000))
        return ::testing::AssertionFailure() << "no socket at " << listen;
    return ::testing::AssertionSuccess();
}

// The line's client at the running gateway at `path`, with the codec table
// from what the gateway announced, as the line's connection makes it.
inline ::testing::AssertionResult connect_line_mg(line *l, const std::string &path)
{
    l->mgcli = create_mgcli(path.c_str());
    if (!l->mgcli)
        return ::testing::AssertionFailure() << "no client at " << path;
    l->mg_info = mgcli_getinfo(l->mgcli);
    gi_outband_dtmf_type = 1;
    line_media_init(l);
    return ::testing::AssertionSuccess();
}

class LineMgFixture : public ::testing::Test {
  protected:
    temp_phone_root root_;
    app a_{};
    line l_{};
    std::string gw_path_ = root_.make_path("/tmp/mg0");

    void SetUp() override
    {
        options_set_defaults();
        a_.name = "app";
        klist_init(&a_.sockets, KLIST_ASCENDING, ksock_destroy, ksock_cmp);
        ktimer_init(&a_.timers, &a_);
        ASSERT_EQ(line_init(&l_, nullptr), 0);
        l_.parent = &a_;
        l_.mg_path = gw_path_;
    }
    void TearDown() override
    {
        for (klist_item *n = a_.sockets.head; n; n = n->next)
            if (int fd = klist_element<ksock>(n)->fd; fd > STDERR_FILENO)
                ::close(fd);
        klist_destroy(&a_.sockets);
        ktimer_destroy(&a_.timers);
        line_destroy(&l_);
        options_set_defaults();
    }
    // Registered records that still hold a descriptor.
    int live_records()
    {
        int n = 0;
        for (klist_item *it = a_.sockets.head; it; it = it->next)
            n += klist_element<ksock>(it)->fd >= 0;
        return n;
    }
    // A heap call of the line holding `session`.
    call *new_call(int session)
    {
        auto *c = new call{};
        call_init(c, &l_);
        c->magic = OBJ_MAGIC_HEAP;
        c->session = session;
        return c;
    }
};
