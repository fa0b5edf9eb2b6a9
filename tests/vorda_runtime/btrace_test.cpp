/*
 * Checks that return addresses are collected from a chain of stack frames and that addresses are
 * turned into function names. The naming cases write a tiny ELF32 image to disk, load it with
 * btrace_load and query it through addr_to_name; the fault cases spoil one field or cut the file
 * short. The loaded table outlives a single test, so the order matters: the case without a table
 * has to come before the first successful load. The walking cases feed btrace_walk a chain built
 * in a buffer, and then btrace a live one.
 */
#include "vorda/runtime/btrace.h"

#include "tests/support/capture.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <cstring>
#include <elf.h>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs first: no table has been built in this process yet.
TEST(Btrace, RefusesThisHostsExecutableAndNamesNothingWithoutATable)
{
    fd_capture err;
    // Holds on a 64-bit host: the running test program is then not of the 32-bit class that the
    // loader takes.
    EXPECT_EQ(btrace_init(), -1);
    EXPECT_NE(err.text().find("\tfile class not supported\n"), std::string::npos) << err.text();
    const char *names[4] = {};
    int n = btrace_symbols(names, 4);
    // Walking needs no table, so frames are still counted; only their names fall back to question
    // marks.
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; i++)
        EXPECT_STREQ(names[i], "????");
    EXPECT_EQ(btrace_symbols(names, 0), 0);
    EXPECT_EQ(addr_to_name(reinterpret_cast<uintptr_t>(&btrace_init)), nullptr);
}

// A small 32-bit executable: one program header, a symbol table and its strings.
struct elf32_image {
    std::vector<unsigned char> bytes;
    std::size_t symtab_shdr = 0; // offsets of the parts the fault cases change
    std::size_t strtab_shdr = 0;

    elf32_image()
    {
        // Symbols refer to their names by byte offset into this text: alpha starts at 1, beta at
        // 7, counter at 12 and extern at 20.
        const char strings[] = "\0alpha\0beta\0counter\0extern\0";
        struct sym_spec {
            uint32_t name, value, size;
            int type;
            uint16_t shndx;
        };
        // The first entry is the null symbol that ELF reserves at index 0. The two functions
        // adjoin, alpha from 0x8000 to 0x803f and beta from 0x8040 to 0x805f, which lets the tests
        // probe their borders. The object and the undefined function must not be found by address.
        const sym_spec syms[] = {
            {0, 0, 0, STT_NOTYPE, SHN_UNDEF}, {1, 0x8000, 0x40, STT_FUNC, 1},
            {7, 0x8040, 0x20, STT_FUNC, 1},   {12, 0x9000, 4, STT_OBJECT, 1},
            {20, 0, 0, STT_FUNC, SHN_UNDEF},
        };
        // The parts follow each other without gaps: 52 bytes of ELF header and 32 of program
        // header put the symbols at 84, and five symbols of 16 bytes put the strings at 164. Their
        // 28 bytes end at 192, already a multiple of 4, so the section headers start there.
        std::size_t sym_off = sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr);
        std::size_t str_off = sym_off + sizeof syms / sizeof syms[0] * sizeof(Elf32_Sym);
        std::size_t sh_off = (str_off + sizeof strings + 3) & ~std::size_t(3);
        // Three section headers of 40 bytes bring the file to 312 bytes. The zero fill also serves
        // as the program header and as section 0, the null section.
        bytes.assign(sh_off + 3 * sizeof(Elf32_Shdr), 0);

        Elf32_Ehdr eh{};
        std::memcpy(eh.e_ident, ELFMAG, SELFMAG);
        eh.e_ident[EI_CLASS] = ELFCLASS32;
        eh.e_ident[EI_DATA] = ELFDATA2LSB;
        eh.e_ident[EI_VERSION] = EV_CURRENT;
        eh.e_type = ET_EXEC;
        eh.e_machine = EM_ARM;
        eh.e_version = EV_CURRENT;
        eh.e_phoff = sizeof(Elf32_Ehdr);
        eh.e_shoff = sh_off;
        eh.e_ehsize = sizeof(Elf32_Ehdr);
        eh.e_phentsize = sizeof(Elf32_Phdr);
        eh.e_phnum = 1;
        eh.e_shentsize = sizeof(Elf32_Shdr);
        eh.e_shnum = 3;
        std::memcpy(&bytes[0], &eh, sizeof eh);

