#include "vorda/runtime/klog.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

TEST(Klog, PrefixThenTabIndentedTextOnStandardError)
{
    fd_capture err;
    errno = EAGAIN;
    int line = __LINE__ + 1;
    KLOG("send error:%s", "boom");
    EXPECT_EQ(errno, EAGAIN) << "logging keeps errno for the caller";
    KLOG_FAILED();
    KLOG_CHECKPOINT();
    std::string where = "\033[1;32mklog_test.cpp:";
    std::string func = ":TestBody():\033[m\n\t";
    EXPECT_EQ(err.text(), where + std::to_string(line) + func + "send error:boom\n" + where +
                              std::to_string(line + 2) + func + "FUNCTION FAILED\n" + where +
                              std::to_string(line + 3) + func + "CHECKPOINT\n");
}

TEST(Klog, OverlongTextIsCutButStillEndsTheLine)
{
    fd_capture err;
    KLOG("%s", std::string(5000, 'x').c_str());
    std::string text = err.text();
    EXPECT_LT(text.size(), 2100u);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.back(), '\n');
}

} // namespace
