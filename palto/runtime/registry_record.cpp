// Runs of the record tool and the fast-dial file reader.
#include "palto/runtime/registry_record.h"

#include "palto/runtime/dlog.h"
#include "palto/runtime/util.h"
#include "platform/root/phone_path.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Runs an external tool that moves records between its tables and files, and reads fast-dial
// numbers from one of those files. Every path goes through phone_path before use. run_registry
// blocks the caller until the tool ends and does not pass on its exit status, so success means
// only that the process was started. Reads run the tool only while the file is missing, so an
// existing file is used as it is.
constexpr const char *REGISTRY_TOOL = "/sbin/registry";
constexpr const char *PHONEBOOK_FILE = "/tmp/phonebook";

struct call_file {
    int kind;
    const char *table;
    const char *path;
};

constexpr call_file CALL_FILES[] = {
    {CALL_RECORD_OUTGOING, "call_out", "/tmp/call_out"},
    {CALL_RECORD_INCOMING, "call_in", "/tmp/call_in"},
};

// One counter per entry of CALL_FILES, matched by index, so a new entry needs a starting value of
// 1 here as well.
int call_counters[sizeof CALL_FILES / sizeof CALL_FILES[0]] = {1, 1};

bool exists(const std::string &path)
{
    return ::access(path.c_str(), F_OK) == 0;
}

// Runs the tool with `args` after its own name and waits for it.
int run_registry(std::vector<std::string> args)
{
    std::string tool = phone_path(REGISTRY_TOOL);
    args.insert(args.begin(), "registry");
    // The pointers refer into the strings of args, so they are collected only after the tool name
    // has been inserted, and args must stay unchanged until execv. The list is finished before the
    // fork, which leaves the child nothing to allocate.
    std::vector<char *> argv;
    for (auto &a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid < 0) {
        LOGSYSERR();
        return -1;
    }
    if (pid == 0) {
        ::execv(tool.c_str(), argv.data());
        // Never the parent's at-exit handlers.
        ::_exit(-1);
    }
    // A signal can interrupt the wait; without the retry the child would be left unreaped.
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// The value of `key` on one line of the fast-dial file, or nullptr.
const char *memdial_value(char *line, const char *key)
{
    // The line is cut up in place. From "7 = 100 # desk" the comment goes first, then the key ends
    // at the blank, the separators are skipped and the trailing blank is trimmed, giving key "7"
    // and value "100".
    line[std::strcspn(line, "\n")] = '\0';
    line[std::strcspn(line, "#")] = '\0';
    char *p = line;
    while (is_blank(*p))
        ++p;
    if (*p == '\0')
        return nullptr;
    char *key_end = p + std::strcspn(p, " \t=");
    // A key with nothing after it has no value and counts as no match.
    if (*key_end == '\0')
        return nullptr;
    char *value = key_end;
    while (is_blank(*value) || *value == '=')
        ++value;
    if (*value == '\0')
        return nullptr;
    *key_end = '\0';
    if (std::strcmp(p, key) != 0)
        return nullptr;
    std::size_t n = std::strlen(value);
    while (n > 0 && std::strchr(" \t\r\n\f\v", value[n - 1]) != nullptr)
        value[--n] = '\0';
    return value;
}

} // namespace

int get_phone_record(void)
{
    std::string file = phone_path(PHONEBOOK_FILE);
    if (exists(file))
        return 0;
    return run_registry({"-f", "-r", "phonebook", file});
}

int write_phone_record(void)
{
    return run_registry({"-f", "-w", "phonebook", phone_path(PHONEBOOK_FILE)});
}

int write_call_record(int kind)
{
    for (std::size_t i = 0; i < sizeof CALL_FILES / sizeof CALL_FILES[0]; ++i) {
        if (CALL_FILES[i].kind != kind)
            continue;
        int &counter = call_counters[i];
        // The counter runs 1, 2, 0, 1, so the tool starts on the first call and then on every
        // third. It advances whether or not the tool runs.
        bool run = counter == 1;
        counter = (counter + 1) % CALL_RECORD_EVERY;
        if (!run)
            return 0;
        return run_registry({"-f", "-w", CALL_FILES[i].table, phone_path(CALL_FILES[i].path)});
    }
    return 0;
}

int get_memdial_number(const char *name, char *value, std::size_t size)
{
    std::string file = phone_path(MEMDIAL_FILE);
    // The result is not checked, because a file the tool failed to make shows up as a failed open
    // below.
    if (!exists(file))
        run_registry({"fastdial", file});
    FILE *f = std::fopen(file.c_str(), "re");
    if (f == nullptr) {
        LOGSYSERR();
        return -1;
    }
    std::string line;
    while (read_file_line(f, &line, MEMDIAL_LINE_MAX)) {
        // The value points into line, so it is copied out before another read can replace it. The
        // first matching line wins.
        if (const char *v = memdial_value(line.data(), name)) {
            if (size > 0)
                std::snprintf(value, size, "%s", v);
            break;
        }
    }
    std::fclose(f);
    return 0;
}
