// Phonebook client against the phonebook server stand-in, started per test.
#include "palto/runtime/yabo.h"

#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/yabo_record.h"
#include "platform/root/phone_path.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs the phonebook client functions against a real server process that is started anew for each
// test. Calls go through a unix socket below the phone's root directory, and the tables live in a
// database file beside it. Tests create a table, add records built by yabo_record() and then reach
// them in two ways: by record number, which is fixed when a record is added, or by index, which is
// its place in the order of a chosen field. The last tests send malformed requests and restart the
// server on the same database.
struct Yabo : PhoneRootTest {
    peer_process server;
    std::string db;

    void SetUp() override
    {
        db = root_.dir() + "/yabo.db";
        start();
    }
    void start()
    {
        std::string why;
        // Any old socket file is removed before the server starts. Otherwise the wait below could
        // succeed on the leftover before the new server is listening.
        std::string sock = phone_path(YABO_SOCKET_PATH);
        ::unlink(sock.c_str());
        ASSERT_TRUE(server.start({PHONE_BUILD_DIR "/bin/yabo", "--db", db}, "", &why)) << why;
        ASSERT_TRUE(wait_for_path(sock, 5000));
    }
    int add(const char *table, std::initializer_list<std::string> fields)
    {
        std::string r = yabo_record(fields);
        return yabo_add(table, r.data(), r.size());
    }
    // "name/number" of the record at `index` by number, or "-".
    std::string at(int book, int index)
    {
        char name[64], number[64];
        // The book number selects the table: the tests use 0 for "phonebook" and 2 for
        // "phonebook2".
        if (phonebook_get_record_by_index(book, index, name, sizeof name, number, sizeof number))
            return "-";
        return std::string(name) + "/" + number;
    }
};

TEST_F(Yabo, PhonebookLookUps)
{
    ASSERT_EQ(yabo_create("phonebook", "name,number"), 0);
    EXPECT_EQ(yabo_create("phonebook", "name,number"), -1);
    // Added out of order on purpose: Carol, Alice and Bob get record numbers 0, 1 and 2, but by
    // number the order is Alice, Bob, Carol.
    ASSERT_EQ(add("phonebook", {"Carol", "300"}), 0);
    ASSERT_EQ(add("phonebook", {"Alice", "100"}), 0);
    ASSERT_EQ(add("phonebook", {"Bob", "200"}), 0);
    EXPECT_EQ(yabo_getRecordNo("phonebook"), 3);

    // Records are indexed in the order of the field asked for.
    EXPECT_EQ(yabo_search("phonebook", "number", "200"), 1);
    EXPECT_EQ(at(0, 1), "Bob/200");
    EXPECT_EQ(yabo_search("phonebook", "number", "100"), 0);
    EXPECT_EQ(at(0, 0), "Alice/100");
    EXPECT_EQ(yabo_search("phonebook", "name", "Carol"), 2);
    // A missing value, an unknown field and an unknown table give the same -1, so a caller cannot
    // tell them apart.
    EXPECT_EQ(yabo_search("phonebook", "number", "999"), -1);
    EXPECT_EQ(yabo_search("phonebook", "email", "x"), -1);
    EXPECT_EQ(yabo_search("nobook", "number", "100"), -1);
    EXPECT_EQ(at(0, 3), "-");
    // Turns an index into a record number: first by number is Alice, record 1, and last by name is
    // Carol, record 0.
    EXPECT_EQ(yabo_getRecordNoByIndex("phonebook", "number", 0), 1);
    EXPECT_EQ(yabo_getRecordNoByIndex("phonebook", "name", 2), 0);
    EXPECT_EQ(yabo_getRecordNoByIndex("phonebook", "number", 3), -1);
}

