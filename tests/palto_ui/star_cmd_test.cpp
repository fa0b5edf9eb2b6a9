// Service codes: what each code emits, configured codes, the codes with a
// parameter, the flags they set, the last-number fetch, the address and
// phonebook handlers, the network reset, the wipe and the reboot request,
// against a listening socket in the UI server's place.
#include "palto/runtime/app_timer.h"
#include "palto/ui/palto.h"
#include "palto/ui/phonebook.h"
#include "palto/ui/service_ctl.h"
#include "palto/ui/star_cmd.h"
#include "platform/root/phone_path.h"
#include "platform/root/unix_listen.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/star_cmd_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/netns.h"
#include "tests/support/phone_root.h"
#include "tests/support/tcp.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

namespace {

using event_list = std::vector<std::pair<std::string, std::string>>;
// Shared by record_event() and the tests. SetUp() empties it, and tests that compare it case by
// case clear it between cases.
event_list g_events;

int record_event(void *, const char *event, const char *argument)
{
    // A null argument is kept as "(null)", since a std::string cannot be made from a null pointer.
    g_events.emplace_back(event, argument ? argument : "(null)");
    return 0;
}

// Every event a code or a parameter code emits, recorded.
const ui_event_handler recorder_state[] = {
    {"SCMD_GET_IP", record_event},
    {"SCMD_SET_LAN_IP", record_event},
    {"SCMD_SET_PC_IP", record_event},
    {"SCMD_GET_AND_DIS", record_event},
    {"SCMD_TRANSFER_KEY", record_event},
    {"SCMD_HOLD_KEY", record_event},
    {"SCMD_GET_PBOOK_NUM", record_event},
    {"SCMD_DIAL", record_event},
    {"SCMD_NET_RESET", record_event},
    {"SCMD_RESET_CFG", record_event},
    {"SCMD_ENABLE_DONOT_DISTURB", record_event},
    {"SCMD_DISABLE_DONOT_DISTURB", record_event},
    {"SCMD_DISABLE_ALL_CID", record_event},
    {"SCMD_ENABLE_ALL_CID", record_event},
    {"SCMD_DISABLE_NEXT_CID", record_event},
    {"SCMD_ENABLE_NEXT_CID", record_event},
    {"SET_ETH0_IP", record_event},
    {"SET_ETH1_IP", record_event},
    {"GET_PHONE_BOOK_NUM", record_event},
    {nullptr, nullptr},
};

void clear_store()
{
    // The pairs are collected first and unset afterwards, so the store is not changed while it is
    // being listed.
    syscfg_pairs all;
    syscfg_list(all);
    for (auto &kv : all)
        syscfg_unset(kv.first.c_str());
}

// Plays the UI server in the test's own process: the fixture listens, lets the client connect and
// holds the accepted end, from which texts() reads what handlers send to the screen. The recorder
// state is loaded on the client, so emitted events land in g_events.
class StarCmd : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        // Settings left by an earlier test would otherwise change the codes that context() loads.
        clear_store();
        g_events.clear();
        std::string path = root_.make_path(UI_SERVER_PATH);
        listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Listening comes before ui_client_open() and accepting after it. One thread can do all
        // three, as the connection waits in the backlog until it is accepted.
        ASSERT_EQ(0, phone_unix_listen(listener_, path, 4));
        palto_ = std::make_unique<palto_struct>();
        // A zeroed struct would name descriptor 0, standard input, as its sockets; -1 stands for
        // none.
        p().reply_sock = p().mg_sock = p().hook_fd = p().lcd_fd = -1;
        p().last_number = last_number_; // start-up's heap text; dialling writes it
        ui_client_init(&p().client);
        ASSERT_EQ(0, ui_client_open(&p().client));
        conn_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        ASSERT_GE(conn_, 0);
        ui_client_load_state(&p().client, "RECORDER", recorder_state, -1);
    }
    void TearDown() override
    {
        // Only tests that called context() have one. The timer goes first, because its handle is
        // read from the memory freed next.
        if (p().star_cmd) {
            destroy_timer(p().star_cmd->timer);
            std::free(p().star_cmd);
        }
        std::free(p().peer_text);
        ui_client_close(&p().client);
        close(conn_);
        close(listener_);
    }
    palto_struct &p() { return *palto_; }
    star_command *context()
    {
        // Created on first use, not in SetUp(), so that a test can store its settings before the
        // codes are loaded.
        if (!p().star_cmd) {
            // An ASSERT would not compile here, as it returns without a value.
            EXPECT_EQ(create_star_command(&p()), 0);
        }
        return p().star_cmd;
    }

    // The texts ('T' frames) the UI server got since the last call.
    std::vector<std::string> texts(int ms = 50)
    {
        pollfd pfd{conn_, POLLIN, 0};
        // Reads until the line has been quiet for `ms`; each piece that arrives starts the wait
        // anew. A closed connection or a read error ends it too.
        while (poll(&pfd, 1, ms) > 0) {
            char buf[4096];
            ssize_t n = read(conn_, buf, sizeof buf);
            if (n <= 0)
                break;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
        std::vector<std::string> out;
        while (pending_.size() >= 5) {
            // A frame is a type letter, four characters of decimal length and the text, so "IP
            // ADDR SETTED" travels behind a T and a length of 14, 19 bytes in all.
            std::size_t len = std::stoul(pending_.substr(1, 4));
            // An incomplete frame stays in pending_ for the next call.
            if (pending_.size() < 5 + len)
                break;
            if (pending_[0] == 'T')
                out.push_back(pending_.substr(5, len));
            // Frames of other types are dropped here too, so they cannot hold up the texts behind
            // them.
            pending_.erase(0, 5 + len);
        }
        return out;
    }

    std::unique_ptr<palto_struct> palto_;
    // Belongs to the fixture and outlives the struct's use of it, so TearDown() does not free it.
    char last_number_[PALTO_TEXT_LEN] = {};
    int listener_ = -1;
    // The server's end of the connection.
    int conn_ = -1;
    // Bytes received but not yet taken apart into frames.
    std::string pending_;
};

