// Backtrace: ELF32 function-symbol table and the frame-pointer walk.
#include "vorda/runtime/btrace.h"

#include "vorda/runtime/klog.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// Turns the return addresses on the stack into function names. btrace_init finds the running
// program's own file, and btrace_load maps it and copies its function symbols into a process-wide
// table. The walkers need no table: they follow saved frame pointers from the caller upwards and
// collect return addresses. btrace_symbols joins the two halves, so a table has to be loaded first
// if it is to give real names.
struct btrace_entry {
    std::string name;
    uintptr_t start;
    uintptr_t end;
};

// Process-wide; empty and unbuilt until a table was loaded.
std::vector<btrace_entry> btrace_st;
// Tells a table that was loaded but holds no functions from one that was never loaded.
bool btrace_built = false;

// Gives a pointer only when all the items lie inside the image. Testing the offset first keeps the
// subtraction from wrapping, and dividing instead of multiplying keeps a huge count from
// overflowing. With 100 bytes, offset 52 and 40-byte items, 48 / 40 = 1, so a count of 2 is
// refused.
template <typename T>
const T *at(const unsigned char *image, std::size_t size, uint64_t offset, uint64_t count = 1)
{
    if (offset > size || count > (size - offset) / sizeof(T))
        return nullptr;
    return reinterpret_cast<const T *>(image + offset);
}

const char *header_fault(const unsigned char *image, std::size_t size)
{
    // Null when the file is shorter than a full header; it is tested only after the identification
    // bytes, which need just 16 bytes and allow a more exact message.
    const auto *eh = at<Elf32_Ehdr>(image, size, 0);
    if (size < EI_NIDENT || std::memcmp(image, ELFMAG, SELFMAG) != 0)
        return "not a valid ELF file";
    if (image[EI_CLASS] != ELFCLASS32)
        return "file class not supported";
    if (!eh)
        return "not a valid ELF file";
    if (eh->e_ident[EI_DATA] == ELFDATANONE)
        return "invalid data encoding";
    if (eh->e_ident[EI_VERSION] == EV_NONE)
        return "invalid ELF file version";
    // Symbol values of a fixed-address executable are run-time addresses, so they can be compared
    // with return addresses directly, without a load base.
    if (eh->e_type != ET_EXEC)
        return "not an executable ELF file";
    if (eh->e_version == EV_NONE)
        return "wrong version number in ELF file";
    if (eh->e_phoff == 0)
        return "program header not found";
    // Once this passes, build_table may index every section header without further bounds checks.
    if (eh->e_shoff == 0 || eh->e_shentsize != sizeof(Elf32_Shdr) ||
        !at<Elf32_Shdr>(image, size, eh->e_shoff, eh->e_shnum))
        return "section header not found";
    return nullptr;
}

// The table of the image's function symbols, or the reason there is none.
const char *build_table(const unsigned char *image, std::size_t size,
                        std::vector<btrace_entry> *table)
{
    if (const char *fault = header_fault(image, size))
        return fault;
    const auto *eh = reinterpret_cast<const Elf32_Ehdr *>(image);
    const auto *sh = reinterpret_cast<const Elf32_Shdr *>(image + eh->e_shoff);
    const Elf32_Shdr *symtab = nullptr;
    for (int i = 0; i < eh->e_shnum && !symtab; i++)
        if (sh[i].sh_type == SHT_SYMTAB)
            symtab = &sh[i];
    if (!symtab)
        return "no symbols were associated to this file";
    // Index 0 is the reserved empty section, so it means that no string table is linked.
    if (symtab->sh_link == 0 || symtab->sh_link >= eh->e_shnum)
        return "the symbol table didn't have an associated string table, wtf??";
    const Elf32_Shdr *strtab = &sh[symtab->sh_link];
    const char *strings = at<char>(image, size, strtab->sh_offset, strtab->sh_size);
    if (strtab->sh_type != SHT_STRTAB || !strings)
        return "the associated string table for the symbol table is not valid!";
    // An entry size of 0 must not reach the division; the resulting count of 0 is refused below.
    uint32_t count = symtab->sh_entsize ? symtab->sh_size / symtab->sh_entsize : 0;
    const auto *syms = at<Elf32_Sym>(image, size, symtab->sh_offset, count);
    if (count == 0 || symtab->sh_entsize != sizeof(Elf32_Sym) || !syms)
        return "there were no symbols in the symbol table!";
    // Entry 0 of a symbol table is reserved and names nothing.
    for (uint32_t i = 1; i < count; i++) {
        const Elf32_Sym &s = syms[i];
        // An undefined symbol belongs to another module and has no code range here.
        if (ELF32_ST_TYPE(s.st_info) != STT_FUNC || s.st_shndx == SHN_UNDEF)
            continue;
        // A name must end inside the string table.
        if (s.st_name >= strtab->sh_size ||
            !std::memchr(strings + s.st_name, '\0', strtab->sh_size - s.st_name))
            continue;
        // The name is copied into a string, because the mapping it comes from is removed after the
        // load. The end is exclusive, so a symbol of size 0 covers no address.
        table->push_back({strings + s.st_name, s.st_value, uintptr_t(s.st_value) + s.st_size});
    }
    return nullptr;
}

