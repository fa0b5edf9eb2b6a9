// The tone-player stand-in: its FIFO as palto writes it, the commands it
// logs and keeps, and the dead player its control socket plays.
#include "tests/support/phone_root.h"
#include "tests/support/tezo.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Keeps a player running for the length of each test. Writing to the FIFO only hands bytes over,
// so tests take a log mark first and then wait for a record after it before they check anything.
class Tezo : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        std::string why;
        ASSERT_TRUE(proc_.start(root_.dir() + "/tezo.out", &why)) << why;
    }
    void TearDown() override { proc_.stop(); }

    // As palto opens it: never waiting for a reader.
    static int open_writer()
    {
        // With O_NONBLOCK, opening a FIFO for writing fails with ENXIO when nobody reads it, and
        // O_NOFOLLOW refuses a symbolic link at the path.
        return ::open(tezo_fifo_path().c_str(), O_WRONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    }
    static void write_all(int fd, const std::string &text)
    {
        // The text has to go out in a single write; a short count fails the test.
        ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // Writes through a writer of its own and waits until the player has
    // logged `last` (the text's last record).
    static void say(const std::string &text, const std::string &last)
    {
        // Marked before the write, so that an equal record from an earlier call cannot end the
        // wait.
        long from = tezo_ctl::mark();
        int fd = open_writer();
        ASSERT_GE(fd, 0) << std::strerror(errno);
        write_all(fd, text);
        ::close(fd);
        ASSERT_TRUE(tezo_ctl::wait(last, 2000, from)) << text;
    }

    tezo_process proc_;
};

TEST_F(Tezo, TheFifoIsPrivateAndCommandsAreLoggedAsWritten)
{
    struct stat st {};
    ASSERT_EQ(::lstat(tezo_fifo_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    long from = tezo_ctl::mark();
    say("define music -loop 1 -A /usr/au/alarm.au\nstop\nplay music\n", "cmd play music");
    // The commands come back in the order written and without the "cmd " prefix that the log gives
    // them.
    EXPECT_EQ(tezo_ctl::commands(from),
              (std::vector<std::string>{"define music -loop 1 -A /usr/au/alarm.au", "stop",
                                        "play music"}));
    auto s = tezo_ctl::state();
    EXPECT_EQ(s["music"], "/usr/au/alarm.au");
    EXPECT_EQ(s["playing"], "music");
    say("stop\n", "cmd stop");
    EXPECT_EQ(tezo_ctl::state()["playing"], "none");
    auto recs = tezo_ctl::log(from);
    for (std::size_t i = 1; i < recs.size(); ++i)
        EXPECT_GE(recs[i].ms, recs[i - 1].ms);
}

TEST_F(Tezo, FileNamesAreLookedUpUnderThePlatformRoot)
{
    {
        // The unnamed stream closes at the end of the statement, so the file is complete before
        // the player looks for it. Only 1.au is made, which leaves 2.au as the one missing.
        std::ofstream(root_.make_path("/usr/au/digit/1.au")) << "au";
    }
    long from = tezo_ctl::mark();
    say("define digit -A /usr/au/digit/1.au\nplay digit\ndefine digit -A /usr/au/digit/2.au\n",
        "cmd define digit -A /usr/au/digit/2.au");
    std::vector<std::string> missing;
    for (const tezo_rec &r : tezo_ctl::log(from))
        if (r.text.starts_with("file "))
            missing.push_back(r.text);
    EXPECT_EQ(missing, (std::vector<std::string>{"file /usr/au/digit/2.au missing"}));
    // The later definition replaces the earlier one even though its file is missing.
    EXPECT_EQ(tezo_ctl::state()["digit"], "/usr/au/digit/2.au");
}

TEST_F(Tezo, LinesMayComeInPiecesAndOthersAreLoggedAsUnknown)
{
    long from = tezo_ctl::mark();
    int fd = open_writer();
    ASSERT_GE(fd, 0);
    // The pause gives the player time to read "pla" alone; it has to hold that piece until the
    // rest of the line arrives.
    write_all(fd, "pla");
    ::usleep(50 * 1000);
    // One well-formed command, then three that fail on a small difference: an extra word, a
    // trailing space, and control characters in front.
    write_all(fd, "y digit\nplay music -now\nstop \n\x01\tdefine music -A\n");
    // The overlong line must not swallow the stop behind it.
    write_all(fd, std::string(2000, 'x') + "\nstop\n");
    ::close(fd);
    ASSERT_TRUE(tezo_ctl::wait("^cmd stop$", 2000, from));
    std::vector<std::string> texts;
    // Cut to 40 characters: "unknown " takes 8, which leaves 32 of the 2000 x's to compare.
    for (const tezo_rec &r : tezo_ctl::log(from))
        texts.push_back(r.text.substr(0, 40));
    EXPECT_EQ(texts, (std::vector<std::string>{"cmd play digit", "nothing defined to play",
                                               "unknown play music -now", "unknown stop ",
                                               "unknown \\x01\\tdefine music -A",
                                               "unknown " + std::string(32, 'x'), "cmd stop"}));
}

TEST_F(Tezo, WritersComeAndGoWhileThePlayerReads)
{
    // Each say() opens and closes its own writer, so the player is left without writers six times
    // and has to go on reading.
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        say("play music\n", "cmd play music");
        say("stop\n", "cmd stop");
    }
    EXPECT_TRUE(proc_.running());
}

TEST_F(Tezo, AClosedPlayerGivesEpipeAndNoReaderUntilReopened)
{
    // Opened while the player still reads, because a writer without a reader can only be had by
    // closing the reader afterwards.
    int fd = open_writer();
    ASSERT_GE(fd, 0);
    ASSERT_EQ(tezo_ctl::close_reader(), 0);
    EXPECT_EQ(tezo_ctl::state()["reader"], "closed");
    // By default SIGPIPE would end the test process before write could return EPIPE.
    auto old = ::signal(SIGPIPE, SIG_IGN);
    errno = 0;
    EXPECT_EQ(::write(fd, "stop\n", 5), -1);
    EXPECT_EQ(errno, EPIPE);
    ::signal(SIGPIPE, old);
    ::close(fd);
    errno = 0;
    EXPECT_EQ(open_writer(), -1) << "no reader";
    EXPECT_EQ(errno, ENXIO);

    ASSERT_EQ(tezo_ctl::reopen(), 0);
    say("stop\n", "cmd stop");
    std::string why;
    // A known command with an extra word is refused too.
    EXPECT_NE(tezo_ctl::ctl("close now", nullptr, &why), 0);
    EXPECT_NE(tezo_ctl::ctl("sing", nullptr, &why), 0);
    EXPECT_NE(why.find("unknown command"), std::string::npos) << why;
}

TEST_F(Tezo, SomethingElseAtTheFifoPathIsReplaced)
{
    // The player is stopped and its FIFO removed, so that the next start finds a plain file at the
    // path.
    proc_.stop();
    ::unlink(tezo_fifo_path().c_str());
    {
        std::ofstream(tezo_fifo_path()) << "a file";
    }
    std::string why;
    ASSERT_TRUE(proc_.start(root_.dir() + "/tezo2.out", &why)) << why;
    struct stat st {};
    // lstat looks at the path itself, so a link to a FIFO would not pass.
    ASSERT_EQ(::lstat(tezo_fifo_path().c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    say("stop\n", "cmd stop");
}

} // namespace
