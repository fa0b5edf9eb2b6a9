/*
 * Drives the settings store through its get, set, unset, list, save and apply calls, each test
 * with a fixture and phone root of its own. Processes share data through the database file alone,
 * so several tests fork a child that writes and let the parent read the result. An environment
 * variable can point the store at another file; tests that set it clear it again, as it would
 * outlive them. Log output is captured and its messages counted, to check that a lasting failure
 * is reported once and not on every call.
 */
#include "platform/syscfg/syscfg.h"

#include "tests/support/capture.h"
#include "tests/support/phone_root.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <vector>
#include <unistd.h>

namespace {

class Syscfg : public PhoneRootTest {};

// Runs `body` in a child process; returns its exit status (or 128 + signal).
template <typename F>
int in_child(F body)
{
    pid_t pid = ::fork();
    // _exit ends the child without running destructors or exit handlers, so it does not clean up
    // what the parent still uses. A failed EXPECT in the child would not reach the parent, so the
    // body reports through its return value, of which 8 bits survive.
    if (pid == 0)
        ::_exit(body());
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Counts occurrences, not lines: a text that stands twice on one line counts as 2. The callers
// search for words that a message holds once.
int count_lines(const std::string &text, const std::string &needle)
{
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos;
         at = text.find(needle, at + 1))
        ++n;
    return n;
}

TEST_F(Syscfg, NoneAndEmptyAreDifferent)
{
    // A null pointer means the key is not set; an empty string is a value like others. Unsetting
    // has to lead back to null, not to the empty value.
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    ASSERT_EQ(setsyscfg("SIP_PROXY", ""), 0);
    const char *v = getsyscfg("SIP_PROXY");
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "");
    ASSERT_EQ(syscfg_unset("SIP_PROXY"), 0);
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
}

TEST_F(Syscfg, ValueStaysValidUntilTheNextCallForTheSameKey)
{
    ASSERT_EQ(setsyscfg("L1_STATUS", "registered"), 0);
    ASSERT_EQ(setsyscfg("L2_STATUS", "idle"), 0);
    // This pointer is kept across 100 writes and reads of other keys, so the storage behind it
    // must not move as keys are added. After the next call for L1_STATUS it may no longer be read,
    // which is why the last check fetches the value again.
    const char *one = getsyscfg("L1_STATUS");
    for (int i = 0; i < 100; ++i) {
        std::string key = "KEY_" + std::to_string(i);
        setsyscfg(key.c_str(), "x");
        getsyscfg(key.c_str());
    }
    EXPECT_STREQ(getsyscfg("L2_STATUS"), "idle");
    EXPECT_STREQ(one, "registered");
    ASSERT_EQ(setsyscfg("L1_STATUS", "unregistered"), 0);
    EXPECT_STREQ(getsyscfg("L1_STATUS"), "unregistered");
}

TEST_F(Syscfg, ValuesKeepEveryByte)
{
    // Among these are outer spaces, an equals sign, a newline, a backslash and bytes that are not
    // valid UTF-8. They go to one key in turn, so each write must also fully replace the value
    // before it.
    const char *values[] = {
        "two words",    "a=b=c",       "  padded  ", "caf\xc3\xa9 \xe7\x94\xb5\xe8\xaf\x9d",
        "\xff\xfe raw", "line\nbreak", "back\\slash"};
    for (const char *v : values) {
        ASSERT_EQ(setsyscfg("DISPLAY_NAME", v), 0);
        EXPECT_STREQ(getsyscfg("DISPLAY_NAME"), v);
    }
}

