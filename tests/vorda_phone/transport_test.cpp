/*
 * Passes SIP datagrams through the transport layer in both directions and checks the matcher that
 * recognises spam texts. The Transport tests turn on one or two of the global cipher switches,
 * send a text through transport_wrap, and feed bytes back through gs_buffer and transport_unwrap,
 * often comparing with a cipher called directly. Switches, RC4 key and gs_buffer are globals, so
 * the fixture clears the switches before and after each test. The Spam tests give one text to both
 * the compiled pattern and regexec and want equal verdicts: on written texts, on generated texts
 * and patterns, and on very long inputs against a time limit.
 */
#include "vorda/phone/transport.h"

#include "vorda/runtime/app.h"
#include "vorda/runtime/options.h"
#include "vorda/sip/avs.h"
#include "vorda/sip/et263.h"
#include "vorda/sip/fast_crypt.h"
#include "vorda/sip/n2c.h"
#include "vorda/sip/rc4.h"

#include "platform/syscfg/syscfg.h"

#include "tests/support/capture.h"
#include "tests/support/datagram.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <ctime>
#include <fstream>
#include <random>
#include <regex.h>
#include <string>
#include <vector>

namespace {

// Paths as the settings hold them; SetUp writes the files where root_.make_path puts these names.
constexpr const char *AVS_PATH = "/etc/vorda/test_avs_table";
constexpr const char *N2C_PATH = "/etc/vorda/test_n2c_table";

// 107 bytes, so with its NUL it needs four blanks to fill fourteen blocks of 8, and it reaches
// well past the 40 bytes that et263 changes.
const std::string OPTIONS = "OPTIONS sip:1001@192.0.2.1 SIP/2.0\r\n"
                            "Via: SIP/2.0/UDP 192.0.2.2:5060;branch=z9hG4bK77\r\n"
                            "Content-Length: 0\r\n\r\n";

// Ties a switch to a name, by which OneCipherInEachDirectionsOrder finds its place in the
// receiving order.
struct cipher_switch {
    const char *name;
    int *on;
};

// In the sending order.
const cipher_switch SWITCHES[] = {
    {"fast", &gi_fast_crypt}, {"rc4", &gi_rc4_crypt}, {"et263", &gi_et263_crypt},
    {"vos", &gi_vos_crypt},   {"avs", &gi_avs_crypt}, {"n2c", &gi_n2c_crypt},
};

// Clears what SWITCHES lists, so a cipher switch left out of that table would stay on from one
// test into the next.
void all_off()
{
    for (const cipher_switch &s : SWITCHES)
        *s.on = 0;
    gs_rc4_key = "";
    gi_spam_filter = 0;
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on.
void write_file(const std::string &path, const std::string &bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Entry i is the low byte of i * 37 + 11: 11, 48, 85, and at i = 7 the sum 270 wraps to 14. An odd
// factor gives 256 consecutive indexes 256 different values, so the map can be inverted.
std::string n2c_test_map()
{
    std::string map(N2C_MAP_SIZE, '\0');
    for (int i = 0; i < N2C_MAP_SIZE; ++i)
        map[static_cast<std::size_t>(i)] = static_cast<char>(i * 37 + 11); // odd: a permutation
    return map;
}

class Transport : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        all_off();
        std::string avs(AVS_TABLE_SIZE, '\0');
        // The low byte of i * 73 + 41 again: 41, 114, 187, then 260 wraps to 4. The content is
        // arbitrary but the same in each run.
        for (int i = 0; i < AVS_TABLE_SIZE; ++i)
            avs[static_cast<std::size_t>(i)] = static_cast<char>(i * 73 + 41);
        write_file(root_.make_path(AVS_PATH), avs);
        write_file(root_.make_path(N2C_PATH), n2c_test_map());
        // A failed ASSERT here keeps the test body from running. avs_crypt_init stays last, so
        // that the table files and their settings are in place when it is called.
        ASSERT_EQ(setsyscfg(AVS_TABLE_SETTING, AVS_PATH), 0);
        ASSERT_EQ(setsyscfg(N2C_TABLE_SETTING, N2C_PATH), 0);
        ASSERT_EQ(avs_crypt_init(), 0);
    }
    void TearDown() override { all_off(); }

    // What goes on the wire for `text` with the switches as they are; empty
    // with dropped set when the datagram is dropped.
    std::string wire(const std::string &text, bool *dropped = nullptr)
    {
        heap_datagram d(text);
        // Goes in as the length of the text and is read back as the number of bytes to send.
        int length = static_cast<int>(text.size());
        const char *out = transport_wrap(&d.data, &length);
        if (dropped != nullptr)
            *dropped = out == nullptr;
        // Copied by length, since ciphered bytes may include NULs, and while d is still alive.
        return out == nullptr ? std::string() : std::string(out, static_cast<std::size_t>(length));
    }

    // What the parser gets for a received datagram, through gs_buffer; -1
    // when the datagram is dropped.
    int received(const std::string &datagram, std::string *text)
    {
        std::memset(gs_buffer, 'x', GS_BUFFER_SIZE); // the last datagram's leftovers
        // The datagram has to fit gs_buffer; the longest one passed here is TRANSPORT_RECV_MAX
        // bytes.
        std::memcpy(gs_buffer, datagram.data(), datagram.size());
        int length = static_cast<int>(datagram.size());
        if (transport_unwrap(gs_buffer, &length) != 0)
            return -1;
        // After the fill with 'x', a NUL at this place cannot be left from an earlier datagram: it
        // came with this one or transport_unwrap wrote it.
        EXPECT_EQ(gs_buffer[length], '\0');
        *text = std::string(gs_buffer, static_cast<std::size_t>(length));
        return 0;
    }
};

// Undoes the cipher alone, so that the blanks and the NUL that transport_unwrap would strip can be
// checked.
std::string fast_plain(const std::string &wire)
{
    std::string plain(wire);
    EXPECT_EQ(fast_decrypt(plain.data(), static_cast<int>(plain.size()), plain.data()), 0);
    return plain;
}

// Adds no padding of its own: callers pass whole blocks of 8 bytes, blanks included.
std::string fast_cipher(const std::string &plain)
{
    std::string out(plain);
    EXPECT_EQ(fast_encrypt(out.data(), static_cast<int>(out.size()), out.data()), 0);
    return out;
}

// Runs RC4 from a fresh state. The cipher is its own inverse, so the same call would also turn the
// result back into the text.
std::string rc4_of(const std::string &text, const char *key)
{
    std::string out(text);
    rc4_state st;
    rc4_setup(&st, key, std::strlen(key));
    rc4_crypt(&st, out.data(), out.size());
    return out;
}

// The blanks number 8 - (length + 1) % 8, from 1 to 8 and never 0. "abc" with its NUL is 4 bytes
// and gets 4 blanks; "12345678" with its NUL is 9 bytes and gets 7, which makes two blocks.
TEST_F(Transport, FastPadsWithBlanksInFrontAndNulBehind)
{
    gi_fast_crypt = 1;
    const struct {
        std::string text;
        std::size_t blanks;
    } cases[] = {
        {"1234567", 8}, // text and NUL already fill a block: a whole block of blanks
        {"12345678", 7}, {"123456", 1}, {"abc", 4}, {OPTIONS, 8 - (OPTIONS.size() + 1) % 8},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        std::string sent = wire(c.text);
        EXPECT_EQ(sent.size(), c.blanks + c.text.size() + 1);
        EXPECT_EQ(fast_plain(sent), std::string(c.blanks, ' ') + c.text + '\0');
        std::string back;
        ASSERT_EQ(received(sent, &back), 0);
        EXPECT_EQ(back, c.text);
    }
}

TEST_F(Transport, ShortDatagramsSkipTheFastCipher)
{
    gi_fast_crypt = 1;
    EXPECT_EQ(wire("\r\n"), "\r\n");
    EXPECT_EQ(wire("x"), "x");
    gi_rc4_crypt = 1; // the next switch that is on takes it
    gs_rc4_key = "k";
    EXPECT_EQ(wire("\r\n"), rc4_of("\r\n", "k"));
    // Three bytes are enough for the fast cipher: 4 blanks, the text and a NUL make 8. RC4, also
    // on, would have kept the length at 3.
    EXPECT_EQ(wire("abc").size(), 8u);
}

TEST_F(Transport, FastDropsWhatWouldNotFitTheWorkBuffer)
{
    gi_fast_crypt = 1;
    bool dropped = false;
    // 65526 bytes, a blank and a NUL give 65528, the last whole block that fits.
    EXPECT_EQ(wire(std::string(65526, 'a'), &dropped).size(), 65528u);
    EXPECT_FALSE(dropped);
    // The capture has to exist before the call whose message it is to hold.
    fd_capture err;
    // One byte more, and text and NUL are exactly 65528 bytes. The rule then adds a whole block of
    // blanks, which makes 65536 and is too long.
    wire(std::string(65527, 'a'), &dropped);
    EXPECT_TRUE(dropped);
    EXPECT_NE(err.text().find("datagram too long for fast_encrypt: len=65527"), std::string::npos);
}

// Under 8 bytes a datagram is taken as clear text. From there on it must be whole blocks and must
// hold something besides padding, or it is dropped. Only blanks in front are stripped, and a
// missing NUL behind is no error.
TEST_F(Transport, FastReceive)
{
    gi_fast_crypt = 1;
    const std::string request = "OPTIONS sip:abcd SIP/2.0\r\n\r\n"; // 3 + 28 + 1 bytes
    const struct {
        const char *what;
        std::string datagram;
        int rc;
        std::string text;
    } cases[] = {
        {"7 bytes pass in clear", "\r\n\r\nabc", 0, "\r\n\r\nabc"},
        {"blanks in front, NUL behind", fast_cipher("   " + request + '\0'), 0, request},
        {"no NUL behind", fast_cipher("  1234ab"), 0, "1234ab"},
        {"blanks behind stay", fast_cipher("  ab  \r\n"), 0, "ab  \r\n"},
        {"only blanks", fast_cipher(std::string(16, ' ')), -1, ""},
        {"blanks and NUL", fast_cipher(std::string(7, ' ') + '\0'), -1, ""},
        {"not whole blocks", std::string(9, 'a'), -1, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // A new capture for each case, so that the message found below belongs to this datagram.
        fd_capture err;
        std::string text;
        ASSERT_EQ(received(c.datagram, &text), c.rc);
        // A dropped datagram leaves text untouched, so the logged error is checked in its place.
        if (c.rc == 0)
            EXPECT_EQ(text, c.text);
        else
            EXPECT_NE(err.text().find("fast_decrypt() "), std::string::npos);
    }
}

// The byte kept free is for the NUL that received() looks for behind the text.
TEST_F(Transport, ReceivesAtMostOneByteLessThanTheWorkBuffer)
{
    std::string text;
    ASSERT_EQ(received(std::string(TRANSPORT_RECV_MAX, 'a'), &text), 0);
    EXPECT_EQ(text.size(), static_cast<std::size_t>(TRANSPORT_RECV_MAX));
    // Calls transport_unwrap directly, because the length alone is on trial: one too many, and
    // then a negative one, must both be refused.
    int length = TRANSPORT_RECV_MAX + 1;
    EXPECT_EQ(transport_unwrap(gs_buffer, &length), -1);
    length = -1;
    EXPECT_EQ(transport_unwrap(gs_buffer, &length), -1);
}

// Datagrams can be lost or arrive out of order, so each must be readable by itself. If the key
// stream ran on from one to the next, the second copy of the same text would differ from the
// first.
TEST_F(Transport, Rc4StartsAfreshForEveryDatagram)
{
    gi_rc4_crypt = 1;
    gs_rc4_key = "secret key";
    std::string first = wire(OPTIONS), second = wire(OPTIONS);
    EXPECT_EQ(first, rc4_of(OPTIONS, "secret key"));
    EXPECT_EQ(second, first);
    std::string text;
    ASSERT_EQ(received(first, &text), 0);
    EXPECT_EQ(text, OPTIONS);
    // The new key counts from the next datagram on. RC4 carries no check, so a wrong key gives a
    // garbled text and not a drop: the return value is still 0.
    gs_rc4_key = "other key";
    ASSERT_EQ(received(first, &text), 0);
    EXPECT_NE(text, OPTIONS);
}

// Each cipher alone: the length on the wire, the bytes it leaves in clear,
// and a damaged datagram that must reach the parser as it came.
TEST_F(Transport, EachCipherAtItsSeams)
{
    const struct {
        const char *name;
        int *on;
        int added;
        std::size_t clear_from; // the bytes from here on go out as they are
        int damage_at;          // -1: no check of its own to fail
    } cases[] = {
        {"et263", &gi_et263_crypt, 0, 40, -1},
        {"avs", &gi_avs_crypt, AVS_HEADER_SIZE, std::string::npos, 3}, // length field off
        {"n2c", &gi_n2c_crypt, N2C_HEADER_SIZE, std::string::npos, 0}, // header value not 1
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Each round starts from all switches off, or the cipher of the round before would still
        // be on and might be chosen.
        all_off();
        *c.on = 1;
        std::string sent = wire(OPTIONS), text;
        EXPECT_EQ(sent.size(), OPTIONS.size() + static_cast<std::size_t>(c.added));
        EXPECT_NE(sent, OPTIONS);
        // For et263 the tail from byte 40, 67 bytes of OPTIONS, must be unchanged. npos marks the
        // ciphers for which no clear tail is claimed.
        if (c.clear_from != std::string::npos) {
            EXPECT_EQ(sent.substr(c.clear_from), OPTIONS.substr(c.clear_from));
        }
        ASSERT_EQ(received(sent, &text), 0);
        EXPECT_EQ(text, OPTIONS); // the text alone, nothing of the frame behind it
        if (c.damage_at < 0)
            continue;
        // Flips the lowest bit of one header byte, which turns a 1 into a 0. The datagram is then
        // not taken as a frame, and the parser gets it whole, header included.
        sent[static_cast<std::size_t>(c.damage_at)] ^= 1;
        ASSERT_EQ(received(sent, &text), 0);
        EXPECT_EQ(text, sent);
    }
}

// The OPTIONS names no account (no From, and no phone here): it goes out and
// comes in as it is.
TEST_F(Transport, VosLeavesDatagramsNamingNoAccountAsTheyAre)
{
    gi_vos_crypt = 1;
    EXPECT_EQ(wire(OPTIONS), OPTIONS);
    std::string text;
    ASSERT_EQ(received(OPTIONS, &text), 0);
    EXPECT_EQ(text, OPTIONS);
}

// With two switches on, one cipher runs: the first of the sending order on
// the way out, the first of the receiving order on the way in.
TEST_F(Transport, OneCipherInEachDirectionsOrder)
{
    const std::vector<const char *> recv_order = {"et263", "vos", "avs", "n2c", "rc4", "fast"};
    // The place in the receiving order; of two switches that are on, the one with the lower rank
    // reads.
    auto rank = [&](const char *name) {
        for (std::size_t i = 0; i < recv_order.size(); ++i)
            if (std::strcmp(recv_order[i], name) == 0)
                return i;
        return recv_order.size();
    };
    gs_rc4_key = "k";
    // b starts behind a, so each of the 15 pairs comes up once and SWITCHES[a] is the earlier one
    // in the sending order.
    for (std::size_t a = 0; a < std::size(SWITCHES); ++a) {
        for (std::size_t b = a + 1; b < std::size(SWITCHES); ++b) {
            const cipher_switch &sender = SWITCHES[a], &other = SWITCHES[b];
            // For fast and rc4 the ranks are 5 and 4: fast sends, but rc4 reads.
            const cipher_switch &reader = rank(sender.name) < rank(other.name) ? sender : other;
            SCOPED_TRACE(std::string(sender.name) + "+" + other.name);
            std::string text;

            *sender.on = *other.on = 1;
            std::string both = wire(OPTIONS);
            *other.on = 0;
            // Only the sender's switch is left on here, so getting the text back shows that the
            // other cipher had no part in the sending.
            ASSERT_EQ(received(both, &text), 0);
            EXPECT_EQ(text, OPTIONS) << "sent with " << sender.name;

            *sender.on = 0;
            *reader.on = 1;
            // The sender's switch was cleared before the reader's was set, so this also holds when
            // both are the same switch. The datagram now carries the reader's cipher alone and is
            // read with both switches on.
            std::string alone = wire(OPTIONS);
            *sender.on = *other.on = 1;
            ASSERT_EQ(received(alone, &text), 0);
            EXPECT_EQ(text, OPTIONS) << "read with " << reader.name;
            *sender.on = *other.on = 0;
        }
    }
}

// The two orders disagree on this pair, so a round trip would prove nothing; each direction is
// compared with the cipher called directly.
TEST_F(Transport, Rc4AndEt263SendRc4AndReadEt263)
{
    gi_rc4_crypt = gi_et263_crypt = 1;
    gs_rc4_key = "k";
    EXPECT_EQ(wire(OPTIONS), rc4_of(OPTIONS, "k"));
    std::string scrambled(OPTIONS), text;
    et263_crypt(scrambled.data(), static_cast<int>(scrambled.size()));
    ASSERT_EQ(received(scrambled, &text), 0);
    EXPECT_EQ(text, OPTIONS);
}

TEST_F(Transport, EverySwitchOffSendsAndReadsInClear)
{
    EXPECT_EQ(wire(OPTIONS), OPTIONS);
    std::string text;
    ASSERT_EQ(received(OPTIONS, &text), 0);
    EXPECT_EQ(text, OPTIONS);
}

// The oracle: the pattern as regexec matches it, '.' taking line ends too.
class posix_regex {
  public:
    // regcomp fills re_ while ok_ is being initialised. REG_NOSUB is enough, as only yes or no is
    // wanted, and without REG_NEWLINE a '.' takes a line end.
    explicit posix_regex(const char *pattern)
        : ok_(regcomp(&re_, pattern, REG_EXTENDED | REG_NOSUB) == 0)
    {}
    ~posix_regex()
    {
        // After a failed regcomp there is nothing that regfree may be given.
        if (ok_)
            regfree(&re_);
    }
    // A copy would hand the same compiled pattern to regfree twice.
    posix_regex(const posix_regex &) = delete;
    posix_regex &operator=(const posix_regex &) = delete;
    bool ok() const { return ok_; }
    // Returns 1 or 0, to compare directly with spam_pattern_match. Needs ok() to be true. Both
    // matchers get a C string and so stop at the first NUL.
    int match(const std::string &text) const
    {
        return regexec(&re_, text.c_str(), 0, nullptr, 0) == 0;
    }

  private:
    regex_t re_;
    bool ok_;
};

// Three alternatives: 486 Do Not Disturb or CANCEL, each followed by User-Agent, RTC/1.2, Server
// and SJLabs-SJPhone/1.0, or BYE followed by User-Agent and RTC/1.2 alone. Bracket pairs make a
// word match in either case, the product names have none, and the unescaped '.' in "1.2" takes any
// byte.
constexpr const char *SPAM_PATTERN =
    "486 *[Dd][Oo] *[Nn][Oo][Tt] *[Dd][Ii][Ss][Tt][Uu][Rr][Bb].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn]["
    "Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Cc][Aa][Nn][Cc][Ee][Ll].*[Uu][Ss]["
    "Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2.*[Ss][Ee][Rr][Vv][Ee][Rr].*SJLabs-SJPhone/1.0|[Bb][Yy]["
    "Ee].*[Uu][Ss][Ee][Rr]-[Aa][Gg][Ee][Nn][Tt].*RTC/1.2";

class Spam : public ::testing::Test {
  protected:
    void SetUp() override
    {
        // The oracle compiles the copy above and the matcher compiles gs_spam_pattern; were the
        // two strings to differ, their verdicts could not be compared.
        ASSERT_STREQ(gs_spam_pattern, SPAM_PATTERN);
        ASSERT_TRUE(oracle_.ok());
        ASSERT_EQ(spam_pattern_compile(gs_spam_pattern, &pattern_), 0);
    }
    void TearDown() override { gi_spam_filter = 0; }

    // The linear verdict, checked against regexec's.
    int verdict(const std::string &text)
    {
        int linear = spam_pattern_match(&pattern_, text.c_str());
        // The message is cut to 200 bytes because a text may be long.
        EXPECT_EQ(linear, oracle_.match(text)) << text.substr(0, 200);
        return linear;
    }

    posix_regex oracle_{SPAM_PATTERN};
    spam_pattern pattern_;
};

const std::string DND = "SIP/2.0 486 Do Not Disturb\r\nVia: SIP/2.0/UDP 192.0.2.9\r\n"
                        "User-Agent: RTC/1.2.4711\r\nServer: SJLabs-SJPhone/1.0\r\n\r\n";
const std::string SPAM_BYE = "BYE sip:1001@192.0.2.1 SIP/2.0\r\nUser-Agent: RTC/1.2\r\n\r\n";

// The pattern is not anchored, so "bye" in an Allow header counts although the request is an
// INVITE. Words must come whole and in order. The string with \xff is split in two because a hex
// escape would otherwise take the '2' behind it as another digit.
TEST_F(Spam, Verdicts)
{
    const struct {
        const char *what;
        std::string text;
        int spam;
    } cases[] = {
        {"486 with both headers", DND, 1},
        {"blanks optional", "486DoNot   disturb\nuser-agent:RTC/1.2 server SJLabs-SJPhone/1.0", 1},
        {"any case", "486 dO nOT DISTURB USER-AGENT RTC/1.2 SERVER SJLabs-SJPhone/1.0", 1},
        {"'.' takes any byte",
         "486 do not disturb User-Agent RTC/1\xff"
         "2 Server SJLabs-SJPhone/1\n0",
         1},
        {"486 without Server", "SIP/2.0 486 Do Not Disturb\r\nUser-Agent: RTC/1.2\r\n", 0},
        {"Server before User-Agent",
         "486 Do Not Disturb\r\nServer: SJLabs-SJPhone/1.0\r\nUser-Agent: RTC/1.2\r\n", 0},
        {"fixed words keep their case",
         "486 do not disturb User-Agent rtc/1.2 Server SJLabs-SJPhone/1.0", 0},
        {"a tab is no blank", "486\tDo Not Disturb User-Agent RTC/1.2 Server SJLabs-SJPhone/1.0",
         0},
        {"BYE with User-Agent", SPAM_BYE, 1},
        {"BYE named in Allow",
         "INVITE sip:a SIP/2.0\r\nAllow: INVITE, bye\r\nUser-Agent: RTC/1.2\r\n", 1},
        {"BYE from another agent", "BYE sip:a SIP/2.0\r\nUser-Agent: RTC/1.3\r\n", 0},
        {"CANCEL with both",
         "CANCEL sip:a SIP/2.0\r\nUser-Agent: RTC/1.2\r\nServer: SJLabs-SJPhone/1.0\r\n", 1},
        {"CANCEL without Server", "CANCEL sip:a SIP/2.0\r\nUser-Agent: RTC/1.2\r\n", 0},
        {"words overlap", "BYUser-AgentE RTC/1.2", 0},
        {"plain OPTIONS", OPTIONS, 0},
        {"empty", "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(verdict(c.text), c.spam);
    }
}

TEST_F(Spam, FilterLogsAndFollowsItsSwitch)
{
    const struct {
        int on;
        std::string text;
        int rc;
        const char *line;
    } cases[] = {
        {0, DND, 0, "no need to check spam!"},
        {1, DND, 1, "msg match spam pattern!"},
        {1, SPAM_BYE, 1, "msg match spam pattern!"},
        {1, OPTIONS, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        gi_spam_filter = c.on;
        fd_capture err;
        EXPECT_EQ(transport_spam_filter(c.text.c_str()), c.rc);
        std::string log = err.text();
        EXPECT_NE(log.find("CHECKPOINT"), std::string::npos);
        // No line expected means that the CHECKPOINT record found above must be the only one.
        if (c.line != nullptr)
            EXPECT_NE(log.find(c.line), std::string::npos);
        else
            EXPECT_EQ(klog_records(log), 1);
    }
}

// Texts made of the pattern's words, cut and recased, with blanks, line ends
// and noise between them: most of them come close to a match.
std::string spam_like_text(std::mt19937 &rng)
{
    // The words of the pattern's three alternatives, in the order in which they have to appear.
    static const std::vector<std::vector<const char *>> chains = {
        {"486", " ", "Do", " ", "Not", " ", "Disturb", "User-Agent", "RTC/1.2", "Server",
         "SJLabs-SJPhone/1.0"},
        {"CANCEL", "User-Agent", "RTC/1.2", "Server", "SJLabs-SJPhone/1.0"},
        {"BYE", "User-Agent", "RTC/1.2"},
    };
    // Halves of words, near misses and bytes above 127. "RTC/1x2" is a true match for RTC/1.2,
    // since '.' takes the x.
    static const char *const noise[] = {"BY", "48", "Us",       "er-Agent", "RTC/1x2",
                                        " ",  "  ", "\r\n",     "\t",       "-",
                                        "/",  "1.", "SIP/2.0 ", "\xe9",     "\x80"};
    // coin gives 0 one time in four, and gap asks for 0 to 3 pieces of noise behind a word.
    std::uniform_int_distribution<int> coin(0, 3), gap(0, 3);
    auto noisy = [&](std::string piece) {
        for (char &ch : piece) {
            if (coin(rng) == 0) {
                // islower and its kin are undefined for negative values, which a plain char above
                // 127 may be.
                auto u = static_cast<unsigned char>(ch);
                ch = static_cast<char>(std::islower(u) ? std::toupper(u) : std::tolower(u));
            }
        }
        // Two zeros in a row, one time in sixteen, cost the piece a byte; the test for empty keeps
        // the remainder from dividing by zero.
        if (coin(rng) == 0 && coin(rng) == 0 && !piece.empty())
            piece.erase(static_cast<std::size_t>(rng() % piece.size()), 1);
        return piece;
    };
    std::string text;
    // Two chains, mostly in order, pieces now and then left out or doubled.
    for (int round = 0; round < 2; ++round) {
        for (const char *word : chains[rng() % chains.size()]) {
            if (coin(rng) == 0)
                continue;
            text += noisy(word);
            // The random byte runs from 1 to 255 and is never NUL, which would end the text early
            // for both matchers.
            for (int n = gap(rng); n > 0; --n)
                text += coin(rng) == 0 ? std::string(1, static_cast<char>(1 + rng() % 255))
                                       : noisy(noise[rng() % std::size(noise)]);
        }
    }
    return text;
}

TEST_F(Spam, SameVerdictsAsRegexecOnGeneratedTexts)
{
    // A fixed seed repeats the same texts from run to run, though the distributions may yield
    // others with a different standard library.
    std::mt19937 rng(20240611);
    int spam = 0;
    const int texts = 4000;
    for (int i = 0; i < texts; ++i)
        spam += verdict(spam_like_text(rng));
    // Both verdicts come up often enough to mean something.
    EXPECT_GT(spam, texts / 50);
    // Of 4000 texts more than 80 must be spam and more than 80 must not, so a matcher with one
    // constant answer cannot pass.
    EXPECT_LT(spam, texts - texts / 50);
}

// Other patterns of the same shape, on texts of their own small alphabet, so
// that blank runs, brackets and '.' meet every neighbour.
TEST_F(Spam, SameVerdictsAsRegexecOnGeneratedPatterns)
{
    std::mt19937 rng(7);
    // The '-' in "[b-]" stands last and is therefore a plain character, not a range.
    static const char *const atoms[] = {"a", "b", " ", ".", "[aB]", "[b-]", "a*", " *", "[ab]*"};
    static const char alphabet[] = "aAbB -\n";
    int spam = 0, total = 0;
    for (int p = 0; p < 400; ++p) {
        std::string pattern;
        // rng() % 3 is 0 to 2 and the loop runs down through 0: one to three alternatives, each of
        // one to three words joined by ".*", each word of one to four atoms.
        for (int alt = rng() % 3; alt >= 0; --alt) {
            for (int w = rng() % 3; w >= 0; --w) {
                for (int a = 1 + rng() % 4; a > 0; --a)
                    pattern += atoms[rng() % std::size(atoms)];
                if (w > 0)
                    pattern += ".*";
            }
            if (alt > 0)
                pattern += '|';
        }
        SCOPED_TRACE(pattern);
        posix_regex oracle(pattern.c_str());
        ASSERT_TRUE(oracle.ok());
        spam_pattern compiled;
        // Every pattern built this way lies within the accepted subset, so a refusal is a failure
        // too.
        ASSERT_EQ(spam_pattern_compile(pattern.c_str(), &compiled), 0);
        for (int t = 0; t < 30; ++t) {
            std::string text;
            for (int n = rng() % 12; n > 0; --n)
                text += alphabet[rng() % (sizeof alphabet - 1)];
            // sizeof counts the closing NUL; taking 1 off leaves the seven real characters.
            int linear = spam_pattern_match(&compiled, text.c_str());
            ASSERT_EQ(linear, oracle.match(text)) << '"' << text << '"';
            spam += linear;
            ++total;
        }
    }
    // 400 patterns with 30 texts each make 12000 verdicts, of which more than 600 must fall on
    // either side.
    EXPECT_GT(spam, total / 20);
    EXPECT_LT(spam, total - total / 20);
}

// Many of these are valid for regcomp. The compiler must return -1 for them, since a pattern read
// differently from regexec would give wrong verdicts without notice. The last lines probe the
// longest word on both sides of its limit.
TEST_F(Spam, PatternsOutsideTheSubsetAreRefused)
{
    const char *const refused[] = {"",     "a||b",  "a|",   "(a)",         "a+",  "a?",
                                   "[^a]", "[a-z]", "[ab",  "*a",          "a**", "\\.",
                                   "^a",   "a$",    "a{2}", "[[:alpha:]]", "a]"};
    for (const char *p : refused) {
        spam_pattern out;
        EXPECT_EQ(spam_pattern_compile(p, &out), -1) << p;
    }
    spam_pattern out;
    EXPECT_EQ(spam_pattern_compile(std::string(SPAM_WORD_MAX, 'a').c_str(), &out), 0);
    EXPECT_EQ(spam_pattern_compile(std::string(SPAM_WORD_MAX + 1, 'a').c_str(), &out), -1);
    EXPECT_EQ(transport_spam_compile(), 0);
}

// regexec is quadratic here: a datagram full of "ByE " costs it seconds.
TEST_F(Spam, LargestDatagramsInLinearTime)
{
    // 16250 times four bytes: each "ByE " starts the third alternative again, and the User-Agent
    // it needs never comes.
    std::string byes;
    while (byes.size() < 65000)
        byes += "ByE ";
    std::string dnd;
    while (dnd.size() < 65000)
        dnd += "486 do not disturb User-Agent RTC/1.2 ";
    // Each near miss is followed by the same text with the ending that completes it, so the four
    // verdicts alternate between no and yes.
    const std::string texts[] = {byes, byes + "User-Agent: RTC/1.2", dnd,
                                 dnd + "Server: SJLabs-SJPhone/1.0"};
    std::clock_t linear = 0;
    for (const std::string &text : texts) {
        // Only the matcher under test is timed; the oracle runs after the clock has been read.
        // clock() counts processor time, so waiting for other processes adds little.
        std::clock_t start = std::clock();
        int mine = spam_pattern_match(&pattern_, text.c_str());
        linear += std::clock() - start;
        EXPECT_EQ(mine, oracle_.match(text));
    }
    EXPECT_LT(linear, CLOCKS_PER_SEC / 4);
}

} // namespace
