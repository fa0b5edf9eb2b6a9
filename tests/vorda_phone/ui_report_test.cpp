// The report vocabulary: each report that carries outside text, fed hostile
// fields, reaches the UI as one line that palto's rules read back; the
// new-UI frames and header lines keep their layout.
#include "tests/vorda_phone/ui_channel_fixture.h"

#include "vorda/phone/ccp.h"
#include "vorda/phone/ui_report.h"

#include <cstring>
#include <functional>

namespace {

// What a SIP peer may put in a display name, user or id: palto's line end,
// a CR, its field separators and quote, and a rule of its own after them.
const std::string HOSTILE = "a\nSTOP vorda\r\nb,c)d\"/e(f g";

// Three lengths matter to a sender: 26 bytes that fit whole, 2000 bytes that have to be cut, and
// an empty field, which some of palto's parsers read in a special way.
std::vector<std::string> hostile_values()
{
    std::string big;
    // 77 copies of 26 bytes make 2002, and the cut to 2000 leaves the last copy two bytes short.
    while (big.size() < 2000)
        big += HOSTILE;
    return {HOSTILE, big.substr(0, 2000), ""};
}

// HOSTILE as each field kind carries it.
std::string safe(ui_field kind, const std::string &text)
{
    return ui_field_safe(kind, text.c_str());
}

bool starts(const std::string &text, const std::string &prefix)
{
    // Searching backwards from position 0 can match at the start alone, so a prefix that stands
    // later in the text does not count.
    return text.rfind(prefix, 0) == 0;
}

} // namespace

