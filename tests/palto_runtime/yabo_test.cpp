// Phonebook client against a small hostile server in the test: short and
// oversized answers, field lengths that lie, and requests that must not go out.
#include "palto/runtime/yabo.h"

#include "tests/support/capture.h"
#include "tests/support/phone_root.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// Answers each connection with the next scripted answer, then closes it.
class scripted_server {
  public:
    // The listener is bound and listening before the thread starts, so a client can connect as
    // soon as the constructor returns.
    explicit scripted_server(std::vector<std::string> answers) : answers_(std::move(answers))
    {
        std::string path = phone_path(YABO_SOCKET_PATH);
        std::filesystem::create_directories(std::filesystem::path(path).parent_path());
        listener_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
        ::unlink(path.c_str());
        // bind() creates the socket file and fails if the path exists, which is why a leftover one
        // is unlinked first.
        EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        EXPECT_EQ(::listen(listener_, 4), 0);
        thread_ = std::thread([this] { serve(); });
    }
    ~scripted_server()
    {
        // The join comes before the close, so serve() can't poll a closed descriptor. Destroying a
        // thread that is still joinable would end the process.
        stop_ = true;
        thread_.join();
        ::close(listener_);
    }
    // Requests received so far, in order.
    std::vector<std::string> requests()
    {
        // Ends the script even if answers are left over. A connection already accepted is still
        // finished, but later ones get no answer.
        stop_ = true;
        thread_.join();
        // The destructor joins again and needs a joinable thread, so an empty one takes the place
        // of the finished one.
        thread_ = std::thread([] {});
        // Needs no lock: the thread that filled the list has been joined.
        return requests_;
    }

