// The phonebook file byte by byte: creation, the chains that add, edit and
// delete keep, walks over hostile files, and the look-ups by number and index.
#include "palto/ui/phonebook.h"

#include "platform/root/phone_path.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using bytes = std::vector<unsigned char>;

// Header and entries are records of this one size, so entry n starts at n * REC and a book of 200
// entries takes 201 records, 51456 bytes. The tests write such images or let init_phonebook() make
// them, call the phonebook functions, and read the raw bytes back. Two chains of record numbers
// run through the file, one of used and one of free entries; their heads are in the header and 0
// ends them. Bytes are checked next to the look-ups, since a broken chain could still give right
// answers for some entries.
constexpr int REC = PHONEBOOK_RECORD_LEN;

// A file that cannot be opened reads as empty, so check the size before indexing into the result.
bytes read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return bytes(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const bytes &data)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// Low byte first: the bytes 0xC9 0x00 are 201. There is no bounds check; at + 1 must lie inside b.
int u16(const bytes &b, std::size_t at)
{
    return b[at] | (b[at + 1] << 8);
}

// The inverse of u16(), for values from 0 to 65535.
void put16(bytes &b, std::size_t at, int v)
{
    b[at] = static_cast<unsigned char>(v & 0xFF);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

// A file image: header and `entries` records, every entry used and chained
// 1 -> 2 -> ... with number "<n>" and name "name<n>".
bytes used_book(int entries)
{
    // One record more than the entries, for the header: used_book(3) is 4 records. Bytes not set
    // below stay 0, which includes the free head at offset 12, so the book is full.
    bytes b(static_cast<std::size_t>(entries + 1) * REC, 0);
    // Eight bytes: the seven letters and the terminating zero, which belongs to the magic.
    std::memcpy(b.data(), "PHNBOOK", 8);
    put16(b, 8, entries);
    put16(b, 10, entries > 0 ? 1 : 0);
    for (int n = 1; n <= entries; ++n) {
        std::size_t at = static_cast<std::size_t>(n) * REC;
        // The first byte marks the entry as used; a free one has 0 there.
        b[at] = 1;
        put16(b, at + 4, n);
        // The number of the next record in the chain, with 0 after the last entry.
        put16(b, at + 6, n < entries ? n + 1 : 0);
        std::string name = "name" + std::to_string(n), number = std::to_string(n);
        std::memcpy(&b[at + 8], name.data(), name.size());
        std::memcpy(&b[at + 40], number.data(), number.size());
    }
    return b;
}

// A field that fills its room has no terminator, so the length is limited by room instead of
// relying on a zero byte.
std::string field(const unsigned char *record, std::size_t at, std::size_t room)
{
    const char *p = reinterpret_cast<const char *>(record + at);
    return std::string(p, strnlen(p, room));
}

class Phonebook : public PhoneRootTest {
  protected:
    // The look-ups that take no path, such as get_name_by_num(), read PHONEBOOK_PATH under the
    // same root, so they see the file the tests write through path_.
    void SetUp() override { path_ = root_.make_path(PHONEBOOK_PATH); }
    const char *path() const { return path_.c_str(); }
    // The used chain as record numbers, from the header on.
    std::vector<int> used_chain()
    {
        bytes b = read_file(path_);
        std::vector<int> chain;
        // Follows the next numbers until 0. The size limit ends the walk on a looping chain, after
        // 201 steps at most.
        for (int n = u16(b, 10); n != 0 && chain.size() <= PHONEBOOK_ENTRIES_MAX;
             n = u16(b, static_cast<std::size_t>(n) * REC + 6))
            chain.push_back(n);
        return chain;
    }
    // The index counts places in the used chain from 1 and is not a record number: after three
    // additions index 1 is record 3. A failed look-up gives "-".
    std::string number_at(int index)
    {
        // Filled beforehand, so a call that reports success without writing anything is noticed.
        char number[PHONEBOOK_NAME_BUF] = "untouched";
        if (get_number_by_index(index, number, sizeof number) < 0)
            return "-";
        return number;
    }
    std::string path_;
};

TEST_F(Phonebook, AMissingFileBecomesTwoHundredFreeEntriesInOneChain)
{
    ASSERT_EQ(init_phonebook(path(), PHONEBOOK_ENTRIES_MAX), 0);
    bytes b = read_file(path_);
    ASSERT_EQ(b.size(), 51456u);
    EXPECT_EQ(std::memcmp(b.data(), "PHNBOOK\0", 8), 0);
    EXPECT_EQ(u16(b, 8), 0);  // used entries
    EXPECT_EQ(u16(b, 10), 0); // first used
    EXPECT_EQ(u16(b, 12), 1); // first free
    // A free entry is zero except for its own number at offset 4 and the next free one at offset
    // 6, so whole records can be compared.
    bytes expect(REC, 0);
    for (int n = 1; n <= 200; ++n) {
        put16(expect, 4, n);
        put16(expect, 6, n < 200 ? n + 1 : 0);
        ASSERT_TRUE(std::equal(expect.begin(), expect.end(), b.begin() + n * REC)) << "entry " << n;
    }
    // The header's fields end at offset 13; the rest of its record must be zero.
    for (std::size_t i = 14; i < REC; ++i)
        ASSERT_EQ(b[i], 0) << i;
    struct stat st {};
    ASSERT_EQ(::stat(path(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // The 200 entries exist but none is used, so look-ups must find nothing.
    EXPECT_EQ(get_name_by_num("1"), nullptr);
    EXPECT_EQ(number_at(1), "-");
}

TEST_F(Phonebook, AnIntactHeaderKeepsTheFileWhateverItsEntriesHold)
{
    bytes book = used_book(3);
    // The junk lies inside entry 1, and the next line cuts the last entry short by 10 bytes.
    // Neither touches the header, so the file has to stay byte for byte as it was.
    book[REC + 100] = 0xAB; // junk in an entry
    book.resize(book.size() - 10);
    write_file(path_, book);
    ASSERT_EQ(init_phonebook(path(), PHONEBOOK_ENTRIES_MAX), 0);
    EXPECT_EQ(read_file(path_), book);

    // A damaged header loses the entries.
    struct {
        const char *what;
        void (*damage)(bytes &);
    } cases[] = {
        {"wrong magic", [](bytes &b) { b[0] = 'X'; }},
        {"first used over 200", [](bytes &b) { put16(b, 10, 201); }},
        {"short header", [](bytes &b) { b.resize(100); }},
    };
    for (const auto &c : cases) {
        bytes damaged = used_book(3);
        c.damage(damaged);
        write_file(path_, damaged);
        // Asks for 5 entries where the damaged image had 3. The 6 records found afterwards show a
        // newly made book, not a patched old one.
        ASSERT_EQ(init_phonebook(path(), 5), 0) << c.what;
        bytes b = read_file(path_);
        EXPECT_EQ(b.size(), 6u * REC) << c.what;
        EXPECT_EQ(u16(b, 10), 0) << c.what;
        EXPECT_EQ(u16(b, 12), 1) << c.what;
        EXPECT_EQ(b[REC], 0) << c.what << ": entry 1 free";
    }
}

TEST_F(Phonebook, RefusedFiles)
{
    // One entry over the limit is refused before a file is made, as the next check shows.
    EXPECT_EQ(init_phonebook(path(), PHONEBOOK_ENTRIES_MAX + 1), -1);
    EXPECT_NE(::access(path(), F_OK), 0);

    // Never through a link: the file it points at stays as it was.
    const std::string target = root_.make_path("/elsewhere");
    write_file(target, {1, 2, 3});
    ASSERT_EQ(::symlink(target.c_str(), path()), 0);
    EXPECT_EQ(init_phonebook(path(), PHONEBOOK_ENTRIES_MAX), -1);
    EXPECT_EQ(add_item(path(), "100", "A", nullptr, nullptr, nullptr), -1);
    unsigned char buf[REC];
    // Record 0 is the header; reading through the link is refused just as adding is.
    EXPECT_EQ(get_item(path(), buf, 0), -1);
    EXPECT_EQ(read_file(target), (bytes{1, 2, 3}));
}

TEST_F(Phonebook, AddEditAndDeleteKeepBothChains)
{
    // A small book, so that running out of free entries can be tested further down.
    ASSERT_EQ(init_phonebook(path(), 5), 0);
    ASSERT_EQ(add_item(path(), "100", "Alice", "a3", "a4", "a5"), 0);
    bytes b = read_file(path_);
    EXPECT_EQ(u16(b, 8), 1);
    EXPECT_EQ(u16(b, 10), 1);
    // Record 1 moved from the free chain to the used one, which leaves 2 as the free head.
    EXPECT_EQ(u16(b, 12), 2);
    EXPECT_EQ(b[REC], 1);
    EXPECT_EQ(u16(b, REC + 6), 0);
    EXPECT_EQ(field(&b[REC], 8, 32), "Alice");
    EXPECT_EQ(field(&b[REC], 40, 32), "100");
    EXPECT_EQ(field(&b[REC], 72, 32), "a3");
    EXPECT_EQ(field(&b[REC], 104, 32), "a4");
    // The fields start at 8, 40, 72 and 104 with 32 bytes each; the last takes the 120 bytes from
    // 136 to the end of the record.
    EXPECT_EQ(field(&b[REC], 136, 120), "a5");

    ASSERT_EQ(add_item(path(), "200", "Bob", nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(add_item(path(), "300", nullptr, nullptr, nullptr, nullptr), 0);
    // A new entry goes to the head of the used chain, so the order is newest first.
    EXPECT_EQ(used_chain(), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(number_at(1), "300"); // the entry added last
    EXPECT_EQ(number_at(3), "100");
    EXPECT_EQ(number_at(4), "-");
    EXPECT_STREQ(get_name_by_num("300"), "300"); // no name: the number
    EXPECT_STREQ(get_name_by_num("200"), "Bob");
    // "20" is the beginning of "200" but no match: numbers are compared whole.
    EXPECT_EQ(get_name_by_num("20"), nullptr);
    unsigned char entry[REC];
    // Names, unlike numbers, match on a part: "Al" finds Alice. The walk calls find_by_name on the
    // entries and leaves the match in entry.
    ASSERT_EQ(enum_phonebook(path(), entry, find_by_name, "Al"), 0);
    EXPECT_EQ(field(entry, 40, 32), "100");

    // The 2 is a record number, not a chain index. A null argument leaves its field alone, so Bob
    // keeps his name while the number changes.
    ASSERT_EQ(edit_item(path(), 2, "201", nullptr, "b3", nullptr, nullptr), 0);
    EXPECT_STREQ(get_name_by_num("201"), "Bob");
    EXPECT_EQ(used_chain(), (std::vector<int>{3, 2, 1}));

    // Deleting from the middle relinks the predecessor; the free chain takes it first.
    ASSERT_EQ(delete_by_no(path(), 2), 0);
    // Entry 3 now points past the deleted 2 straight to 1.
    EXPECT_EQ(used_chain(), (std::vector<int>{3, 1}));
    b = read_file(path_);
    EXPECT_EQ(u16(b, 8), 2);
    EXPECT_EQ(u16(b, 12), 2);
    // Record 2 became the free head and points to 4, the free head before the deletion.
    EXPECT_EQ(u16(b, 2 * REC + 6), 4);
    EXPECT_EQ(b[2 * REC], 0);
    // The contents are wiped as well as the used mark, so no old name is left in the file.
    EXPECT_EQ(field(&b[2 * REC], 8, 32), "");
    EXPECT_EQ(get_name_by_num("201"), nullptr);
    // The head, then the last one.
    ASSERT_EQ(delete_by_no(path(), 3), 0);
    EXPECT_EQ(used_chain(), (std::vector<int>{1}));
    ASSERT_EQ(delete_by_no(path(), 1), 0);
    EXPECT_EQ(used_chain(), (std::vector<int>{}));
    EXPECT_EQ(u16(read_file(path_), 8), 0);

    // Free entries are neither edited nor deleted; a full book takes no more.
    EXPECT_EQ(edit_item(path(), 2, "1", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(delete_by_no(path(), 2), -1);
    EXPECT_EQ(delete_by_no(path(), 201), -1);
    // Five additions use up every record, whatever order the deletions left in the free chain; the
    // sixth must fail.
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(add_item(path(), std::to_string(i).c_str(), nullptr, nullptr, nullptr, nullptr),
                  0);
    EXPECT_EQ(add_item(path(), "9", nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(used_chain().size(), 5u);
}

TEST_F(Phonebook, FieldsAreKeptWithinTheirRoom)
{
    ASSERT_EQ(init_phonebook(path(), 5), 0);
    // 32 bytes just fill a name or number field and 33 are one too many; the last field has the
    // same border at 120 and 121.
    const std::string full(32, 'n'), over(33, 'n');
    const std::string full5(120, 'x'), over5(121, 'x');
    struct {
        const char *number, *name, *fifth;
        int result;
    } cases[] = {
        {"1", over.c_str(), nullptr, -1}, {over.c_str(), "A", nullptr, -1},
        {"1", "A", over5.c_str(), -1},    {nullptr, "A", nullptr, -1},
        {"", "A", nullptr, -1},           {full.c_str(), full.c_str(), full5.c_str(), 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(add_item(path(), c.number, c.name, nullptr, nullptr, c.fifth), c.result)
            << (c.name ? std::strlen(c.name) : 0);
    // A single used entry shows that no refused call left one behind.
    EXPECT_EQ(used_chain().size(), 1u);
    EXPECT_EQ(edit_item(path(), 1, nullptr, over.c_str(), nullptr, nullptr, nullptr), -1);

    // A full field has no terminator: it is matched and copied by its room.
    EXPECT_EQ(get_name_by_num(full.c_str()), full);
    // 31 of the 32 letters must not match, although they agree with the stored number as far as
    // they go.
    EXPECT_EQ(get_name_by_num(full.substr(1).c_str()), nullptr);
    EXPECT_EQ(number_at(1), full);
    // Room for four characters and the terminator: the number is cut to fit and the call still
    // succeeds.
    char small[5];
    ASSERT_EQ(get_number_by_index(1, small, sizeof small), 0);
    EXPECT_STREQ(small, "nnnn");
}

TEST_F(Phonebook, HostileFilesEndTheirWalks)
{
    unsigned char entry[REC];
    struct {
        const char *what;
        bytes book;
        int index; // find_by_index
        int found; // its result
    } cases[] = {
        {"all 200 entries reachable", used_book(200), 200, 0},
        {"no entry 201", used_book(200), 201, -1},
        {"entries cut short",
         [] {
             bytes b = used_book(3);
             // 612 bytes hold the header and entry 1 whole but just 100 bytes of entry 2, so index
             // 2 fails on a short read.
             b.resize(2 * REC + 100);
             return b;
         }(),
         2, -1},
        {"a looping chain",
         [] {
             bytes b = used_book(3);
             // Entry 3 points back to 1. Index 4 comes round to entry 1 and succeeds, but a search
             // for an absent number would go round for ever without a limit on its steps.
             put16(b, 3 * REC + 6, 1);
             return b;
         }(),
         4, 0},
        {"next over 200",
         [] {
             bytes b = used_book(3);
             // Entry 2 points to record 201, which no book can have, so the walk fails at index 3.
             put16(b, 2 * REC + 6, 201);
             return b;
         }(),
         3, -1},
    };
    for (const auto &c : cases) {
        write_file(path_, c.book);
        EXPECT_EQ(find_by_index(path(), entry, c.index), c.found) << c.what;
        // A number in no entry: every walk ends.
        EXPECT_EQ(get_name_by_num("none"), nullptr) << c.what;
    }
    // A short read is a failure, not the buffer as it was.
    write_file(path_, bytes(REC + 10, 0));
    // Entry 1 has 10 of its 256 bytes in the file. The call must report failure rather than pass
    // off this filling as data.
    std::memset(entry, 0x55, sizeof entry);
    EXPECT_EQ(get_item(path(), entry, 1), -1);
    EXPECT_EQ(get_item(path(), entry, 201), -1);
    // The header record is there in full and is returned although it is all zeros: get_item() does
    // not check the magic.
    EXPECT_EQ(get_item(path(), entry, 0), 0);
}

} // namespace