TEST(UiFieldSafe, EachKindMapsItsBytes)
{
    // The first literal is split after \x7f because the e that follows is a hex digit and would be
    // read as part of the escape. In the CDR row each quote gains a slash behind it, so a"b"/c
    // turns into a"/b"//c. In the BODY row CR LF and a lone LF both end as one CR, while other
    // control bytes become a question mark.
    struct {
        ui_field kind;
        const char *in;
        const char *out;
    } cases[] = {
        {ui_field::TEXT,
         "a\nb\rc\td\x7f"
         "e,()\" f",
         "a?b?c?d?e,()\" f"},
        {ui_field::WORD, "1 2,3(4)5\"6\n7", "1?2?3?4?5?6?7"},
        {ui_field::CALLSTATE_NAME, "Ann, Bob\n", "Ann  Bob?"},
        {ui_field::CDR_NAME, "a\"b\"/c", "a\"/b\"//c"},
        {ui_field::BODY, "l1\r\nl2\nl3\rl4\x01", "l1\rl2\rl3\rl4?"},
        {ui_field::WORD, "\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}, // UTF-8 passes
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(ui_field_safe(c.kind, c.in), c.out);
    }
    // A null field counts as an empty one, so a caller without a name can pass its pointer on.
    EXPECT_EQ(ui_field_safe(ui_field::TEXT, nullptr), "");
}

// Sends one report through the connected UI line, reads it back and splits it by palto's rules.
// Call connect() first, and leave no report unread, or the count of one fails.
class UiReportTest : public UiLineTest {
  protected:
    // The one line palto makes of the one report that `send` queues.
    std::string one_line(const std::function<int(line *)> &send)
    {
        EXPECT_EQ(send(&l_), 0);
        auto got = reports();
        EXPECT_EQ(got.size(), 1u);
        // EXPECT_EQ does not stop the test, so this return keeps got[0] from being read when
        // nothing arrived. The empty string then fails the caller's prefix check.
        if (got.size() != 1)
            return "";
        // The texts from reports() carry no NUL, so one is added before palto_lines splits them.
        auto lines = palto_lines(got[0] + '\0');
        EXPECT_EQ(lines.size(), 1u) << got[0];
        // The limit holds for the text without its NUL.
        EXPECT_LE(got[0].size(), UI_REPORT_LINE_MAX);
        return lines.empty() ? "" : lines[0];
    }
};

TEST_F(UiReportTest, HostileFieldsStayInTheirFieldOfOneLine)
{
    connect();
    for (const std::string &v : hostile_values()) {
        SCOPED_TRACE(v.size());
        // Exact comparisons need an uncut field: the 26-byte and the empty value pass this test,
        // the 2000-byte one does not. For that one the checks are on structure, neighbours and
        // numbers.
        bool whole = v.size() < 100; // a long field is cut, never the numbers
        std::string word = safe(ui_field::WORD, v);

        std::string ci =
            one_line([&](line *l) { return ui_report_incoming(l, 0, v.c_str(), v.c_str()); });
        ASSERT_TRUE(starts(ci, "ci("));
        // Dropping three characters takes off "ci(" and leaves what palto's parser starts from.
        palto_caller caller = palto_parse_incoming(ci.substr(3));
        if (whole) {
            EXPECT_EQ(caller.number, word);
            std::string name = safe(ui_field::TEXT, v);
            // TEXT lets a closing parenthesis through, but the name palto reads back has none, so
            // the expected name loses it too.
            std::erase(name, ')');
            EXPECT_EQ(caller.name, v.empty() ? "UNKNOWN" : name);
        }
        // This holds for the cut number as well: a separator left in it would move the rest of the
        // number into the name.
        EXPECT_EQ(caller.number.find_first_of(" ,\""), std::string::npos);

        // Account 2 puts #2 before the number, where account 0 adds nothing. The short name must
        // survive next to a number of 2000 bytes.
        ci = one_line([&](line *l) { return ui_report_incoming(l, 2, v.c_str(), "Ann"); });
        EXPECT_TRUE(starts(ci, "ci(#2")) << ci;
        EXPECT_EQ(palto_parse_incoming(ci.substr(3)).name, "Ann");

        std::string cs =
            one_line([&](line *l) { return ui_report_callstate(l, v.c_str(), v.c_str(), 4242); });
        ASSERT_TRUE(starts(cs, "callstate "));
        palto_call_info info = palto_parse_call_info(cs.substr(10));
        // The duration stands beside two outside fields; 4242 comes back whole only if the cut
        // took its bytes from them and no comma of theirs shifted the fields.
        EXPECT_EQ(info.seconds, 4242);
        if (whole) {
            EXPECT_EQ(info.number, word);
            EXPECT_EQ(info.name, safe(ui_field::CALLSTATE_NAME, v));
        }

        // The two-party form has no name, so palto must read an empty one and still find the
        // seconds.
        cs = one_line([&](line *l) { return ui_report_callstate_two_party(l, v.c_str(), 77); });
        info = palto_parse_call_info(cs.substr(10));
        EXPECT_EQ(info.seconds, 77);
        EXPECT_EQ(info.name, "");

        std::string conf = one_line([&](line *l) { return ui_report_conf(l, v.c_str(), "200"); });
        // The conference line goes to the parser as it is, while a callstate line first loses its
        // 10-character prefix.
        info = palto_parse_call_info(conf);
        EXPECT_EQ(info.name, "200");
        if (whole) {
            EXPECT_EQ(info.number, word);
        }

        // Account 0 leaves the number bare; account 3 puts #3 before it, even when the number is
        // empty.
        for (int account : {0, 3}) {
            std::string cdr = one_line([&](line *l) {
                return ui_report_cdr(l, true, account, v.c_str(), v.c_str(), 1700000000, 65);
            });
            ASSERT_TRUE(starts(cdr, "CDR "));
            palto_cdr rec = palto_parse_cdr(cdr.substr(4));
            EXPECT_TRUE(rec.incoming);
            EXPECT_EQ(rec.start, 1700000000u);
            EXPECT_EQ(rec.duration, 65u);
            if (whole) {
                EXPECT_EQ(rec.number, (account ? "#3" : "") + word);
                // The name comes back in its TEXT form because palto's parser undoes the slash
                // that the sender puts behind a quote: "/e travels as "//e and is read as "/e
                // again.
                EXPECT_EQ(rec.name, safe(ui_field::TEXT, v));
            }
        }

        std::string msg = one_line([&](line *l) {
            return ui_report_msg(l, 0, v.c_str(), v.c_str(), ("hi\r\n" + v).c_str());
        });
        ASSERT_TRUE(starts(msg, "MSG"));
        palto_sms sms = palto_parse_sms(msg.substr(3));
        // An empty value is left out here, as it would leave the sender and the id with no text.
        // With HOSTILE the body's line ends arrive as single CRs, so it begins hi, CR, a, CR, STOP
        // vorda.
        if (whole && !v.empty()) {
            EXPECT_EQ(sms.sender, word);
            EXPECT_EQ(sms.id, word);
            EXPECT_EQ(sms.message, safe(ui_field::BODY, "hi\r\n" + v));
        }

        // These lines end in free text, so the prefix and the count of one line are what is
        // checked. The lambdas hold v by reference and run within the same pass of the loop.
        struct {
            const char *prefix;
            std::function<int(line *)> send;
        } plain[] = {
            {"display ", [&](line *l) { return ui_report_display(l, v.c_str()); }},
            {"display CONNECTING ", [&](line *l) { return ui_report_connecting(l, v.c_str()); }},
            {"SCRI ", [&](line *l) { return ui_report_scri_pending(l, v.c_str()); }},
            {"SCRI PICK UP TO RECONNECT ",
             [&](line *l) { return ui_report_scri_pick_up(l, v.c_str()); }},
            {"PEND2", [&](line *l) { return ui_report_pend(l, 2, v.c_str()); }},
            {"LINE3 INCOMING ",
             [&](line *l) { return ui_report_line_status(l, 3, "INCOMING", v.c_str()); }},
            {"LINE1 ", [&](line *l) { return ui_report_line_p2p(l, v.c_str()); }},
            {"DTMF ", [&](line *l) { return ui_report_dtmf(l, v.c_str()); }},
        };
        for (const auto &p : plain) {
            SCOPED_TRACE(p.prefix);
            std::string want = p.prefix;
            while (v.empty() && want.back() == ' ')
                want.pop_back(); // palto trims the line
            std::string got = one_line(p.send);
            EXPECT_TRUE(starts(got, want)) << got;
        }
    }
}

TEST_F(UiReportTest, ALongReportIsCutInItsOutsideFieldsOnly)
{
    connect();
    std::string name(2000, 'n');
    std::string cs =
        one_line([&](line *l) { return ui_report_callstate(l, "5551234", name.c_str(), 9); });
    // The name is cut just enough to fill the line to its limit; a shorter line would mean text
    // was dropped needlessly.
    EXPECT_EQ(cs.size(), UI_REPORT_LINE_MAX);
    palto_call_info info = palto_parse_call_info(cs.substr(10));
    EXPECT_EQ(info.number, "5551234"); // short fields stay whole
    EXPECT_EQ(info.seconds, 9);

    // The cut never splits an escaped quote: the record still closes its name.
    std::string quotes(2000, '"');
    std::string cdr =
        one_line([&](line *l) { return ui_report_cdr(l, false, 0, "100", quotes.c_str(), 5, 6); });
    palto_cdr rec = palto_parse_cdr(cdr.substr(4));
    EXPECT_FALSE(rec.incoming);
    EXPECT_EQ(rec.number, "100");
    // A name that closed too early would pull other characters of the record into it; a correct
    // one holds quotes and nothing else.
    EXPECT_EQ(rec.name.find_first_not_of('"'), std::string::npos);
    EXPECT_EQ(rec.start, 5u);
    EXPECT_EQ(rec.duration, 6u);
}

TEST_F(UiReportTest, NumberReportsAndFixedOnesAreTheTablesTexts)
{
    connect();
    // The numbers fill a row's text in order, so 2 and 7 give LINE2 MWI7. Rows that use one number
    // or none pass 0 for the rest.
    struct {
        ui_report id;
        long a, b;
        const char *text;
    } cases[] = {
        {ui_report::RSIP_N, 2, 0, "RSIP2"},
        {ui_report::SVRD_N, 3, 0, "SVRD3"},
        {ui_report::RING, 4, 0, "rg4"},
        {ui_report::DTMF_CODE, 11, 0, "DTMF 11"},
        {ui_report::LINE_MWI_COUNT, 2, 7, "LINE2 MWI7"},
        {ui_report::MWI_COUNT, 3, 0, "MWI3"},
        {ui_report::STOP_SOUND, 0, 0, "ss"},
        {ui_report::DISPLAY_PRESS_ESC, 0, 0, "display PRESS 'Esc' FOR UNATTENDED TRANSFER"},
        {ui_report::LINEX_NOPEND, 0, 0, "LINEX NOPEND"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(ui_report_send(&l_, c.id, c.a, c.b), 0);
        EXPECT_EQ(reports(), std::vector<std::string>{c.text});
    }
    // A row with outside fields has its typed sender.
    EXPECT_EQ(ui_report_send(&l_, ui_report::CALLSTATE), -1);
    // Walking up to count makes an id that was added to the enum without a table row fail here;
    // the next loop does the same for header lines.
    for (int i = 0; i < static_cast<int>(ui_report::count); ++i)
        EXPECT_NE(ui_report_find(static_cast<ui_report>(i)), nullptr) << i;
    for (int i = 0; i < static_cast<int>(ui_header::count); ++i)
        EXPECT_NE(ui_header_find(static_cast<ui_header>(i)), nullptr) << i;
}

TEST_F(UiReportTest, NewUiFramesCarryHeaderValuesOnTheirOwnLine)
{
    // With this setting ui_report_cdr writes a frame of one field per line instead of the single
    // CDR line.
    gi_old_ui = 2;
    connect();
    std::string v = HOSTILE;
    ASSERT_EQ(ui_report_cdr(&l_, true, 0, v.c_str(), v.c_str(), 10, 20), 0);
    // A frame value runs to the end of its line, so quotes and commas need no escape, and TEXT is
    // expected for both number and name.
    std::string t = safe(ui_field::TEXT, v);
    EXPECT_EQ(reports(),
              std::vector<std::string>{"INFO CCP/1.0\ninfo-type: CDR\ndirection: IN\nnumber: " + t +
                                       "\nname: " + t + "\nstart: 10\nduration: 20\n\n"});
    ASSERT_EQ(ui_report_register_state(&l_, "LOGIN"), 0);
    EXPECT_EQ(reports(),
              std::vector<std::string>{"INFO CCP/1.0\ninfo-type: REGISTER\nstate: LOGIN\n\n"});

    ASSERT_EQ(ui_header_write(&l_, ui_header::INCOMING, v.c_str(), "Ann"), 0);
    // PENDING is added behind the lines INCOMING wrote. ui_report_state then sends what has
    // gathered in l_.header and empties it, so header lines have to be written before the state.
    ASSERT_EQ(ui_header_write(&l_, ui_header::PENDING, "300"), 0);
    ASSERT_EQ(ui_report_state(&l_, "RINGING"), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"STATE CCP/1.0\nphone-state: RINGING\nnunmber: " +
                                                  t + "\nname: Ann\npending: 300\n\n\n"});
    EXPECT_STREQ(l_.header, "");

    // Overwrite starts afresh; the call lines take their duration.
    ui_header_write(&l_, ui_header::PENDING, "1");
    ui_header_write(&l_, ui_header::CALL, "100", "Bob", 42);
    EXPECT_STREQ(l_.header, "number: 100\nname: Bob\nduration: 42\n");
    ui_header_write(&l_, ui_header::REASON_HOLD);
    EXPECT_STREQ(l_.header, "reason: hold\n");

    // The block reports have neither the CCP/1.0 in their first line nor the blank line that
    // closes a frame.
    ASSERT_EQ(ui_report_retrieved_block(&l_, v.c_str(), "Bob", 5), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"CONNECTED\nreason: retrieve\nnumber: " + t +
                                                  "\nname: Bob\nduration: 5\n"});
    ASSERT_EQ(ui_report_cdr_block(&l_, "OUT", "100", v.c_str(), 7, 8), 0);
    EXPECT_EQ(reports(), std::vector<std::string>{"CDR\ndirection: OUT\nnumber: 100\nname: " + t +
                                                  "\nstart: 7\nduration: 8\n"});
}