  private:
    void serve()
    {
        // The index moves on only after an answer has gone out. A poll that times out just comes
        // back here to look at stop_ again, so an idle server ends within about 20 ms.
        for (std::size_t i = 0; i < answers_.size() && !stop_;) {
            pollfd p{listener_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                continue;
            int c = ::accept(listener_, nullptr, nullptr);
            std::string req;
            char buf[1024];
            ssize_t n;
            // A request may arrive in pieces, so reading goes on until the last byte so far is a
            // newline or the client closes.
            while ((req.empty() || req.back() != '\n') && (n = ::recv(c, buf, sizeof buf, 0)) > 0)
                req.append(buf, static_cast<std::size_t>(n));
            // An empty answer sends nothing, and the client sees the connection close without
            // data. MSG_NOSIGNAL keeps a client that has already gone from killing the test with
            // SIGPIPE.
            requests_.push_back(req);
            ::send(c, answers_[i].data(), answers_[i].size(), MSG_NOSIGNAL);
            ::close(c);
            ++i;
        }
    }

    std::vector<std::string> answers_;
    std::vector<std::string> requests_;
    int listener_ = -1;
    // Set by the test's thread and read by the server's, hence atomic.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The descriptor the next open would get: a request left none open.
int next_fd()
{
    // dup() returns the lowest free descriptor, so the same number before and after a request
    // shows that it left no lower one occupied.
    int fd = ::dup(0);
    ::close(fd);
    return fd;
}

// Builds one record field: a two-byte length, low byte first, then the bytes. The length is given
// separately so that it can lie: field("Bo", 300) is 0x2c 0x01 'B' 'o'.
std::string field(const std::string &bytes, std::size_t claimed)
{
    std::string f;
    f.push_back(static_cast<char>(claimed & 0xff));
    f.push_back(static_cast<char>(claimed >> 8));
    return f + bytes;
}

std::string field(const std::string &bytes)
{
    return field(bytes, bytes.size());
}

using YaboClient = PhoneRootTest;

TEST_F(YaboClient, RequestLinesAsSent)
{
    // One answer for each of the nine calls below, in the order they are made.
    scripted_server server({"0", "0", "0", "0", "7", "3", "2", "data", "data"});
    // The high length bytes are NUL, so the record has to travel by pointer and size, not as a C
    // string.
    std::string rec = field("Ann") + field("1");
    int before = next_fd();
    EXPECT_EQ(yabo_create("phonebook", "name,number"), 0);
    EXPECT_EQ(yabo_add("phonebook", rec.data(), rec.size()), 0);
    EXPECT_EQ(yabo_delete("phonebook", 4), 0);
    EXPECT_EQ(yabo_update("phonebook", 2, rec.data(), rec.size()), 0);
    EXPECT_EQ(yabo_search("phonebook", "number", "5551234"), 7);
    EXPECT_EQ(yabo_getRecordNo("phonebook"), 3);
    EXPECT_EQ(yabo_getRecordNoByIndex("phonebook", "number", 5), 2);
    char buf[16];
    // len goes in as the room in buf and comes back as the bytes stored: 16 in, 4 out.
    std::size_t len = sizeof buf;
    EXPECT_EQ(yabo_getRecordByIndex("phonebook", "number", 1, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "data");
    // With room for two bytes the answer is cut to "da" and the call still succeeds.
    len = 2;
    EXPECT_EQ(yabo_getRecord("phonebook", 9, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), "da");
    // The server may still hold its end of a connection whose answer was
    // not read to the end: count descriptors once it has finished.
    auto requests = server.requests();
    EXPECT_EQ(next_fd(), before);
    // The letter c serves both creating a table and counting by index, told apart by what follows
    // it. The n request keeps its space although it has no argument.
    EXPECT_EQ(requests,
              (std::vector<std::string>{
                  "phonebook c name,number\n", "phonebook a " + rec + "\n", "phonebook d 4\n",
                  "phonebook u 2 " + rec + "\n", "phonebook s number 5551234\n", "phonebook n \n",
                  "phonebook c number 5\n", "phonebook g number 1\n", "phonebook r 9\n"}));
}

TEST_F(YaboClient, RefusedAcknowledgements)
{
    // Three answers that are not an acknowledgement: another digit, a close without data, and a 0
    // that is not the first character.
    scripted_server server({"1", "", "x0"});
    fd_capture err;
    EXPECT_EQ(yabo_delete("phonebook", 1), -1);
    EXPECT_NE(err.text().find("  FAILED: receive_ack(): yabo.cpp: "), std::string::npos);
    EXPECT_EQ(yabo_delete("phonebook", 2), -1);
    EXPECT_EQ(yabo_create("t", "a"), -1);
}

TEST_F(YaboClient, NumericAnswers)
{
    // 99999999999 does not fit an int and must fail rather than wrap. The two 600-character rows
    // show that a long answer is accepted when its number ends early and refused when the digits
    // run on.
    const struct {
        std::string answer;
        int result;
    } cases[] = {
        {"42", 42},
        {" 7\n", 7},
        {"", -1}, // closed without data: not record 0
        {"abc", -1},
        {"-1", -1},
        {"99999999999", -1},
        {"12" + std::string(600, ' '), 12},
        {std::string(600, '9'), -1},
    };
    std::vector<std::string> answers;
    for (const auto &c : cases)
        answers.push_back(c.answer);
    // Answers are served in table order, so each call in the loop below meets its own row.
    scripted_server server(answers);
    for (const auto &c : cases)
        EXPECT_EQ(yabo_search("phonebook", "number", "1"), c.result)
            << c.answer.substr(0, 20) << " (" << c.answer.size() << " bytes)";
}

struct record_case {
    const char *what;
    std::string answer;
    int rc;
    std::string name, number;
};

TEST_F(YaboClient, RecordAnswersAreCheckedAgainstWhatCame)
{
    // Expected strings follow from the buffers in the loop: name[8] holds 7 characters and a NUL,
    // number[12] holds 11. A claimed length is cut to the data that came, so "Bo" claiming 300
    // still gives "Bo" and leaves the number empty.
    const record_case cases[] = {
        {"plain", field("Alice") + field("5551234") + "\n", 0, "Alice", "5551234"},
        {"empty name", field("") + field("200") + "\n", 0, "", "200"},
        {"name too long for its buffer", field(std::string(20, 'N')) + field("1") + "\n", 0,
         std::string(7, 'N'), "1"},
        {"length beyond the data", field("Bo", 300) + "\n", 0, "Bo", ""},
        {"second length beyond the data", field("Al") + field("55", 40) + "\n", 0, "Al", "55"},
        {"only the last byte", "\n", 0, "", ""},
        {"half a length", field("Al") + "\x05\n", 0, "Al", ""},
        {"closed without data", "", -1, "", ""},
        {"512 bytes of fields", field(std::string(250, 'a')) + field(std::string(300, 'b')), 0,
         std::string(7, 'a'), std::string(11, 'b')},
    };
    std::vector<std::string> answers;
    for (const auto &c : cases)
        answers.push_back(c.answer);
    scripted_server server(answers);
    for (const auto &c : cases) {
        char name[8], number[12];
        // Filled without a NUL, so a buffer the client left alone would show up as full. The row
        // closed without data expects empty strings even though the call fails.
        std::memset(name, 'x', sizeof name);
        std::memset(number, 'x', sizeof number);
        EXPECT_EQ(phonebook_get_record_by_index(0, 3, name, sizeof name, number, sizeof number),
                  c.rc)
            << c.what;
        EXPECT_EQ(std::string(name, strnlen(name, sizeof name)), c.name) << c.what;
        EXPECT_EQ(std::string(number, strnlen(number, sizeof number)), c.number) << c.what;
        // strnlen() returns the full size when it finds no NUL, so a smaller result proves the
        // string ends inside its buffer.
        EXPECT_LT(strnlen(name, sizeof name), sizeof name) << c.what;
        EXPECT_LT(strnlen(number, sizeof number), sizeof number) << c.what;
    }
    auto reqs = server.requests();
    ASSERT_FALSE(reqs.empty());
    // Book 0 is the plain table name, without a digit.
    EXPECT_EQ(reqs[0], "phonebook g number 3\n");
}

TEST_F(YaboClient, BookNumbersNameTheTableAndDestinationsMayBeLeftOut)
{
    // A null destination drops that field but still steps over it: the first call skips the name
    // "A" and must find "1" as the number.
    scripted_server server({field("A") + field("1") + "\n", field("B") + field("2") + "\n"});
    char number[8];
    EXPECT_EQ(phonebook_get_record_by_index(2, 0, nullptr, 0, number, sizeof number), 0);
    EXPECT_STREQ(number, "1");
    char name[8];
    EXPECT_EQ(phonebook_get_record_by_index(1, 4, name, sizeof name, nullptr, 0), 0);
    EXPECT_STREQ(name, "B");
    EXPECT_EQ(server.requests(),
              (std::vector<std::string>{"phonebook2 g number 0\n", "phonebook1 g number 4\n"}));
}

TEST_F(YaboClient, UnsafeOrOversizedRequestsAreNeverSent)
{
    // A single answer for the one valid request at the end. A refused request that got out would
    // use it up and appear in the list.
    scripted_server server({"0"});
    std::string big(600, 'd');
    // Blanks and control characters would split the request line or end it early, and an empty
    // value would leave a word out.
    const char *bad_values[] = {"555 1234", "555\n", "555\r", "\t5", "", "a\x7f"};
    for (const char *v : bad_values)
        EXPECT_EQ(yabo_search("phonebook", "number", v), -1) << v;
    EXPECT_EQ(yabo_search("phone book", "number", "1"), -1);
    EXPECT_EQ(yabo_search("phonebook", "num ber", "1"), -1);
    EXPECT_EQ(yabo_create("phonebook", "name, number"), -1);
    EXPECT_EQ(yabo_search("phonebook", "number", big.c_str()), -1);
    EXPECT_EQ(yabo_add("phonebook", big.data(), big.size()), -1);
    // The prefix is 12 characters, so this is 512 - 12 - 2 = 498 bytes. With the newline the line
    // is 12 + 498 + 1 = 511 bytes, and it is accepted.
    std::string fits(512 - std::strlen("phonebook a ") - 2, 'd');
    EXPECT_EQ(yabo_add("phonebook", fits.data(), fits.size()), 0);
    auto reqs = server.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].size(), 511u);
}

TEST_F(YaboClient, NoServer)
{
    fd_capture err;
    // Taken after the capture is set up, so whatever that holds open counts on both sides of the
    // comparison.
    int before = next_fd();
    EXPECT_EQ(yabo_search("phonebook", "number", "1"), -1);
    EXPECT_EQ(yabo_delete("phonebook", 1), -1);
    EXPECT_EQ(next_fd(), before);
    EXPECT_NE(err.text().find("  FAILED: run_request(): yabo.cpp: "), std::string::npos);
}

TEST_F(YaboClient, EnabledOnlyByOne)
{
    // Starts at 1 to show that an absent setting clears the flag and does not merely leave it.
    yabo_enable = 1;
    EXPECT_EQ(yabo_is_enable(), -1);
    EXPECT_EQ(yabo_enable, 0);
    // The value must be exactly "1": neither "true" nor a trailing blank counts.
    const struct {
        const char *value;
        int rc;
    } cases[] = {{"1", 0}, {"true", -1}, {"0", -1}, {"", -1}, {"1 ", -1}};
    for (const auto &c : cases) {
        ASSERT_EQ(setsyscfg("YABO_ENABLE", c.value), 0);
        EXPECT_EQ(yabo_is_enable(), c.rc) << c.value;
        EXPECT_EQ(yabo_enable, c.rc == 0 ? 1 : 0);
    }
}

} // namespace

namespace {

TEST_F(YaboClient, AServerThatNeverAnswersDoesNotHoldTheCaller)
{
    std::string path = phone_path(YABO_SOCKET_PATH);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", path.c_str());
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    // Connections wait in the backlog: taken, never answered.
    auto start = std::chrono::steady_clock::now();
    // One call waits for a number and the other for an acknowledgement, so both ways of reading an
    // answer must give up.
    EXPECT_EQ(yabo_getRecordNo("phonebook"), -1);
    EXPECT_EQ(yabo_delete("phonebook", 1), -1);
    auto took = std::chrono::steady_clock::now() - start;
    // Two full waits plus two seconds of slack. The product is taken before the division, so a
    // wait of 1500 ms would allow 3 + 2 = 5 seconds.
    EXPECT_LT(took, std::chrono::seconds(2 * YABO_ANSWER_WAIT_MS / 1000 + 2));
    ::close(listener);
}

} // namespace