        for (std::size_t i = 0; i < sizeof syms / sizeof syms[0]; i++) {
            Elf32_Sym s{};
            s.st_name = syms[i].name;
            s.st_value = syms[i].value;
            s.st_size = syms[i].size;
            s.st_info = ELF32_ST_INFO(STB_GLOBAL, syms[i].type);
            s.st_shndx = syms[i].shndx;
            std::memcpy(&bytes[sym_off + i * sizeof s], &s, sizeof s);
        }
        std::memcpy(&bytes[str_off], strings, sizeof strings);

        Elf32_Shdr symtab{};
        symtab.sh_type = SHT_SYMTAB;
        symtab.sh_offset = sym_off;
        symtab.sh_size = str_off - sym_off;
        // Index of the section that holds the names, here the string table written as the third
        // header.
        symtab.sh_link = 2;
        symtab.sh_entsize = sizeof(Elf32_Sym);
        Elf32_Shdr strtab{};
        strtab.sh_type = SHT_STRTAB;
        strtab.sh_offset = str_off;
        strtab.sh_size = sizeof strings;
        symtab_shdr = sh_off + sizeof(Elf32_Shdr);
        strtab_shdr = sh_off + 2 * sizeof(Elf32_Shdr);
        std::memcpy(&bytes[symtab_shdr], &symtab, sizeof symtab);
        std::memcpy(&bytes[strtab_shdr], &strtab, sizeof strtab);
    }
    // Points into bytes, so an edit through it changes the image in place; resizing bytes makes
    // the pointer invalid. The same goes for section().
    Elf32_Ehdr *header() { return reinterpret_cast<Elf32_Ehdr *>(bytes.data()); }
    Elf32_Shdr *section(std::size_t at) { return reinterpret_cast<Elf32_Shdr *>(&bytes[at]); }
    void write(const std::string &path) const
    {
        // Opening the stream truncates the file, so nothing of a longer image written earlier
        // remains, and the temporary closes it before a load can follow.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    }
};

class BtraceTable : public PhoneRootTest {
  protected:
    std::string path_ = root_.make_path("/usr/sbin/vorda");
};

TEST_F(BtraceTable, NamesTheFunctionSymbolsOfAnElf32Executable)
{
    elf32_image().write(path_);
    ASSERT_EQ(btrace_load(path_.c_str()), 0);
    struct name_case {
        uintptr_t addr;
        const char *name;
    };
    // A symbol covers its start up to, but not including, start plus size: 0x8000 + 0x40 = 0x8040
    // already belongs to beta, and 0x8060 to nobody.
    const name_case cases[] = {
        {0x7fff, nullptr}, {0x8000, "alpha"}, {0x803f, "alpha"}, {0x8040, "beta"},
        {0x805f, "beta"},  {0x8060, nullptr}, {0x9000, nullptr}, // an object, not a function
        {0x0, nullptr},                                          // the undefined one
    };
    for (const auto &c : cases) {
        const char *name = addr_to_name(c.addr);
        EXPECT_STREQ(name ? name : "(none)", c.name ? c.name : "(none)") << std::hex << c.addr;
    }
}

