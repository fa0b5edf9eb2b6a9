// palto's tone-player client against the tone-player stand-in: music, spoken
// digits 800 ms apart, and a player that is missing or goes away.
#include "palto/ui/tezo.h"
#include "tests/palto_ui/lamps_fixture.h"

#include <chrono>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class TonePlayer : public LampTest {
  protected:
    void TearDown() override
    {
        // A test may end with digits still to be spoken, so the client is stopped while the base
        // fixture is still up.
        tezo_stop();
        LampTest::TearDown();
    }

    // The commands from `from` on with their stamps.
    static std::vector<std::pair<long long, std::string>> stamped(long from)
    {
        std::vector<std::pair<long long, std::string>> out;
        // rfind at position 0 is a prefix test, and substr(4) drops the prefix itself: "cmd stop"
        // comes out as "stop", and other records are left out.
        for (const tezo_rec &r : tezo_ctl::log(from))
            if (r.text.rfind("cmd ", 0) == 0)
                out.emplace_back(r.ms, r.text.substr(4));
        return out;
    }

    // The commands expected for a spoken text: three for each sound and one closing stop, so {"7"}
    // gives stop, define, play, stop. The names are those of the sound files, which is why "."
    // appears as "dot".
    static std::vector<std::string> digit_steps(const std::vector<std::string> &files)
    {
        std::vector<std::string> out;
        for (const std::string &f : files) {
            out.push_back("stop");
            out.push_back("define digit -A /usr/au/digit/" + f + ".au");
            out.push_back("play digit");
        }
        out.push_back("stop");
        return out;
    }
};

TEST_F(TonePlayer, MusicIsDefinedThenPlayedAfterAStop)
{
    ASSERT_EQ(tezo_init(), 0);
    long m = tezo_ctl::mark();
    EXPECT_EQ(tezo_load_file("/usr/au/alarm.au"), 0);
    EXPECT_EQ(tezo_play_music(), 0);
    // The player reads from a FIFO, so its log can lag behind the client's write. Waiting for the
    // last command first lets the comparison see the whole list.
    ASSERT_TRUE(tezo_ctl::wait("play music", 2000, m));
    EXPECT_EQ(tezo_ctl::commands(m),
              (std::vector<std::string>{"define music -loop 1 -A /usr/au/alarm.au", "stop",
                                        "play music"}));
}

TEST_F(TonePlayer, DigitsAreSpokenEightHundredMillisecondsApart)
{
    ASSERT_EQ(tezo_init(), 0);
    long m = tezo_ctl::mark();
    auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(tezo_play_digit("10.0"), 0);
    // With a step each 800 ms the four sounds start at about 800, 1600, 2400 and 3200 ms, all
    // within 3500. The closing stop is due near 4000 and needs the further 900 ms below.
    run_timers(3500);
    ASSERT_TRUE(tezo_ctl::wait("define digit -A /usr/au/digit/0.au", 500, m));
    run_timers(900);
    auto got = stamped(m);
    std::vector<std::string> texts;
    std::vector<long long> defines;
    for (auto &[ms, text] : got) {
        texts.push_back(text);
        if (text.rfind("define digit", 0) == 0)
            defines.push_back(ms);
    }
    EXPECT_EQ(texts, digit_steps({"1", "0", "dot", "0"}));
    ASSERT_EQ(defines.size(), 4u);
    for (size_t i = 1; i < defines.size(); ++i)
        EXPECT_NEAR(defines[i] - defines[i - 1], 800, 120);
    // The first is spoken only after a step.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3200));
    // A second text starts with its own first character.
    m = tezo_ctl::mark();
    ASSERT_EQ(tezo_play_digit("7"), 0);
    run_timers(1700);
    ASSERT_TRUE(tezo_ctl::wait("^cmd stop", 500, m));
    EXPECT_EQ(tezo_ctl::commands(m), digit_steps({"7"}));
}