TEST_F(Syscfg, RefusesKeysOutsideTheNamingRules)
{
    struct key_case {
        std::string key;
        bool valid;
    };
    // The length limit is tried on both sides: SYSCFG_KEY_MAX characters pass, one more fails. An
    // at sign passes in front of a name, but not alone and not doubled.
    const key_case cases[] = {
        {"SIP_PROXY", true},
        {"SIP_LINE3_GROUP", true},
        {"MAC0%-", true},
        {"@eth0_ip", true},
        {"P2_AUDIO_CODEC_PREFERENCE", true},
        {"gray", true},
        {"HEADSET_VOL", true},
        {std::string(SYSCFG_KEY_MAX, 'K'), true},
        {"", false},
        {"SIP PROXY", false},
        {"A=B", false},
        {"KEY;DROP TABLE", false},
        {"KEY'", false},
        {"@", false},
        {"@@eth0", false},
        {"L1.STATUS", false},
        {"KEY\n", false},
        {"../etc", false},
        {std::string(SYSCFG_KEY_MAX + 1, 'K'), false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(syscfg_key_valid(c.key), c.valid) << c.key;

    fd_capture err;
    EXPECT_EQ(setsyscfg("sip proxy", "x"), -1);
    EXPECT_EQ(setsyscfg(nullptr, "x"), -1);
    EXPECT_EQ(setsyscfg("SIP_PROXY", nullptr), -1);
    EXPECT_EQ(getsyscfg("bad key"), nullptr);
    syscfg_pairs all;
    // The refused calls must have stored nothing, so the list call succeeds and comes back empty.
    ASSERT_EQ(syscfg_list(all), 0);
    EXPECT_TRUE(all.empty());
    // Four calls were refused but three lines are expected: the call with a null value had a valid
    // key.
    EXPECT_EQ(count_lines(err.text(), "refused key"), 3);
}

TEST_F(Syscfg, FollowsTheRootAndTheOverride)
{
    ASSERT_EQ(setsyscfg("LANGUAGE", "en"), 0);
    EXPECT_EQ(syscfg_path(), root_.dir() + SYSCFG_DEFAULT_PATH);
    {
        // While this object lives the phone root is another folder, so the value written before
        // must be out of sight. This holds only if the path is worked out again for later calls
        // and not kept from the first one.
        temp_phone_root other;
        EXPECT_EQ(getsyscfg("LANGUAGE"), nullptr);
        std::string db = other.dir() + "/override.db";
        ::setenv(SYSCFG_DB_ENV, db.c_str(), 1);
        ASSERT_EQ(setsyscfg("LANGUAGE", "de"), 0);
        // The override names the file itself and wins over the root.
        EXPECT_EQ(syscfg_path(), db);
        EXPECT_EQ(::access(db.c_str(), F_OK), 0);
        ::unsetenv(SYSCFG_DB_ENV);
    }
    // The second root has gone with its scope and the override is cleared, so the first store is
    // found again with its value untouched.
    EXPECT_STREQ(getsyscfg("LANGUAGE"), "en");
}

TEST_F(Syscfg, MissingStoreGivesNoneAndLogsOnce)
{
    // A regular file where the store's folder should be: nothing can be made.
    std::string blocker = root_.dir() + "/blocker";
    // A path below a regular file cannot be created even by the superuser, whereas a folder
    // without write permission would not stop one.
    std::ofstream(blocker) << "x";
    ::setenv(SYSCFG_DB_ENV, (blocker + "/sub/syscfg.db").c_str(), 1);
    fd_capture err;
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    EXPECT_EQ(setsyscfg("SIP_PROXY", "x"), -1);
    EXPECT_EQ(count_lines(err.text(), "syscfg: cannot open"), 1);
    ::unsetenv(SYSCFG_DB_ENV);
}

TEST_F(Syscfg, UnreadableStoreGivesNoneAndLogsOnce)
{
    std::string garbage = root_.dir() + "/garbage.db";
    // 4096 equal letters are not a database, so here the file exists and can be opened, but its
    // content is refused.
    std::ofstream(garbage) << std::string(4096, 'G');
    ::setenv(SYSCFG_DB_ENV, garbage.c_str(), 1);
    fd_capture err;
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    // Searches for the prefix that the messages share, so a second message with other words would
    // be counted too.
    EXPECT_EQ(count_lines(err.text(), "syscfg: "), 1);
    ::unsetenv(SYSCFG_DB_ENV);
}

TEST_F(Syscfg, OnlyAWriteMakesTheStore)
{
    std::string db = root_.dir() + SYSCFG_DEFAULT_PATH;
    fd_capture err;
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    EXPECT_EQ(getsyscfg("SIP_PROXY"), nullptr);
    // Starts with an entry in it to show that the call empties its output even when there is no
    // store to read.
    syscfg_pairs all{{"STALE", "x"}};
    EXPECT_EQ(syscfg_list(all), 0);
    EXPECT_TRUE(all.empty());
    EXPECT_EQ(syscfg_apply_count(), 0);
    EXPECT_EQ(syscfg_save(), 0);
    // Not even its folders: the platform's writer makes them, as their owner.
    EXPECT_NE(::access((root_.dir() + "/var").c_str(), F_OK), 0);
    // One message for all the calls above together, from the first get to the save.
    EXPECT_EQ(count_lines(err.text(), "syscfg: "), 1) << err.text();

    // Another process writes; this one's next read finds the store.
    ASSERT_EQ(in_child([] { return setsyscfg("SIP_PROXY", "sip.example.net"); }), 0);
    // The reads that found no store must not be remembered as final, or the file made by the child
    // would stay unseen.
    EXPECT_STREQ(getsyscfg("SIP_PROXY"), "sip.example.net");
    // Expected modes of the store and of each folder made on the way to it. They are compared
    // under 07777, so a set-id or sticky bit would fail as well.
    struct {
        std::string path;
        mode_t mode;
    } const made[] = {
        {root_.dir() + "/var", 0700},
        {root_.dir() + "/var/lib", 0700},
        {root_.dir() + "/var/lib/phone", 0700},
        {db, 0600},
    };
    for (const auto &m : made) {
        struct stat st;
        ASSERT_EQ(::stat(m.path.c_str(), &st), 0) << m.path;
        EXPECT_EQ(st.st_mode & 07777, m.mode) << m.path;
    }
}

TEST_F(Syscfg, StoreIsMadePrivateNotMadePrivateLater)
{
    // A mode change after the file is made is a moment in which others can open it.
    mode_t saved_umask = ::umask(022);
    std::string dir = root_.dir() + "/open";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::string db = dir + "/syscfg.db";
    ::setenv(SYSCFG_DB_ENV, db.c_str(), 1);
    // The watch has to be in place before the write, or the creation would be missed. Being
    // non-blocking, the later read fails when no event came and does not hang.
    int in = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(::inotify_add_watch(in, dir.c_str(), IN_CREATE | IN_ATTRIB), 0);
    ASSERT_EQ(setsyscfg("SIP_PASSWORD", "secret"), 0);
    ::umask(saved_umask);
    ::unsetenv(SYSCFG_DB_ENV);
    // Aligned because the events are read in place through inotify_event pointers.
    alignas(inotify_event) char buf[4096];
    ssize_t n = ::read(in, buf, sizeof buf);
    ::close(in);
    ASSERT_GT(n, 0);
    bool created = false;
    for (char *p = buf; p < buf + n;) {
        auto *ev = reinterpret_cast<inotify_event *>(p);
        // The folder also reports other files made beside the store, so events are picked by name;
        // len is 0 for an event without a name.
        if (ev->len > 0 && std::string(ev->name) == "syscfg.db") {
            created = created || (ev->mask & IN_CREATE) != 0;
            EXPECT_EQ(ev->mask & IN_ATTRIB, 0u) << "the store's mode was changed after it was made";
        }
        // Events vary in size: len covers the name with its padding, so the next one starts right
        // after it.
        p += sizeof(inotify_event) + ev->len;
    }
    // Without this, the test would also pass if no event for the store had been seen.
    EXPECT_TRUE(created);
}

TEST_F(Syscfg, StoreFilesArePrivate)
{
    // Under the usual umask, in a folder others may enter.
    mode_t saved_umask = ::umask(022);
    std::string db = root_.dir() + "/open/syscfg.db";
    ASSERT_EQ(::mkdir((root_.dir() + "/open").c_str(), 0755), 0);
    ::setenv(SYSCFG_DB_ENV, db.c_str(), 1);
    ASSERT_EQ(setsyscfg("SIP_PASSWORD", "secret"), 0);
    ::umask(saved_umask);
    // The values sit in the write-ahead log until a checkpoint: it and its
    // index must be as private as the store itself.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        struct stat st;
        ASSERT_EQ(::stat((db + suffix).c_str(), &st), 0) << suffix;
        // The mask keeps the bits of group and others: 0600 gives 0, while 0644 would give 044.
        EXPECT_EQ(st.st_mode & 0077, 0u) << db + suffix;
    }
    ::unsetenv(SYSCFG_DB_ENV);
}

TEST_F(Syscfg, FourCallsAcrossTwoProcesses)
{
    ASSERT_EQ(setsyscfg("TXT_LEN", "0"), 0);
    const char *before = getsyscfg("TXT_LEN");
    ASSERT_STREQ(before, "0");
    // The other process answers through the store, as the UI server does.
    int rc = in_child([] {
        // The child's exit code tells the step that failed: 1 for the value it read, 2 for its own
        // set, save or apply.
        const char *asked = getsyscfg("TXT_LEN");
        if (asked == nullptr || std::string(asked) != "0")
            return 1;
        if (setsyscfg("TXT_LEN", "24") != 0 || syscfg_save() != 0 || syscfg_apply() != 0)
            return 2;
        return 0;
    });
    ASSERT_EQ(rc, 0);
    // The parent has already read "0" for this key, so a copy kept from that read must not be
    // returned here.
    EXPECT_STREQ(getsyscfg("TXT_LEN"), "24");
    // The count is shared through the store: the child's apply makes it 1 and the parent's own
    // makes it 2.
    EXPECT_EQ(syscfg_apply_count(), 1);
    ASSERT_EQ(syscfg_apply(), 0);
    EXPECT_EQ(syscfg_apply_count(), 2);
    EXPECT_EQ(syscfg_save(), 0);
}

TEST_F(Syscfg, ConcurrentWritersLoseNothing)
{
    constexpr int WRITERS = 8;
    constexpr int KEYS = 200;
    ASSERT_EQ(setsyscfg("WARM_UP", "1"), 0); // the parent's connection stays open across fork
    std::vector<pid_t> pids;
    for (int w = 0; w < WRITERS; ++w) {
        pid_t pid = ::fork();
        // The child leaves through _exit inside this block, so it forks no writers itself and does
        // not reach the checks below.
        if (pid == 0) {
            int failed = 0;
            for (int k = 0; k < KEYS; ++k) {
                std::string key = "W" + std::to_string(w) + "_K" + std::to_string(k);
                // With k below 200 no two writers produce the same value: W3_K7 holds 3007. A
                // value that landed under another writer's key would show.
                std::string value = std::to_string(w * 1000 + k);
                failed += setsyscfg(key.c_str(), value.c_str()) != 0;
            }
            ::_exit(failed ? 1 : 0);
        }
        ASSERT_GT(pid, 0);
        pids.push_back(pid);
    }
    for (pid_t pid : pids) {
        int status = 0;
        ::waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // The connection opened before the forks must still work in the parent after the children used
    // the store and ended.
    EXPECT_STREQ(getsyscfg("WARM_UP"), "1");
    syscfg_pairs all;
    ASSERT_EQ(syscfg_list(all), 0);
    std::set<std::string> seen;
    for (const auto &[k, v] : all)
        if (k[0] == 'W' && k != "WARM_UP")
            seen.insert(k + "=" + v);
    // 8 * 200 = 1600 distinct pairs; the loop below then checks that each one is the pair its
    // writer sent.
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(WRITERS * KEYS));
    for (int w = 0; w < WRITERS; ++w)
        for (int k = 0; k < KEYS; ++k)
            EXPECT_TRUE(seen.count("W" + std::to_string(w) + "_K" + std::to_string(k) + "=" +
                                   std::to_string(w * 1000 + k)));
}

TEST_F(Syscfg, WriterKilledMidWriteLeavesAReadableStore)
{
    for (int k = 0; k < 100; ++k)
        ASSERT_EQ(setsyscfg(("KEEP_" + std::to_string(k)).c_str(), std::to_string(k).c_str()), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        std::string big(8192, 'v');
        // The child has no exit of its own and writes until the SIGKILL. The key number wraps at
        // 500, so the store does not gain a new 8192-byte value in every round.
        for (long n = 0;; ++n) {
            setsyscfg(("KILLED_" + std::to_string(n % 500)).c_str(), big.c_str());
            syscfg_pairs batch;
            for (int i = 0; i < 50; ++i)
                batch.emplace_back("BATCH_" + std::to_string(i), std::to_string(n));
            syscfg_set_many(batch);
        }
    }
    ASSERT_GT(pid, 0);
    // Let it get well into its writes, then kill it without warning.
    for (int i = 0; i < 200 && getsyscfg("KILLED_20") == nullptr; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // KILLED_20 is written in round 20, after the batches of rounds 0 to 19. The further 50 ms let
    // the kill fall at an arbitrary point of a later write.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);

    for (int k = 0; k < 100; ++k) {
        const char *v = getsyscfg(("KEEP_" + std::to_string(k)).c_str());
        ASSERT_NE(v, nullptr);
        EXPECT_EQ(std::string(v), std::to_string(k));
    }
    // A batch is all or nothing: every key holds the same round.
    syscfg_pairs all;
    ASSERT_EQ(syscfg_list(all), 0);
    // Gathers the different round numbers found in the batch keys. If a batch were cut in half,
    // with some keys at 41 and the rest at 40, the set would hold two.
    std::set<std::string> rounds;
    for (const auto &[k, v] : all)
        if (k.rfind("BATCH_", 0) == 0)
            rounds.insert(v);
    EXPECT_LE(rounds.size(), 1u);
    // A lock held by the killed writer must not keep others from writing.
    EXPECT_EQ(setsyscfg("AFTER_KILL", "ok"), 0);
    EXPECT_STREQ(getsyscfg("AFTER_KILL"), "ok");
}

} // namespace
