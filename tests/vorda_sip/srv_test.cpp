/*
 * Drives the SRV answer parser and the server choice through a global table, SRV_RECORD. Records
 * described as rr values become wire-format bytes in answer(), and feed() passes those to
 * cares_callback as a finished query and returns the text logged meanwhile. names() then lists the
 * targets the table kept, in table order. Because the table outlives a test, the Srv fixture
 * empties it before and after each one, and loops that feed many answers empty it between rounds.
 * The last tests check is_ip and getaddress, which need no table.
 */
#include "vorda/sip/srv.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <ares.h>
#include <arpa/inet.h>
#include <string>
#include <vector>

namespace {

using bytes = std::vector<uint8_t>;

// Record type and class numbers as they stand on the wire. CLASS_CH is here to be refused by the
// parser.
enum { TYPE_A = 1, TYPE_NS = 2, TYPE_SRV = 33, CLASS_IN = 1, CLASS_CH = 3 };

// Appends the low 16 bits of v, high byte first as DNS wants them: 5070 is 0x13CE and becomes
// 0x13, 0xCE.
void put16(bytes &b, unsigned v)
{
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

// Turns a dotted name into length-prefixed labels ended by a zero byte: "sip1.example.test"
// becomes 4 sip1 7 example 4 test 0, which is 19 bytes. An empty string gives just the zero byte,
// the root name.
bytes encoded_name(const std::string &dotted)
{
    bytes b;
    std::size_t start = 0;
    while (start < dotted.size()) {
        std::size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
        // After the last label dot equals the size, so start ends up one past it and the loop
        // stops.
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

// The fixed part is 6 bytes, so with an uncompressed target the data is 6 bytes plus the encoded
// name.
bytes srv_data(unsigned priority, unsigned weight, unsigned port, const std::string &target)
{
    bytes b;
    put16(b, priority);
    put16(b, weight);
    put16(b, port);
    bytes n = encoded_name(target);
    b.insert(b.end(), n.begin(), n.end());
    return b;
}

bytes a_data(const char *dotted)
{
    in_addr a;
    inet_pton(AF_INET, dotted, &a);
    const auto *p = reinterpret_cast<const uint8_t *>(&a);
    return bytes(p, p + 4);
}

// One resource record to encode. The last two fields have defaults so that a test sets them only
// to send a foreign class or a length that disagrees with the data. The name "@question" makes
// answer() write a compression pointer instead of a name.
struct rr {
    std::string name;
    unsigned type;
    bytes data;
    unsigned dnsclass = CLASS_IN;
    int rdlength = -1; // -1: the data's size
};

// A DNS answer to the SRV query of "_sip._udp.example.test".
bytes answer(const std::vector<rr> &an, const std::vector<rr> &ns = {},
             const std::vector<rr> &ar = {})
{
    // Id, then flags that mark a response without error; the four section counts follow to
    // complete the 12-byte header.
    bytes b = {0x12, 0x34, 0x81, 0x80};
    put16(b, 1);
    put16(b, static_cast<unsigned>(an.size()));
    put16(b, static_cast<unsigned>(ns.size()));
    put16(b, static_cast<unsigned>(ar.size()));
    bytes q = encoded_name("_sip._udp.example.test");
    b.insert(b.end(), q.begin(), q.end());
    put16(b, TYPE_SRV);
    put16(b, CLASS_IN);
    // The order must match that of the counts above, since nothing on the wire separates one
    // section from the next.
    for (const auto *section : {&an, &ns, &ar}) {
        for (const rr &r : *section) {
            // Two set top bits mark a pointer and the rest is the offset: 0xC00C points to byte
            // 12, where the question's name starts right after the header.
            bytes n = r.name == "@question" ? bytes{0xC0, 0x0C} : encoded_name(r.name);
            b.insert(b.end(), n.begin(), n.end());
            put16(b, r.type);
            put16(b, r.dnsclass);
            // The time to live, 0x0E10 or 3600 seconds.
            b.insert(b.end(), {0, 0, 0x0e, 0x10});
            put16(b, r.rdlength < 0 ? static_cast<unsigned>(r.data.size())
                                    : static_cast<unsigned>(r.rdlength));
            b.insert(b.end(), r.data.begin(), r.data.end());
        }
    }
    return b;
}

void clear_table()
{
    for (auto &e : SRV_RECORD)
        e = srv_record{};
}

// The answer handed over in a buffer of its exact size, so reads past it show.
std::string feed(const bytes &a)
{
    bytes exact(a);
    fd_capture err;
    cares_callback(nullptr, ARES_SUCCESS, 0, exact.empty() ? nullptr : exact.data(),
                   static_cast<int>(exact.size()));
    return err.text();
}

std::vector<std::string> names()
{
    std::vector<std::string> out;
    for (const auto &e : SRV_RECORD)
        if (e.name)
            out.push_back(*e.name);
    return out;
}

// inet_addr gives network byte order, the order in which the table and the server getters hold
// addresses.
uint32_t ip(const char *dotted)
{
    return inet_addr(dotted);
}

const rr SIP1{"_sip._udp.example.test", TYPE_SRV, srv_data(10, 5, 5070, "sip1.example.test")};
const rr SIP2{"_sip._udp.example.test", TYPE_SRV, srv_data(20, 5, 5080, "sip2.example.test")};
const rr SIP1_A{"sip1.example.test", TYPE_A, a_data("10.1.2.3")};

class Srv : public ::testing::Test {
  protected:
    void SetUp() override { clear_table(); }
    void TearDown() override { clear_table(); }
};

TEST_F(Srv, LowestPriorityFirstAndTheSecondChoice)
{
    // SIP2 comes first in the answer, so only the reorder can bring priority 10 to the front.
    feed(answer({SIP2, SIP1}, {}, {SIP1_A}));
    reorder_record();
    uint32_t address = 0;
    int port = 0;
    ASSERT_EQ(get_primary_server(&address, &port), 0);
    EXPECT_EQ(address, ip("10.1.2.3"));
    EXPECT_EQ(port, 5070);
    EXPECT_EQ(SRV_RECORD[0].priority, 10);
    ASSERT_EQ(get_secondary_server(&address, &port), 0);
    // No address record for this target.
    EXPECT_EQ(address, SRV_NO_ADDRESS);
    EXPECT_EQ(port, 5080);
    EXPECT_EQ(names(), (std::vector<std::string>{"sip1.example.test", "sip2.example.test"}));
}

TEST_F(Srv, FreeEntriesAreNoServers)
{
    uint32_t address = 7;
    int port = 7;
    EXPECT_EQ(get_primary_server(&address, &port), -1);
    // This answer has no address record, yet one named entry is enough for a primary server; a
    // secondary needs a second entry.
    feed(answer({SIP1}));
    EXPECT_EQ(get_primary_server(&address, &port), 0);
    EXPECT_EQ(get_secondary_server(&address, &port), -1);
}

TEST_F(Srv, EveryTruncationOfAnAnswerEndsItsParseSafely)
{
    const bytes full =
        answer({SIP2, SIP1}, {{"example.test", TYPE_NS, encoded_name("ns.example")}}, {SIP1_A});
    // Every proper prefix is tried, from no bytes to all but the last. A cut target must not enter
    // the table as a shortened name, so what is kept has to be one of the two full names.
    for (std::size_t n = 0; n < full.size(); ++n) {
        clear_table();
        feed(bytes(full.begin(), full.begin() + static_cast<long>(n)));
        for (const auto &name : names())
            EXPECT_TRUE(name == "sip1.example.test" || name == "sip2.example.test") << n;
    }
    clear_table();
    feed(full);
    // The A record for sip1 fills in the entry of that name and does not take a third one.
    EXPECT_EQ(names().size(), 2u);
}

TEST_F(Srv, MalformedAnswers)
{
    bytes loop = answer({SIP1});
    // The answer's name points at itself.
    std::size_t at = encoded_name("_sip._udp.example.test").size() + 12 + 4;
    loop[at] = 0xC0;
    loop[at + 1] = static_cast<uint8_t>(at);
    bytes far = answer({SIP1});
    const bytes one = answer({SIP1});
    // Offset 255 lies beyond this 99-byte answer.
    far[at] = 0xC0;
    far[at + 1] = 0xFF;
    // kept is the exact content expected in the table afterwards, and line is a piece of text the
    // log must contain.
    struct row {
        const char *why;
        bytes a;
        std::vector<std::string> kept;
        const char *line;
    };
    // Several rows put a good SIP1 beside the bad record: whether it is kept tells a skipped
    // record from a parse that ended. The cut row leaves 69 bytes, so the name ending at byte 64
    // is followed by just 5 of the 10 fixed bytes.
    const row rows[] = {
        {"SRV data of 4 bytes is ignored",
         answer({{"_sip._udp.example.test", TYPE_SRV, {0, 10, 0, 5}}, SIP1}),
         {"sip1.example.test"},
         "ancount: 2, nscount: 0, arcount: 0"},
        {"class CH ends the parse",
         answer({{"_sip._udp.example.test", TYPE_SRV, srv_data(1, 1, 5060, "x.test"), CLASS_CH},
                 SIP1}),
         {},
         "error: unsupported dnsclass (3) in DNS answer"},
        {"data longer than the answer",
         answer({SIP1, {"@question", TYPE_SRV, {0, 1}, 1, 40}}),
         {"sip1.example.test"},
         "error: not enough data in DNS answer 2"},
        {"fixed fields cut",
         bytes(one.begin(), one.end() - 30),
         {},
         "error: not enough data in DNS answer 1"},
        {"name pointer loop", loop, {}, "error: failed to expand query name"},
        {"name pointer past the end", far, {}, "error: failed to expand query name"},
        {"a target of \".\" is no server",
         answer({{"_sip._udp.example.test", TYPE_SRV, srv_data(5, 0, 5060, "")}, SIP1}),
         {"sip1.example.test"},
         "ancount: 2"},
        {"authority skipped, additional read",
         answer({SIP1}, {{"example.test", TYPE_NS, encoded_name("ns.example")}}, {SIP1_A}),
         {"sip1.example.test"},
         "ancount: 1, nscount: 1, arcount: 1"},
        {"A record of 5 bytes is not an address",
         answer({SIP1}, {}, {{"sip1.example.test", TYPE_A, {10, 1, 2, 3, 4}}}),
         {"sip1.example.test"},
         "arcount: 1"},
    };
    for (const auto &r : rows) {
        clear_table();
        std::string log = feed(r.a);
        EXPECT_EQ(names(), r.kept) << r.why;
        EXPECT_NE(log.find(r.line), std::string::npos) << r.why << ": " << log;
    }
    clear_table();
    // The row above shows only that the name was kept; this one checks that the wrong-sized
    // address was not stored.
    feed(answer({SIP1}, {}, {{"sip1.example.test", TYPE_A, {10, 1, 2, 3, 4}}}));
    EXPECT_EQ(SRV_RECORD[0].address, SRV_NO_ADDRESS);
}

TEST_F(Srv, FailedQueryAndShortAnswerLeaveTheTableEmpty)
{
    fd_capture err;
    cares_callback(nullptr, ARES_ENOTFOUND, 0, nullptr, 0);
    EXPECT_NE(err.text().find(std::string("ares failed: ") + ares_strerror(ARES_ENOTFOUND)),
              std::string::npos);
    // One byte less than a DNS header.
    feed(bytes(11, 0));
    EXPECT_TRUE(names().empty());
}

TEST_F(Srv, TableHoldsSixteenTargets)
{
    // One more than fits. The last has the lowest priority value, yet it is dropped: a full table
    // replaces nothing.
    for (int i = 0; i < SRV_RECORD_MAX + 1; ++i)
        add_srv_record(("sip" + std::to_string(i) + ".example.test").c_str(), 5060 + i,
                       SRV_NO_ADDRESS, 100 - i);
    ASSERT_EQ(names().size(), 16u);
    EXPECT_EQ(names().back(), "sip15.example.test");
    // A name seen again, in another case, updates its entry.
    add_srv_record("SIP3.Example.Test", 0, ip("10.0.0.3"), 0);
    EXPECT_EQ(names().size(), 16u);
    EXPECT_EQ(SRV_RECORD[3].address, ip("10.0.0.3"));
    EXPECT_EQ(SRV_RECORD[3].port, 5063);
    EXPECT_EQ(SRV_RECORD[3].priority, 97);
}

TEST_F(Srv, ReorderKeepsEqualPrioritiesInOrder)
{
    // b1 and b2 share priority 20 and must stay in the order they were added, which a sort that
    // isn't stable could break.
    add_srv_record("c", 1, 0, 30);
    add_srv_record("a", 1, 0, 10);
    add_srv_record("b1", 1, 0, 20);
    add_srv_record("b2", 1, 0, 20);
    reorder_record();
    EXPECT_EQ(names(), (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

TEST(SrvNames, IsIp)
{
    struct row {
        const char *name;
        bool ip;
    };
    // Text after the fourth number is accepted, so an address with a port counts as an address; a
    // group of four digits or an empty group does not.
    for (const row &r :
         {row{"10.1.2.3", true}, row{"255.255.255.255", true}, row{"1.2.3.4:5060", true},
          row{"1.2.3.4abc", true}, row{"1.2.3", false}, row{"example.com", false},
          row{"1234.1.1.1", false}, row{"1..2.3", false}, row{"", false}, row{"a.b.c.d", false}}) {
        EXPECT_EQ(is_ip(r.name), r.ip) << r.name;
    }
}

TEST(SrvNames, GetAddressDoesNotEndTheProcess)
{
    EXPECT_EQ(getaddress("10.1.2.3"), ip("10.1.2.3"));
    EXPECT_EQ(getaddress("localhost"), ip("127.0.0.1"));
    // A 64-character label is no DNS name: the look-up fails at once.
    std::string bad = std::string(64, 'x') + ".example";
    fd_capture err;
    // A failed look-up is reported as address 0 and a log line, so callers have to test for 0.
    EXPECT_EQ(getaddress(bad.c_str()), 0u);
    EXPECT_NE(err.text().find("'" + bad + "' is unresolveable"), std::string::npos);
}

} // namespace