TEST_F(StarCmd, EachCodeEmitsItsEventWithItsResult)
{
    // *05 reads the own number from the store, so its expected argument "8001" depends on these
    // two settings.
    setsyscfg("ENDPOINT_TYPE", "SIP");
    setsyscfg("SIP_LOCAL_PHONE_NUM", "8001");
    const struct {
        const char *digits;
        const char *event; // nullptr: no code
        const char *argument;
    } cases[] = {
        {"*03", "SCMD_SET_LAN_IP", ""},
        {"*04", "SCMD_SET_PC_IP", ""},
        {"*05", "SCMD_GET_AND_DIS", "8001"},
        {"*41", "SCMD_TRANSFER_KEY", ":transfer"},
        {"*42", "SCMD_HOLD_KEY", ":hold"},
        {"*50", "SCMD_GET_PBOOK_NUM", ""},
        {"*07263948", "SCMD_NET_RESET", ""},
        {"*07263915", "SCMD_RESET_CFG", ""},
        {"*80", "SCMD_ENABLE_DONOT_DISTURB", ""},
        {"*85", "SCMD_DISABLE_DONOT_DISTURB", ""},
        {"*81", "SCMD_DISABLE_ALL_CID", ""},
        {"*82", "SCMD_ENABLE_ALL_CID", ""},
        {"*83", "SCMD_DISABLE_NEXT_CID", ""},
        {"*84", "SCMD_ENABLE_NEXT_CID", ""},
        // Exact comparison only: no prefix, no longer text, no empty one.
        {"", nullptr, nullptr},
        {"*0", nullptr, nullptr},
        {"*031", nullptr, nullptr},
        {"*0726394", nullptr, nullptr},
        {"03", nullptr, nullptr},
        {"*47", nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.digits);
        g_events.clear();
        // The result tells whether a code matched, 1 or 0. The same context serves all cases, so
        // an earlier match must not affect a later one.
        EXPECT_EQ(matching_star_cmd(context(), c.digits), c.event ? 1 : 0);
        if (c.event) {
            // Comparing the whole list also catches a second event from the same code.
            EXPECT_EQ(g_events, (event_list{{c.event, c.argument}}));
        } else {
            EXPECT_TRUE(g_events.empty());
        }
    }
    // A null context counts as no match.
    EXPECT_EQ(matching_star_cmd(nullptr, "*03"), 0);
}