// The walk must start from the frame of the function that calls the public entry.
[[gnu::always_inline]] inline int walk_from_caller(void **addresses, int max)
{
    // Because this is inlined, frame 0 is that of the public function, and its saved pointer leads
    // to the caller's frame. The first address collected is therefore the one the caller itself
    // returns to.
    void *here = __builtin_frame_address(0);
    auto *own = static_cast<void **>(here);
    void *caller = own[BTRACE_LAYOUT.fp_slot];
    return btrace_walk(BTRACE_LAYOUT, caller, here, addresses, max);
}

} // namespace

int btrace_load(const char *path)
{
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        KLOG(" couldn't open \"%s\"", path);
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        std::perror("fstat");
        ::close(fd);
        return -1;
    }
    auto size = static_cast<std::size_t>(st.st_size);
    // An empty file cannot be mapped, so it takes the failure path. The mapping stays valid after
    // the descriptor is closed.
    void *map = size ? ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0) : MAP_FAILED;
    ::close(fd);
    if (map == MAP_FAILED) {
        std::perror("mmap");
        return -1;
    }
    std::vector<btrace_entry> table;
    const char *fault = build_table(static_cast<const unsigned char *>(map), size, &table);
    int rc = 0;
    if (fault) {
        KLOG("%s", fault);
        rc = -1;
    } else {
        // Replaced only after a complete build, so a failed load keeps the earlier table. If the
        // unmapping below fails, the result is -1 although the new table is in use.
        btrace_st = std::move(table);
        btrace_built = true;
    }
    if (::munmap(map, size) != 0) {
        std::perror("munmap");
        rc = -1;
    }
    return rc;
}

int btrace_init(void)
{
    char link[64];
    std::snprintf(link, sizeof link, "/proc/%u/exe", static_cast<unsigned>(::getpid()));
    char path[PATH_MAX];
    // readlink writes no NUL, so one byte is kept free for the one added below.
    ssize_t n = ::readlink(link, path, sizeof path - 1);
    if (n < 0) {
        std::perror("readlink");
        return -1;
    }
    path[n] = '\0';
    return btrace_load(path);
}

// The first range that holds the address wins, in symbol table order. A function at 0x1000 of size
// 0x20 matches 0x1000 to 0x101f. The name belongs to the table and is valid until the next
// successful load.
const char *addr_to_name(uintptr_t address)
{
    if (!btrace_built)
        return nullptr;
    for (const btrace_entry &e : btrace_st)
        if (e.start <= address && address < e.end)
            return e.name.c_str();
    return nullptr;
}

int btrace_walk(const btrace_layout &layout, void *frame, void *lower_bound, void **addresses,
                int max)
{
    int count = 0;
    auto *fp = static_cast<void **>(frame);
    // A frame below the lower bound is not read, and max limits the steps whatever the chain looks
    // like.
    while (fp && count < max && fp >= static_cast<void **>(lower_bound)) {
        // Stored before the next pointer is judged, so the frame that ends the chain still gives
        // its return address.
        addresses[count++] = fp[layout.ret_slot];
        auto *next = static_cast<void **>(fp[layout.fp_slot]);
        auto at = reinterpret_cast<uintptr_t>(fp);
        auto to = reinterpret_cast<uintptr_t>(next);
        // Callers lie at higher addresses, so a pointer that goes down, or jumps further than the
        // span, is not taken for a frame. Testing for a lower address first keeps the unsigned
        // difference from wrapping.
        if (!next || to < at || to - at > BTRACE_FRAME_SPAN)
            break;
        fp = next;
    }
    return count;
}

int __btrace_from(void *frame, void *lower_bound, void **addresses, int max)
{
    return btrace_walk(BTRACE_LAYOUT, frame, lower_bound, addresses, max);
}

// Must stay a real call: inlined, it would have no frame of its own and the walk would start one
// level too high.
[[gnu::noinline]] int __btrace(void **addresses, int max)
{
    return walk_from_caller(addresses, max);
}

[[gnu::noinline]] int btrace(void **addresses, int max)
{
    return walk_from_caller(addresses, max);
}

[[gnu::noinline]] int btrace_symbols(const char **names, int max)
{
    // Returned before the vector is made, since a negative size would become a huge unsigned one.
    if (max <= 0)
        return max;
    std::vector<void *> addresses(max);
    int count = walk_from_caller(addresses.data(), max);
    for (int i = 0; i < count; i++) {
        const char *name = addr_to_name(reinterpret_cast<uintptr_t>(addresses[i]));
        names[i] = name ? name : "????";
    }
    return count;
}