TEST_F(BtraceTable, RefusesFaultyFilesAndKeepsTheTableItHad)
{
    elf32_image().write(path_);
    // This good table is the one that must survive each refused load below.
    ASSERT_EQ(btrace_load(path_.c_str()), 0);
    struct fault_case {
        const char *message;
        std::function<void(elf32_image &)> spoil;
    };
    // The large values point outside the 312-byte file or its three sections: 200 section headers
    // would take 8000 bytes, link 7 names no section, and 1 << 20 is far past the end. An entry
    // size of 0 must be refused as well, since no entry count can be derived from it.
    const fault_case cases[] = {
        {"not a valid ELF file", [](elf32_image &e) { e.bytes[1] = 'X'; }},
        {"file class not supported", [](elf32_image &e) { e.bytes[EI_CLASS] = ELFCLASS64; }},
        {"invalid data encoding", [](elf32_image &e) { e.bytes[EI_DATA] = ELFDATANONE; }},
        {"invalid ELF file version", [](elf32_image &e) { e.bytes[EI_VERSION] = EV_NONE; }},
        {"not an executable ELF file", [](elf32_image &e) { e.header()->e_type = ET_DYN; }},
        {"wrong version number in ELF file",
         [](elf32_image &e) { e.header()->e_version = EV_NONE; }},
        {"program header not found", [](elf32_image &e) { e.header()->e_phoff = 0; }},
        {"section header not found", [](elf32_image &e) { e.header()->e_shoff = 0; }},
        {"section header not found", [](elf32_image &e) { e.header()->e_shnum = 200; }},
        {"no symbols were associated to this file",
         [](elf32_image &e) { e.section(e.symtab_shdr)->sh_type = SHT_PROGBITS; }},
        {"the symbol table didn't have an associated string table, wtf??",
         [](elf32_image &e) { e.section(e.symtab_shdr)->sh_link = 7; }},
        {"the associated string table for the symbol table is not valid!",
         [](elf32_image &e) { e.section(e.strtab_shdr)->sh_type = SHT_PROGBITS; }},
        {"the associated string table for the symbol table is not valid!",
         [](elf32_image &e) { e.section(e.strtab_shdr)->sh_size = 1 << 20; }},
        {"there were no symbols in the symbol table!",
         [](elf32_image &e) { e.section(e.symtab_shdr)->sh_size = 0; }},
        {"there were no symbols in the symbol table!",
         [](elf32_image &e) { e.section(e.symtab_shdr)->sh_entsize = 0; }},
        {"there were no symbols in the symbol table!",
         [](elf32_image &e) { e.section(e.symtab_shdr)->sh_offset = 1 << 20; }},
    };
    for (const auto &c : cases) {
        // A fresh image for each case keeps the faults from adding up, and a fresh capture keeps
        // an earlier message from satisfying this case.
        elf32_image image;
        c.spoil(image);
        image.write(path_);
        fd_capture err;
        EXPECT_EQ(btrace_load(path_.c_str()), -1) << c.message;
        EXPECT_NE(err.text().find(std::string("\t") + c.message + "\n"), std::string::npos)
            << c.message << ": " << err.text();
        EXPECT_STREQ(addr_to_name(0x8000), "alpha") << c.message;
    }

    // Cut anywhere, the file is refused without a read past its end.
    const std::vector<unsigned char> whole = elf32_image().bytes;
    // The cuts fall before the first byte, inside the magic, inside the 52-byte ELF header, inside
    // the symbols that start at 84, and one byte short of the last section header.
    for (std::size_t len :
         {std::size_t(0), std::size_t(3), std::size_t(30), std::size_t(100), whole.size() - 1}) {
        elf32_image image;
        image.bytes.resize(len);
        image.write(path_);
        fd_capture err;
        EXPECT_EQ(btrace_load(path_.c_str()), -1) << len << " bytes";
    }
    fd_capture err;
    EXPECT_EQ(btrace_load((path_ + ".missing").c_str()), -1);
    EXPECT_NE(err.text().find(" couldn't open \"" + path_ + ".missing\""), std::string::npos);
}

TEST_F(BtraceTable, SymbolNamesMustEndInsideTheStringTable)
{
    elf32_image image;
    // Index 2 is beta and 16 is the size of one symbol entry, so this is the entry at byte 84 + 32
    // = 116.
    auto *beta = reinterpret_cast<Elf32_Sym *>(
        &image.bytes[sizeof(Elf32_Ehdr) + sizeof(Elf32_Phdr) + 2 * 16]);
    // 65536 lies far past the 28-byte string table. The load still succeeds; only this symbol goes
    // without a name.
    beta->st_name = 1 << 16;
    image.write(path_);
    ASSERT_EQ(btrace_load(path_.c_str()), 0);
    EXPECT_STREQ(addr_to_name(0x8000), "alpha");
    EXPECT_EQ(addr_to_name(0x8040), nullptr);
}