TEST_F(StarCmd, TheTableKeepsItsOrderAndEveryCodeIsConfigurable)
{
    int rows = 0;
    // The table ends with a row whose key is null; the count without it must equal STAR_CMD_ROWS.
    while (STAR_CMD[rows].key)
        ++rows;
    ASSERT_EQ(rows, STAR_CMD_ROWS);
    EXPECT_STREQ(STAR_CMD[0].code, "*01");
    EXPECT_STREQ(STAR_CMD[STAR_CMD_ROWS - 1].key, "STAR_CMD_ENABLE_NEXT_CID");
    // Each row's key replaces that row's code and no other.
    for (int i = 0; i < STAR_CMD_ROWS; ++i) {
        SCOPED_TRACE(STAR_CMD[i].key);
        star_command *c = context();
        ASSERT_EQ(reconfig_star_cmd(c, STAR_CMD[i].key, "#9"), 0);
        // The result is the length of the matched code, 2 for "#9".
        EXPECT_EQ(matching_star_cmd_donot_event(c, "#9"), 2);
        // The row's default must be gone, which also proves that no other row has the same code.
        EXPECT_EQ(matching_star_cmd_donot_event(c, STAR_CMD[i].code), -1);
        // Without this the rows already handled would keep "#9" as well, and the match for the
        // next row could come from one of them.
        reload_star_cmd(c);
    }
}

TEST_F(StarCmd, ConfiguredCodesReplaceTheDefaultsAtStart)
{
    // Leading blanks are dropped: the code that works below is "#99".
    setsyscfg("STAR_CMD_GET_PHONE_NUM", "  #99");
    setsyscfg("STAR_CMD_HOLD_KEY", ""); // empty: the default stays
    // Only blanks count as empty, so *41 stays the transfer code.
    setsyscfg("STAR_CMD_TRANSFER_KEY", " \t ");
    // Has to follow the settings, since the first context() call is what loads them.
    star_command *c = context();
    EXPECT_EQ(matching_star_cmd(c, "*05"), 0);
    EXPECT_EQ(matching_star_cmd(c, "#99"), 1);
    EXPECT_EQ(matching_star_cmd(c, "*42"), 1);
    EXPECT_EQ(matching_star_cmd(c, "*41"), 1);
    // *05 left no event. "#99" gives "0" because the store holds no endpoint type.
    EXPECT_EQ(g_events, (event_list{{"SCMD_GET_AND_DIS", "0"},
                                    {"SCMD_HOLD_KEY", ":hold"},
                                    {"SCMD_TRANSFER_KEY", ":transfer"}}));
    // A key that is in no row changes nothing and reports -1.
    EXPECT_EQ(reconfig_star_cmd(c, "NO_SUCH_KEY", "*1"), -1);

    // The length of the code matched, and nothing runs.
    g_events.clear();
    // Empty text gives 0 and an unknown code -1, so a caller must tell three outcomes apart; *05
    // is unknown here because "#99" took its place.
    for (auto [digits, length] : {std::pair{"#99", 3}, {"*07263915", 9}, {"", 0}, {"*05", -1}})
        EXPECT_EQ(matching_star_cmd_donot_event(c, digits), length) << digits;
    EXPECT_TRUE(g_events.empty());
}

TEST_F(StarCmd, ParameterCodesEmitWhatFollowsThem)
{
    // Longer than a parameter may be; the event carries only the first STAR_CODE_MAX characters.
    const std::string long_rest(100, '7');
    const struct {
        std::string digits;
        const char *event; // nullptr: not accepted
        std::string rest;
    } cases[] = {
        {"*0312", "SET_ETH0_IP", "12"},
        {"*03192*168*1*10", "SET_ETH0_IP", "192*168*1*10"},
        {"*04192*168*5*2", "SET_ETH1_IP", "192*168*5*2"},
        {"*5017", "GET_PHONE_BOOK_NUM", "17"},
        {"*03" + long_rest, "SET_ETH0_IP", long_rest.substr(0, STAR_CODE_MAX)},
        {"*03", nullptr, ""}, // nothing after the code
        {"*50", nullptr, ""},
        {"*0512", nullptr, ""}, // not a code with a parameter
        {"", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.digits);
        g_events.clear();
        // "*0312" splits into the code *03 and the rest "12". A bare "*03" is refused here and
        // belongs to matching_star_cmd(), which starts the input.
        EXPECT_EQ(matching_star_cmd2(context(), c.digits.c_str()), c.event ? 1 : 0);
        if (c.event) {
            // The rest is passed on as typed, stars included; turning them into dots and checking
            // the address is left to the event's handler.
            EXPECT_EQ(g_events, (event_list{{c.event, c.rest}}));
        } else {
            EXPECT_TRUE(g_events.empty());
        }
    }
}