TEST_F(Yabo, RecordsByNumberChangeAndGo)
{
    ASSERT_EQ(yabo_create("phonebook2", "name,number"), 0);
    ASSERT_EQ(add("phonebook2", {"Dan", "400"}), 0);
    ASSERT_EQ(add("phonebook2", {"Eve", "500"}), 0);
    char buf[64];
    // Carries the room in the buffer into the call and the number of bytes stored out of it,
    // including the zero byte that follows the record.
    std::size_t len = sizeof buf;
    ASSERT_EQ(yabo_getRecord("phonebook2", 1, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), yabo_record({"Eve", "500"}) + '\0');

    // The new number moves Eve from behind Dan's 400 to the front, so index 0 finds her although
    // her record number is still 1.
    std::string changed = yabo_record({"Eve", "050"});
    EXPECT_EQ(yabo_update("phonebook2", 1, changed.data(), changed.size()), 0);
    EXPECT_EQ(yabo_update("phonebook2", 7, changed.data(), changed.size()), -1);
    EXPECT_EQ(at(2, 0), "Eve/050");
    EXPECT_EQ(yabo_delete("phonebook2", 0), 0);
    EXPECT_EQ(yabo_delete("phonebook2", 0), -1);
    EXPECT_EQ(yabo_getRecordNo("phonebook2"), 1);
    // The previous call overwrote the length, so it has to be set again.
    len = sizeof buf;
    ASSERT_EQ(yabo_getRecord("phonebook2", 0, buf, &len), 0);
    // Reading a deleted record succeeds with length 0, while deleting it again fails.
    EXPECT_EQ(len, 0u);
    // Numbers are not reused.
    ASSERT_EQ(add("phonebook2", {"Fay", "600"}), 0);
    // By number, Eve's 050 is at index 0 and Fay's 600 at index 1. Fay has record number 2, not
    // the freed 0.
    EXPECT_EQ(yabo_getRecordNoByIndex("phonebook2", "number", 1), 2);
}

TEST_F(Yabo, RecordDataIsBinary)
{
    ASSERT_EQ(yabo_create("notes", "text,tag"), 0);
    // The length is given because the text contains a zero byte, where a plain C string would end:
    // 4 + 1 + 3 + 1 + 3 = 12.
    std::string odd("line\none\0two", 12);
    ASSERT_EQ(add("notes", {odd, "t"}), 0);
    EXPECT_EQ(add("notes", {"a", "b", "c"}), -1); // more fields than the table has
    // Two bytes are not a complete record, so the add is refused. The count of 1 at the end shows
    // that neither refused add stored anything.
    std::string broken = yabo_record({"x"}).substr(0, 2);
    EXPECT_EQ(yabo_add("notes", broken.data(), broken.size()), -1);
    char buf[64];
    std::size_t len = sizeof buf;
    ASSERT_EQ(yabo_getRecord("notes", 0, buf, &len), 0);
    EXPECT_EQ(std::string(buf, len), yabo_record({odd, "t"}) + '\0');
    EXPECT_EQ(yabo_getRecordNo("notes"), 1);
}

TEST_F(Yabo, BadRequestsLeaveTheServerServing)
{
    ASSERT_EQ(yabo_create("phonebook", "name,number"), 0);
    const char *junk[] = {"\n",
                          "phonebook\n",
                          "phonebook x\n",
                          "phonebook s number\n",
                          "phonebook d abc\n",
                          "phonebook g number -1\n"};
    for (const char *j : junk) {
        // Talks to the socket directly, because the client functions would not produce such lines.
        // Each line gets its own connection.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        std::snprintf(sa.sun_path, sizeof sa.sun_path, "%s", phone_path(YABO_SOCKET_PATH).c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa), 0);
        ASSERT_EQ(::send(fd, j, std::strlen(j), 0), static_cast<ssize_t>(std::strlen(j)));
        char buf[16];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // A short reply, a closed connection or a receive error will do. What matters is that the
        // server still answers the ordinary calls after the loop.
        EXPECT_LE(n, 2) << j;
        ::close(fd);
    }
    EXPECT_EQ(add("phonebook", {"Gus", "700"}), 0);
    EXPECT_EQ(yabo_getRecordNo("phonebook"), 1);
}

TEST_F(Yabo, TablesOutliveTheServer)
{
    ASSERT_EQ(yabo_create("phonebook", "name,number"), 0);
    ASSERT_EQ(add("phonebook", {"Hal", "800"}), 0);
    server.stop();
    // With no server to reach, the count is -1 and not 0, so it differs from an empty table.
    EXPECT_EQ(yabo_getRecordNo("phonebook"), -1);
    // Starts a new process on the same database file, so the record found next must have been read
    // back from it.
    start();
    EXPECT_EQ(yabo_getRecordNo("phonebook"), 1);
    EXPECT_EQ(at(0, 0), "Hal/800");
}

} // namespace