// A frame chain laid out in a buffer the way `layout` keeps frames.
struct synthetic_stack {
    std::vector<uintptr_t> words = std::vector<uintptr_t>(1024);
    btrace_layout layout;
    explicit synthetic_stack(btrace_layout l) : layout(l) {}
    // Frames are named by their index in words, and a higher index is a higher address, as with
    // callers on a stack that grows down.
    void *frame(int at) { return &words[at]; }
    // The two slots are word offsets from the frame's own position, so the same call builds a
    // valid frame for either layout.
    void link(int at, uintptr_t ret, uintptr_t caller)
    {
        words[at + layout.ret_slot] = ret;
        words[at + layout.fp_slot] = caller;
    }
    uintptr_t addr(int at) { return reinterpret_cast<uintptr_t>(&words[at]); }
};

TEST(BtraceWalk, FollowsSavedFramePointersUpwardsOnly)
{
    // The chain is plain data, so both layouts can be walked on whatever machine runs the test.
    for (btrace_layout layout : {BTRACE_LAYOUT_APCS, BTRACE_LAYOUT_RECORD}) {
        synthetic_stack st(layout);
        struct walk_case {
            const char *what;
            uintptr_t third_caller; // saved fp of the third frame
            int max;
            int lower; // index of the lower bound
            int count;
        };
        // Each case has one reason to stop. A saved pointer of 0, one below the current frame, or
        // one more than BTRACE_FRAME_SPAN bytes above it ends the walk, but the third frame's own
        // return address still counts, hence 3. The last case starts at index 100 under a bound of
        // 200, so not even the first frame is read.
        const walk_case cases[] = {
            {"chain ends at 0", 0, 16, 0, 3},
            {"caller below", st.addr(10), 16, 0, 3},
            {"caller too far above", st.addr(300) + BTRACE_FRAME_SPAN + 1, 16, 0, 3},
            {"max reached", 0, 2, 0, 2},
            {"start below the bound", 0, 16, 200, 0},
        };
        for (const auto &c : cases) {
            st.link(100, 0x1001, st.addr(200));
            st.link(200, 0x1002, st.addr(300));
            st.link(300, 0x1003, c.third_caller);
            // A well-formed frame below the others: a walk that followed the pointer down to it
            // would report four entries, with 0xdead as the last.
            st.link(10, 0xdead, 0);
            void *out[16] = {};
            int n = btrace_walk(layout, st.frame(100), st.frame(c.lower), out, c.max);
            EXPECT_EQ(n, c.count) << c.what;
            // The return addresses rise by one from frame to frame, so this also checks that the
            // innermost comes first.
            for (int i = 0; i < n; i++)
                EXPECT_EQ(reinterpret_cast<uintptr_t>(out[i]), 0x1001u + i) << c.what;
        }
    }
    // The host's own layout is what __btrace_from walks.
    synthetic_stack st(BTRACE_LAYOUT);
    st.link(100, 0x2001, 0);
    void *out[2];
    // There is room for two entries, but the saved pointer of 0 ends the chain after one.
    EXPECT_EQ(__btrace_from(st.frame(100), st.frame(0), out, 2), 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(out[0]), 0x2001u);
}

void *seen_return[3];
int traced;
void *trace_out[3];

[[gnu::noinline]] void level3()
{
    // The compiler supplies this address without btrace, which gives the test an independent value
    // to compare with.
    seen_return[2] = __builtin_return_address(0);
    // The live walk relies on saved frame pointers, so this code has to be compiled with them
    // kept.
    traced = btrace(trace_out, 2);
    asm volatile("" ::: "memory");
}

// Must stay a real call with its own frame; inlined into the test, it would leave one link fewer
// in the chain.
[[gnu::noinline]] void level2()
{
    seen_return[1] = __builtin_return_address(0);
    level3();
    // Work after the call keeps it from becoming a tail call, a jump that would drop the frame of
    // level2 before btrace walks it.
    asm volatile("" ::: "memory");
}

TEST(BtraceWalk, LiveChainStartsAtTheCallersFrame)
{
    level2();
    // The limit of 2 passed in level3 ends the trace here, so frames of the test framework further
    // up don't matter.
    ASSERT_EQ(traced, 2);
    EXPECT_EQ(trace_out[0], seen_return[2]) << "where level3 returns to";
    EXPECT_EQ(trace_out[1], seen_return[1]) << "where level2 returns to";
}

} // namespace