TEST_F(StarCmd, DoNotDisturbAndCallerIdCodesSetTheirFlags)
{
    const struct {
        const char *code;
        // A pointer to member lets one table name a different field of the struct in each row.
        int palto_struct::*flag;
        int value;
        const char *key; // nullptr: nothing stored
        const char *stored;
    } cases[] = {
        {"*80", &palto_struct::dnd, 1, "ENABLE_DO_NOT_DISTURB", "1"},
        {"*85", &palto_struct::dnd, 0, "ENABLE_DO_NOT_DISTURB", "0"},
        {"*81", &palto_struct::cid_hidden, 1, "DISABLE_ALL_CID", "1"},
        {"*82", &palto_struct::cid_hidden, 0, "DISABLE_ALL_CID", "0"},
        {"*83", &palto_struct::next_call_cid, 3, nullptr, nullptr},
        {"*84", &palto_struct::next_call_cid, 2, nullptr, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.code);
        // Neither 0 nor 1, so a code that sets its flag to 0 is seen to have written it.
        p().*c.flag = -1;
        ASSERT_EQ(matching_star_cmd(context(), c.code), 1);
        // The same call that emits the event must have set the flag, although the recorder state
        // is loaded.
        EXPECT_EQ(p().*c.flag, c.value);
        if (c.key) {
            EXPECT_EQ(stored_setting(c.key), c.stored);
        }
    }
    // The codes for the next call live in memory only and leave nothing in the store.
    EXPECT_EQ(stored_setting("DISABLE_NEXT_CID"), "(unset)");
    EXPECT_TRUE(texts().empty()) << "the screen stays as it is";
}

TEST_F(StarCmd, OwnNumberFollowsTheEndpointType)
{
    const struct {
        const char *type; // nullptr: unset
        const char *shown;
    } cases[] = {{"SIP", "8001"}, {"H323", "6001"}, {"MGCP", "0"}, {nullptr, "0"}};
    // Both numbers are stored throughout, so the answer can depend on the endpoint type alone.
    setsyscfg("SIP_LOCAL_PHONE_NUM", "8001");
    setsyscfg("H323_PHONE_NUM", "6001");
    for (const auto &c : cases) {
        SCOPED_TRACE(c.type ? c.type : "unset");
        if (c.type)
            setsyscfg("ENDPOINT_TYPE", c.type);
        else
            syscfg_unset("ENDPOINT_TYPE");
        g_events.clear();
        ASSERT_EQ(matching_star_cmd(context(), "*05"), 1);
        EXPECT_EQ(g_events, (event_list{{"SCMD_GET_AND_DIS", c.shown}}));
    }
    setsyscfg("ENDPOINT_TYPE", "SIP");
    // An empty number counts like a missing one: "0" is shown.
    setsyscfg("SIP_LOCAL_PHONE_NUM", "");
    g_events.clear();
    matching_star_cmd(context(), "*05");
    EXPECT_EQ(g_events, (event_list{{"SCMD_GET_AND_DIS", "0"}}));
}

// Answers one HTTP request on `listener` with `answer`, keeping the request.
class one_answer {
  public:
    // The thread works on this object through `this`, so the object must stay where it is until
    // the join.
    one_answer(int listener, std::string answer)
        : thread_([this, listener, answer = std::move(answer)] {
              // Gives up after three seconds, so the join cannot hang when the tested call sends
              // no request.
              int fd = test_tcp_accept(listener, 3000);
              if (fd < 0)
                  return;
              request_ = test_tcp_read_request(fd, 2000);
              test_tcp_write(fd, answer);
              close(fd);
          })
    {}
    ~one_answer()
    {
        // request() may have joined already, and a second join would throw.
        if (thread_.joinable())
            thread_.join();
    }
    const std::string &request()
    {
        // The join comes before the read: until then the thread may still be writing request_. For
        // the same reason a test asks only once per object.
        thread_.join();
        return request_;
    }

  private:
    std::string request_;
    // Declared after request_, so the string exists before the thread that fills it starts.
    std::thread thread_;
};

