// syscfg: reads and writes the phone's configuration store from the shell.
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// Turns a shell command into calls on the configuration store, and their results into exit codes.
// main drops a leading --host, answers help, checks that a platform root was given and hands the
// rest to run, which picks the command by its name and argument count. Export and import are two
// halves of one text format: escape keeps each pair on a single line and unescape restores the
// value.
constexpr const char *USAGE =
    "usage: syscfg [--host] COMMAND, with PHONE_ROOT set, or --host on the phone itself\n"
    "       syscfg get KEY          print the value (exit 1 when not set)\n"
    "       syscfg set KEY VALUE    store a value\n"
    "       syscfg unset KEY        remove a key\n"
    "       syscfg list             every KEY=value, as stored\n"
    "       syscfg export [FILE]    every KEY=value, escaped, to FILE or stdout\n"
    "       syscfg import FILE|-    store every KEY=value line of FILE, all or none\n"
    "       syscfg save             make the stored values durable\n"
    "       syscfg apply            ask the platform to apply the settings\n"
    "       syscfg applies          how many apply requests were made\n"
    "       syscfg path             the store's file\n"
    "Export escapes '\\' as \\\\, a newline as \\n and a carriage return as \\r;\n"
    "import undoes that. Import skips blank lines and lines that begin with '#'.\n";

std::string escape(std::string_view v)
{
    std::string out;
    for (char c : v) {
        switch (c) {
        // The escape character is doubled so that a value with a real backslash before an n is not
        // read back as a newline.
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string unescape(std::string_view v)
{
    std::string out;
    for (std::size_t i = 0; i < v.size(); ++i) {
        // A lone backslash at the end of the value has nothing to undo and is kept as it is.
        if (v[i] != '\\' || i + 1 == v.size()) {
            out += v[i];
            continue;
        }
        char n = v[i + 1];
        if (n == '\\' || n == 'n' || n == 'r') {
            out += n == 'n' ? '\n' : n == 'r' ? '\r' : '\\';
            // Skips the second character too, so in two backslashes followed by n the pair becomes
            // one backslash and the n stays a letter.
            ++i;
        } else {
            // An unknown pair such as \t keeps its backslash; the t is added by the next round.
            out += v[i];
        }
    }
    return out;
}

int do_export(int argc, char **argv)
{
    syscfg_pairs pairs;
    // The pairs are fetched before the file is opened, because O_TRUNC would otherwise empty an
    // existing export even when the list fails.
    if (syscfg_list(pairs) != 0)
        return 1;
    std::FILE *out = stdout;
    const char *path = argc > 2 && std::strcmp(argv[2], "-") != 0 ? argv[2] : nullptr;
    if (path != nullptr) {
        // The settings hold account passwords: a new file is its owner's alone.
        int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        out = fd < 0 ? nullptr : ::fdopen(fd, "w");
        if (out == nullptr) {
            std::fprintf(stderr, "syscfg: cannot write %s: %s\n", path, std::strerror(errno));
            // fdopen takes over the descriptor only when it succeeds, so after its failure the
            // descriptor is still to be closed here.
            if (fd >= 0)
                ::close(fd);
            return 1;
        }
    }
    bool ok = true;
    for (const auto &[k, v] : pairs) {
        std::string line = k + '=' + escape(v) + '\n';
        ok = ok && std::fwrite(line.data(), 1, line.size(), out) == line.size();
    }
    // The close or flush comes before "&& ok" so that it runs even after a failed write. Buffered
    // data may reach the disk only here, so its result counts as well.
    ok = (path != nullptr ? std::fclose(out) : std::fflush(out)) == 0 && ok;
    if (!ok)
        std::fprintf(stderr, "syscfg: cannot write %s\n", path != nullptr ? path : "the output");
    return ok ? 0 : 1;
}

int do_import(const char *path)
{
    std::ifstream file;
    std::istream *in = &std::cin;
    if (std::strcmp(path, "-") != 0) {
        file.open(path, std::ios::binary);
        if (!file) {
            std::fprintf(stderr, "syscfg: cannot read %s\n", path);
            return 1;
        }
        in = &file;
    }
    syscfg_pairs pairs;
    std::string line;
    for (int n = 1; std::getline(*in, line); ++n) {
        // Accepts files with CRLF line ends. A carriage return that belongs to an exported value
        // is written as \r, so it is not lost here.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line.front() == '#')
            continue;
        // The first '=' ends the key, so A=b=c stores "b=c" under A.
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || !syscfg_key_valid(std::string_view(line).substr(0, eq))) {
            std::fprintf(stderr, "syscfg: %s:%d: not a KEY=value line\n", path, n);
            return 1;
        }
        pairs.emplace_back(line.substr(0, eq), unescape(std::string_view(line).substr(eq + 1)));
    }
    // Storing waits until each line has been parsed: a bad line returns above with the store
    // untouched.
    return syscfg_set_many(pairs) == 0 ? 0 : 1;
}

int run(int argc, char **argv)
{
    std::string_view cmd = argc > 1 ? argv[1] : "";
    if (cmd == "get" && argc == 3) {
        const char *v = getsyscfg(argv[2]);
        if (v == nullptr)
            return 1;
        std::cout << v << '\n';
        return 0;
    }
    if (cmd == "set" && argc == 4)
        return setsyscfg(argv[2], argv[3]) == 0 ? 0 : 1;
    if (cmd == "unset" && argc == 3)
        return syscfg_unset(argv[2]) == 0 ? 0 : 1;
    if (cmd == "list" && argc == 2) {
        syscfg_pairs pairs;
        if (syscfg_list(pairs) != 0)
            return 1;
        for (const auto &[k, v] : pairs)
            std::cout << k << '=' << v << '\n';
        return 0;
    }
    if (cmd == "export" && argc <= 3)
        return do_export(argc, argv);
    if (cmd == "import" && argc == 3)
        return do_import(argv[2]);
    if (cmd == "save" && argc == 2)
        return syscfg_save() == 0 ? 0 : 1;
    if (cmd == "apply" && argc == 2)
        return syscfg_apply() == 0 ? 0 : 1;
    if (cmd == "applies" && argc == 2) {
        long n = syscfg_apply_count();
        if (n < 0)
            return 1;
        std::cout << n << '\n';
        return 0;
    }
    if (cmd == "path" && argc == 2) {
        std::cout << syscfg_path() << '\n';
        return 0;
    }
    // Reached by an unknown command and by a known one with the wrong number of arguments. Exit
    // code 2 means wrong usage, 1 a command that failed.
    std::fputs(USAGE, stderr);
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    // "--host" first: everything after it is the command, as without it.
    bool on_host = argc > 1 && std::strcmp(argv[1], "--host") == 0;
    if (on_host) {
        // Moves the program name over the option: "syscfg --host get K" becomes "syscfg get K"
        // with argc 3, the counts that run tests for.
        argv[1] = argv[0];
        ++argv;
        --argc;
    }
    std::string_view cmd = argc > 1 ? argv[1] : "";
    // Help is answered before the root check, so it works without PHONE_ROOT.
    if (cmd == "help" || cmd == "--help") {
        std::fputs(USAGE, stdout);
        return 0;
    }
    if (!phone_root_given("syscfg", on_host))
        return 2;
    return run(argc, argv);
}