TEST_F(TonePlayer, CharactersWithoutASoundAreSkipped)
{
    ASSERT_EQ(tezo_init(), 0);
    long m = tezo_ctl::mark();
    // "a" and "-" must take no time either: 1 comes at 800 ms, 2 at 1600 and the closing stop at
    // 2400, just inside the 2500. A silent step for "a" would push that stop out of the window.
    ASSERT_EQ(tezo_play_digit("1a2-"), 0);
    run_timers(2500);
    ASSERT_TRUE(tezo_ctl::wait("define digit -A /usr/au/digit/2.au", 500, m));
    EXPECT_EQ(tezo_ctl::commands(m), digit_steps({"1", "2"}));
}

TEST_F(TonePlayer, StopEndsTheSpeakingAtOnce)
{
    ASSERT_EQ(tezo_init(), 0);
    long m = tezo_ctl::mark();
    ASSERT_EQ(tezo_play_digit("123"), 0);
    // 900 ms lies between the first sound at 800 and the second at 1600. The 1000 ms after the
    // stop run past 1600, where "2" would have been spoken.
    run_timers(900);
    ASSERT_EQ(tezo_stop(), 0);
    run_timers(1000);
    ASSERT_TRUE(tezo_ctl::wait("^cmd stop", 500, m));
    auto cmds = tezo_ctl::commands(m);
    EXPECT_EQ(cmds, (std::vector<std::string>{"stop", "define digit -A /usr/au/digit/1.au",
                                              "play digit", "stop"}));
}

TEST_F(TonePlayer, WithoutAReaderSetUpFailsAtOnceAndALaterOneSucceeds)
{
    ASSERT_EQ(tezo_ctl::close_reader(), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tezo_init(), -1);
    // So does the DSP's set-up: no device is opened for it.
    EXPECT_EQ(make_dsp(), nullptr);
    // A blocking open of a FIFO for writing waits for a reader, while a non-blocking one fails at
    // once. The limit tells the two apart.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_TRUE(devs::grep("^dsp open").empty());
    ASSERT_EQ(tezo_ctl::reopen(), 0);
    EXPECT_EQ(tezo_init(), 0);
    EXPECT_NE(make_dsp(), nullptr);
}

TEST_F(TonePlayer, APlayerThatLeftIsFoundAgainAtTheNextCommand)
{
    ASSERT_EQ(tezo_init(), 0);
    ASSERT_EQ(tezo_ctl::close_reader(), 0);
    // EPIPE: logged, no signal ends the process.
    EXPECT_EQ(tezo_write("stop\n"), -1);
    EXPECT_NE(log().find("tezo.cpp"), std::string::npos);
    EXPECT_EQ(tezo_play_music(), -1);
    ASSERT_EQ(tezo_ctl::reopen(), 0);
    long m = tezo_ctl::mark();
    // No tezo_init comes in between: the play call has to connect again by itself.
    EXPECT_EQ(tezo_play_music(), 0);
    ASSERT_TRUE(tezo_ctl::wait("play music", 2000, m));
    EXPECT_EQ(tezo_ctl::commands(m), (std::vector<std::string>{"stop", "play music"}));
}

TEST_F(TonePlayer, OnlyAFifoIsTakenForThePlayer)
{
    tezo_.stop();
    std::string fifo = tezo_fifo_path();
    unlink(fifo.c_str());
    // A regular file in its place.
    FILE *f = std::fopen(fifo.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    EXPECT_EQ(tezo_init(), -1);
    // A link to a FIFO is not followed.
    unlink(fifo.c_str());
    std::string real = root_.dir() + "/real.fifo";
    ASSERT_EQ(mkfifo(real.c_str(), 0600), 0);
    // The real FIFO gets a reader, so a followed link would open successfully. Without one, set-up
    // would fail for lack of a reader and the check would prove nothing about links.
    int reader = open(real.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(symlink(real.c_str(), fifo.c_str()), 0);
    EXPECT_EQ(tezo_init(), -1);
    close(reader);
    unlink(fifo.c_str());
}

} // namespace
