/*
 * Feeds the osip library an unfinished message and checks that its own trace ends up on standard
 * error while standard output stays empty.
 */
#include "vorda/sip/osip_trace.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

TEST(OsipTrace, LibraryTraceGoesToTheLogNotStandardOutput)
{
    ASSERT_EQ(parser_init(), 0);
    vorda::sip::osip_trace_to_log();
    // Both descriptors are captured before the parse, so the trace is caught whichever way it
    // goes.
    fd_capture out(STDOUT_FILENO);
    fd_capture err(STDERR_FILENO);
    // The library's own parser traces why it gives up on a header section without end.
    const char text[] = "OPTIONS sip:a@b.example SIP/2.0\r\nVia: SIP/2.0/UDP h.example\r\nbroken";
    osip_message_t *msg = nullptr;
    osip_message_init(&msg);
    EXPECT_NE(::osip_message_parse(msg, text, std::strlen(text)), 0);
    osip_message_free(msg);

    EXPECT_EQ(out.text(), "");
    std::string log = err.text();
    EXPECT_NE(log.find("osip_trace():\033[m\n\tERROR "), std::string::npos) << log;
    EXPECT_NE(log.find("End of header Not found\n"), std::string::npos) << log;
}

} // namespace