std::string http_answer(const std::string &status, const std::string &body)
{
    // The length comes from size(), so a zero byte inside the body is counted and sent: "55\0hu\n"
    // is 6 bytes.
    return "HTTP/1.0 " + status +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

TEST_F(StarCmd, LastNumberIsTheFirstLineOfTheFileOrZero)
{
    int port = 0;
    int listener = test_tcp_listen(&port);
    ASSERT_GE(listener, 0);
    // The port is whichever one test_tcp_listen() reports, so the test does not depend on a fixed
    // one being free.
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/pages/last_callout.txt";
    // Longer than the result buffer; STAR_RESULT_LEN - 1 digits remain, which leaves room for the
    // terminator.
    const std::string digits(300, '5');
    // The number ends at the first CR, LF or zero byte. An empty first line gives "0" even when a
    // number follows on the second, and so does a status other than 200 whatever its body holds.
    const struct {
        std::string answer;
        std::string number;
    } cases[] = {
        {http_answer("200 OK", "5551234\n"), "5551234"},
        {http_answer("200 OK", "5551234\r\nhu\n"), "5551234"},
        {http_answer("200 OK", std::string("55\0hu\n", 6)), "55"},
        {http_answer("200 OK", digits), digits.substr(0, STAR_RESULT_LEN - 1)},
        {http_answer("200 OK", ""), "0"},
        {http_answer("200 OK", "\n5551234\n"), "0"},
        {http_answer("404 Not Found", "5551234\n"), "0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.number);
        // The server thread must be there before the fetch, which blocks this thread until it has
        // its answer.
        one_answer server(listener, c.answer);
        EXPECT_EQ(httpc_get_num(url.c_str()), c.number);
        const std::string &request = server.request();
        // rfind() from position 0 is a test for the beginning of the text.
        EXPECT_EQ(request.rfind("GET /pages/last_callout.txt HTTP/1.0\r\n", 0), 0u) << request;
        EXPECT_NE(request.find("text/html"), std::string::npos) << request;
    }
    close(listener);
}

TEST_F(StarCmd, DialCodesDialOnlyWhatADialStringMayHold)
{
    // The codes fetch from a fixed address, so the test needs port 80 of a loopback interface that
    // no other program shares.
    REQUIRE_OWN_NETNS();
    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(80);
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    // *51 to *53 dial, *54 to *56 show, and both groups read the same three files. For dialling,
    // digits, "+", "*" and "#" pass while a letter or a blank turns the whole text into "0". The
    // cut at the line end or zero byte comes first, so "12\0hu" still dials "12".
    const struct {
        const char *code;
        std::string body;
        const char *event;
        const char *argument;
        const char *file;
    } cases[] = {
        {"*51", "+49#12*3\r\n", "SCMD_DIAL", "+49#12*3", "last_reccall.txt"},
        {"*52", "5551234\n", "SCMD_DIAL", "5551234", "last_miscall.txt"},
        {"*53", "hugo\n", "SCMD_DIAL", "0", "last_callout.txt"},
        {"*51", "hu\n", "SCMD_DIAL", "0", "last_reccall.txt"},
        {"*51", "12 34\n", "SCMD_DIAL", "0", "last_reccall.txt"},
        {"*53", std::string("12\0hu", 5), "SCMD_DIAL", "12", "last_callout.txt"},
        // Shown numbers are only cut at their line end.
        {"*54", "hugo\n", "SCMD_GET_AND_DIS", "hugo", "last_reccall.txt"},
        {"*55", "5551234\r\n", "SCMD_GET_AND_DIS", "5551234", "last_miscall.txt"},
        {"*56", "", "SCMD_GET_AND_DIS", "0", "last_callout.txt"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.code) + " " + c.body);
        g_events.clear();
        // A server answers one request only, so each case starts its own on the shared listener.
        one_answer server(listener, http_answer("200 OK", c.body));
        ASSERT_EQ(matching_star_cmd(context(), c.code), 1);
        EXPECT_EQ(g_events, (event_list{{c.event, c.argument}}));
        // The file asked for tells codes with the same event apart.
        EXPECT_NE(server.request().find(std::string("GET /pages/") + c.file), std::string::npos);
    }
    close(listener);
}

TEST_F(StarCmd, AddressCodesRefuseABadAddressAndStoreAGoodOne)
{
    // Applies are compared with this starting count, as the counter need not be zero here.
    const long applies = syscfg_apply_count();
    // Set beforehand so that the handler is seen to leave the input mode, even when it refuses the
    // address.
    p().star_input_state = STAR_INPUT_LAN_IP;
    // Called directly, past the code matching. Four well-formed parts that are each above 255 must
    // still be refused.
    star_cmd_set_lan_ip(&p(), "SET_ETH0_IP", "999*999*999*999");
    EXPECT_EQ(texts(), std::vector<std::string>{"ERROR IP ADDR!"});
    // A refusal must come before anything is stored or applied.
    EXPECT_EQ(stored_setting("ETH0_IPADDR"), "(unset)");
    EXPECT_EQ(syscfg_apply_count(), applies);
    EXPECT_EQ(p().star_input_state, STAR_INPUT_NONE);

    star_cmd_set_lan_ip(&p(), "SET_ETH0_IP", "192*168*1*10");
    // texts() hands out each frame once, so this holds only what the second call sent.
    EXPECT_EQ(texts(), std::vector<std::string>{"IP ADDR SETTED"});
    EXPECT_EQ(stored_setting("ETH0_IPADDR"), "192.168.1.10");
    EXPECT_EQ(stored_setting("ETH0_MODE"), "FIXED");
    // Address and mode are two settings but one apply.
    EXPECT_EQ(syscfg_apply_count(), applies + 1);

    // The PC port's address; it holds a valid one for a second only.
    auto start = clock_type::now();
    // The hold is part of the call, which returns only when it is over.
    star_cmd_set_pc_ip(&p(), "SET_ETH1_IP", "10*0*0*2");
    auto held = clock_type::now() - start;
    EXPECT_GE(held, std::chrono::milliseconds(950));
    // The margins allow for timer slack below one second and a slow machine above it, yet a hold
    // of two seconds would fail.
    EXPECT_LT(held, std::chrono::milliseconds(1900));
    EXPECT_EQ(texts(), std::vector<std::string>{"IP ADDR SETTED"});
    EXPECT_EQ(stored_setting("ETH1_IPADDR"), "10.0.0.2");
    EXPECT_EQ(stored_setting("ETH1_MODE"), "FIXED");
    // The PC port's handler must not touch the LAN address stored above.
    EXPECT_EQ(stored_setting("ETH0_IPADDR"), "192.168.1.10");
}

TEST_F(StarCmd, ParameterStartersSetTheInputMode)
{
    // Handlers with the same signature, so one loop can call them; the first pair names its type
    // and the rest follow it.
    for (auto [handler, mode] : {std::pair{&star_cmd_start_set_lan_ip, 1},
                                 {&star_cmd_start_set_pc_ip, 2},
                                 {&star_cmd_start_get_pbook_num, 3}}) {
        // Reset each time, or the mode left by the handler before could pass for this one's.
        p().star_input_state = 0;
        handler(&p(), "", "");
        EXPECT_EQ(p().star_input_state, mode);
    }
    // A shown result is kept for the dial that may follow.
    star_cmd_display_and_play_num(&p(), "SCMD_GET_AND_DIS", "5551234");
    EXPECT_EQ(p().star_input_state, STAR_INPUT_RESULT);
    // The number is copied into the struct beside the mode, so a later step can find both.
    EXPECT_STREQ(p().star_number, "5551234");
    EXPECT_EQ(texts(), std::vector<std::string>{"Number:\n5551234"});
    star_cmd_display_and_play_ip(&p(), "SCMD_GET_IP", "10.0.0.2");
    EXPECT_EQ(texts(), std::vector<std::string>{"IP addr:\n10.0.0.2"});
}

TEST_F(StarCmd, PhonebookIndexOutsideTheBookShowsEmptyNumber)
{
    const std::string book = phone_path(PHONEBOOK_PATH);
    fs::create_directories(fs::path(book).parent_path());
    // The book has to exist before an entry can be added; an entry's place is what the index
    // refers to.
    ASSERT_EQ(init_phonebook(book.c_str(), PHONEBOOK_ENTRIES_MAX), 0);
    ASSERT_EQ(add_item(book.c_str(), "5551234", "Ann", "", "", ""), 0);

    star_cmd_get_pbook_num(&p(), "GET_PHONE_BOOK_NUM", "");
    EXPECT_TRUE(texts().empty()) << "an empty index does nothing";
    // 2^32 + 1 must not wrap round to the first entry.
    for (const char *index : {"201", "4294967297"}) {
        SCOPED_TRACE(index);
        star_cmd_get_pbook_num(&p(), "GET_PHONE_BOOK_NUM", index);
        EXPECT_EQ(texts(), std::vector<std::string>{"EMPTY NUMBER!"});
    }
    // The index counts from 1: the first entry added is number 1.
    star_cmd_get_pbook_num(&p(), "GET_PHONE_BOOK_NUM", "1");
    EXPECT_EQ(texts(), std::vector<std::string>{"Phone Number:\n5551234"});
}

TEST_F(StarCmd, NetworkResetStoresTheFactoryAddresses)
{
    const long applies = syscfg_apply_count();
    // A differing value already in the store shows that the reset overwrites and does not only
    // fill gaps.
    setsyscfg("ETH0_MODE", "DHCP");
    star_cmd_net_reset(&p(), "SCMD_NET_RESET", "");
    EXPECT_EQ(texts(), std::vector<std::string>{"NET CFG RESTED!"});
    for (auto [key, value] : FACTORY_NETWORK)
        EXPECT_EQ(stored_setting(key), value) << key;
    // All the settings of the reset go out in a single apply.
    EXPECT_EQ(syscfg_apply_count(), applies + 1);
}

// The three partitions as files of the given sizes, erased (0xff).
void make_partitions(const std::vector<std::size_t> &sizes)
{
    // sizes[i] belongs to STAR_FLASH_PARTS[i]: a shorter list leaves the later partitions alone,
    // and a longer one would run past the table.
    for (std::size_t i = 0; i < sizes.size(); ++i) {
        std::string path = phone_path(STAR_FLASH_PARTS[i]);
        fs::create_directories(fs::path(path).parent_path());
        // Filled with 0xff so that a wiped byte, 0, differs from an untouched one. The stream
        // closes with the statement, so the file is complete for the code under test.
        std::ofstream(path, std::ios::binary | std::ios::trunc) << std::string(sizes[i], '\xff');
    }
}

std::string content(const char *part)
{
    std::ifstream in(phone_path(part), std::ios::binary);
    // A file that cannot be opened reads as "", which differs from any expected content here.
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The reader end of the service daemon's FIFO.
int open_qord_fifo()
{
    std::string path = phone_path(QORD_FIFO);
    fs::create_directories(fs::path(path).parent_path());
    // Fails when the name exists, so a test calls this once, or removes the old file first.
    if (mkfifo(path.c_str(), 0600) != 0)
        return -1;
    // Non-blocking, as no writer exists yet and the test itself triggers the write later.
    return open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

std::string drain(int fd)
{
    std::string out;
    char buf[256];
    ssize_t n;
    // Stops at 0 or at an error, which includes an empty pipe with a writer still attached, so it
    // does not wait.
    while ((n = read(fd, buf, sizeof buf)) > 0)
        out.append(buf, static_cast<std::size_t>(n));
    return out;
}

TEST_F(StarCmd, ConfigurationResetZeroesEachPartitionThenAsksForAReboot)
{
    // Sizes that are and are not whole blocks: none grows.
    make_partitions({65536, 10000, 1});
    // The reader must be open before the reset: a request without one fails and the text would be
    // lost.
    int fifo = open_qord_fifo();
    ASSERT_GE(fifo, 0);
    star_cmd_syscfg_reset(&p(), "SCMD_RESET_CFG", "");
    EXPECT_EQ(texts(), (std::vector<std::string>{"START RESET", "REBOOTING..."}));
    // Comparing whole strings checks the length too: a wipe in full blocks that wrote past the end
    // would make the 10000-byte or the 1-byte file longer.
    EXPECT_EQ(content("/dev/fla5"), std::string(65536, '\0'));
    EXPECT_EQ(content("/dev/fla6"), std::string(10000, '\0'));
    EXPECT_EQ(content("/dev/fla7"), std::string(1, '\0'));
    // No newline follows this request, unlike those of write_qord_fifo().
    EXPECT_EQ(drain(fifo), "start reboot");
    close(fifo);
}

TEST_F(StarCmd, AFailedWipeStopsBeforeTheReboot)
{
    int fifo = open_qord_fifo();
    ASSERT_GE(fifo, 0);
    const std::string fla6 = phone_path("/dev/fla6");
    // The link's target, outside the partitions; its text shows whether a wipe went through the
    // link.
    const std::string elsewhere = root_.make_path("/var/keep");
    // fla6 is the middle partition, so a failure there leaves one before it and one after it. Each
    // case puts something other than a regular file in its place, or nothing.
    const struct {
        const char *why;
        std::function<void()> make_fla6;
    } cases[] = {
        {"missing", [&] { fs::remove(fla6); }},
        {"a link",
         [&] {
             fs::remove(fla6);
             std::ofstream(elsewhere) << "keep";
             fs::create_symlink(elsewhere, fla6);
         }},
        {"a FIFO",
         [&] {
             fs::remove(fla6);
             mkfifo(fla6.c_str(), 0600);
         }},
        {"a folder",
         [&] {
             fs::remove(fla6);
             fs::create_directory(fla6);
         }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.why);
        // Makes only the first partition; the third is written by hand so that the second is left
        // to the case.
        make_partitions({4096});
        std::ofstream(phone_path("/dev/fla7"), std::ios::binary | std::ios::trunc)
            << std::string(4096, '\xff');
        c.make_fla6();
        EXPECT_EQ(wipe_syscfg(), -1);
        // The partition after the failed one keeps its 0xff bytes.
        EXPECT_EQ(content("/dev/fla7"), std::string(4096, '\xff')) << "stops at the first failure";
        // is_regular_file() follows links, so the link case needs the second test to count as
        // nothing created.
        EXPECT_FALSE(fs::is_regular_file(fla6) && !fs::is_symlink(fla6)) << "nothing created";
        // Runs the whole reset over the same fault: the first text appears, but neither the reboot
        // text nor a request on the FIFO.
        star_cmd_syscfg_reset(&p(), "SCMD_RESET_CFG", "");
        EXPECT_EQ(texts(), std::vector<std::string>{"START RESET"});
        EXPECT_EQ(drain(fifo), "");
        // Clears the place for the next case; remove() also takes an empty folder and, for a link,
        // only the link itself.
        fs::remove(fla6);
        // The target exists only from the link case on, hence the first half of the condition.
        EXPECT_TRUE(!fs::exists(elsewhere) || content("/var/keep") == "keep");
    }
    close(fifo);
}

TEST_F(StarCmd, RebootRequestGoesOnlyToAFifoWithAReader)
{
    const std::string path = phone_path(QORD_FIFO);
    // The states are built up in order, from no file through a regular file and an unread FIFO to
    // a FIFO that is read.
    EXPECT_EQ(reboot_device(), -1) << "no FIFO";
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "";
    EXPECT_EQ(reboot_device(), -1) << "a regular file";
    // A write to the regular file would have left its bytes here.
    EXPECT_EQ(fs::file_size(path), 0u);
    fs::remove(path);
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(reboot_device(), -1) << "no reader";
    // open_qord_fifo() makes the FIFO itself and would fail on an existing name.
    fs::remove(path);

    int fifo = open_qord_fifo();
    ASSERT_GE(fifo, 0);
    EXPECT_EQ(reboot_device(), 0);
    EXPECT_EQ(reboot_device(), 0);
    // One request per write, no line end: the reader sees two in a row.
    EXPECT_EQ(drain(fifo), "start rebootstart reboot");
    close(fifo);
}

TEST_F(StarCmd, WithoutAPlatformRootWipeAndRebootRefuse)
{
    // Copied into a string, since the pointer from getenv() may not outlast the unsetenv() below.
    const std::string root = std::getenv(PHONE_ROOT_ENV);
    // Partitions and FIFO are set up while the root is still known, so the missing variable is the
    // only reason left for a refusal.
    make_partitions({4096, 4096, 4096});
    int fifo = open_qord_fifo();
    ASSERT_GE(fifo, 0);
    ::unsetenv(PHONE_ROOT_ENV);
    int wiped, rebooted;
    std::string log;
    {
        // Captures only within this block; the text is taken before the capture ends, and the
        // results are declared outside to survive it.
        fd_capture err;
        wiped = wipe_syscfg();
        rebooted = reboot_device();
        log = err.text();
    }
    ::setenv(PHONE_ROOT_ENV, root.c_str(), 1);
    // Checked only after the variable is back, because content() below needs the root to find its
    // file.
    EXPECT_EQ(wiped, -1);
    EXPECT_EQ(rebooted, -1);
    EXPECT_NE(log.find("configuration wipe refused: no PHONE_ROOT on this host"), std::string::npos)
        << log;
    EXPECT_NE(log.find("reboot refused: no PHONE_ROOT on this host"), std::string::npos) << log;
    EXPECT_EQ(content("/dev/fla5"), std::string(4096, '\xff'));
    // The FIFO had a reader all along, so a request sent in spite of the refusal would be found
    // here.
    EXPECT_EQ(drain(fifo), "");
    close(fifo);
}

} // namespace
