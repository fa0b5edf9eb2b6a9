// The web server stand-in (lighttpd under the case's platform root) on port
// 80 of a network namespace of the case's own, for the cases whose palto
// fetches pages or posts records.
#pragma once

#include "tests/support/netns.h"
#include "tests/support/peer.h"

#include <gtest/gtest.h>

#include <string>

// lighttpd's own log and its handlers', then what the start script printed.
inline std::string webserver_log(const std::string &root_dir)
{
    return read_file(root_dir + "/var/lib/webserver/error.log") +
           read_file(root_dir + "/webserver.log");
}

// The stand-in of the platform root `root_dir` started in `www`, its start
// script's output in root_dir/webserver.log, and answering; the case skips
// without lighttpd or a namespace of its own. Call it from SetUp, under
// ASSERT_NO_FATAL_FAILURE, and stop `www` in TearDown after palto.
inline void start_webserver(peer_process &www, const std::string &root_dir)
{
    REQUIRE_PROGRAM(lighttpd, "lighttpd");
    REQUIRE_OWN_NETNS();
    std::string why;
    ASSERT_TRUE(www.start({std::string(PHONE_BUILD_DIR) + "/bin/webserver", "run", "-p", "80"},
                          root_dir + "/webserver.log", &why))
        << why;
    ASSERT_TRUE(wait_for_tcp("127.0.0.1", 80, 5000)) << webserver_log(root_dir);
}