TEST_F(UiReportTest, StateFrameGoesWithItsRealLengthAndHeadersFitTheirBuffer)
{
    gi_old_ui = 2;
    connect();
    std::string big(2000, 'x');
    ui_header_write(&l_, ui_header::RESUMED, big.c_str(), big.c_str());
    EXPECT_EQ(std::strlen(l_.header), LINE_HEADER_SIZE - 1);
    // Adding to a full header must leave its length as it is; a length that grew would mean a
    // write past the buffer.
    ui_header_write(&l_, ui_header::NO_PENDING);
    EXPECT_EQ(std::strlen(l_.header), LINE_HEADER_SIZE - 1);
    ASSERT_EQ(ui_report_state(&l_, "IDLE"), 0);
    flush();
    // The raw datagram is read here instead of reports(), because its exact size and its NUL are
    // under test.
    auto got = ui_->read(1000);
    ASSERT_TRUE(got);
    // What the frame holds and its NUL, not the length it would have had.
    EXPECT_EQ(got->size(), CCP_MESSAGE_SIZE);
    EXPECT_EQ(got->back(), '\0');
    // The first NUL is also the last byte, so the text has no gap and nothing follows it.
    EXPECT_EQ(got->find('\0'), CCP_MESSAGE_SIZE - 1);

    // A dialled number keeps 511 characters, 127 in mode 2.
    ui_header_write(&l_, ui_header::DIALLED, big.c_str());
    // With "number: " and the newline, 511 characters need 520 bytes and fill the buffer. In mode
    // 2 the line is 8 + 127 + 1 = 136 bytes and fits, so its text can be compared exactly.
    EXPECT_EQ(std::strlen(l_.header), LINE_HEADER_SIZE - 1);
    gi_omode = 2;
    ui_header_write(&l_, ui_header::DIALLED, big.c_str());
    EXPECT_EQ(std::string(l_.header), "number: " + std::string(127, 'x') + "\n");
}
