// Socket registry: slots per triple, deferred compaction and dispatch.
#include "palto/runtime/sock_registry.h"

#include "tests/support/capture.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// Drives the global socket registry through registration, removal, compaction and dispatch, with
// real socket pairs as input. The callbacks append to one shared list of calls, which the tests
// then read in order. The fixture empties both the list and the registry before each test, because
// the registry outlives the tests. pass() is one turn of an event loop: it compacts if needed,
// polls the registry's own array and hands the result to the dispatcher. The later tests change
// the registry from inside a callback, while such a dispatch is running.
struct call {
    void *object;
    int events;
    int fd;
};

std::vector<call> calls;

int record(void *object, int events, int fd)
{
    calls.push_back({object, events, fd});
    return 0;
}

// Does the same as record but has another address, which is enough to make a different triple for
// the same socket and object.
int other(void *object, int events, int fd)
{
    return record(object, events, fd);
}

struct SockRegistry : ::testing::Test {
    std::vector<int> fds;
    SockRegistry()
    {
        calls.clear();
        sock_registry &r = g_sock_registry;
        // Slots left by an earlier test get the same mark that unregistering leaves, so the
        // compaction below drops them. After that the first registration of a test lands in slot
        // 0.
        for (int i = 0; i < r.pfd_count; ++i)
            r.pfds[i].fd = -1;
        pfd_defragment();
    }
    ~SockRegistry() override
    {
        // Closes the descriptors but leaves their slots registered; the next fixture's constructor
        // clears those.
        for (int fd : fds)
            ::close(fd);
    }
    // A connected pair; [0] is registered by the tests, [1] is the peer.
    std::pair<int, int> pair()
    {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        fds.push_back(sv[0]);
        fds.push_back(sv[1]);
        return {sv[0], sv[1]};
    }
    // One poll without waiting and the dispatch of its result.
    void pass()
    {
        sock_registry &r = g_sock_registry;
        // Compacting must come before the poll: afterwards the slot indexes would no longer match
        // the returned events that the dispatch reads.
        if (r.pfd_defrag)
            pfd_defragment();
        int n = ::poll(r.pfds, static_cast<nfds_t>(r.pfd_count), 0);
        if (n > 0)
            dispatch_sock_events(n);
    }
};

TEST_F(SockRegistry, OneSlotPerTriple)
{
    int a, b;
    auto [fd, peer] = pair();
    // A new triple returns the slot count after adding it, so 1 here. Registering the same triple
    // again returns 0 and replaces the event mask: POLLOUT takes the place of POLLIN and is not
    // merged with it.
    EXPECT_EQ(register_sock(fd, POLLIN, &a, record), 1);
    EXPECT_EQ(register_sock(fd, POLLOUT, &a, record), 0);
    EXPECT_EQ(g_sock_registry.pfds[0].events, POLLOUT);
    // Any part of the triple that differs makes a slot of its own.
    EXPECT_EQ(register_sock(fd, POLLIN, &b, record), 2);
    EXPECT_EQ(register_sock(fd, POLLIN, &a, other), 3);
    EXPECT_EQ(register_sock(peer, POLLIN, &a, record), 4);
    // The result is a slot index, so the second slot is 1. In the next check the socket, object
    // and callback each occur in some slot, but not together in one, so nothing is found.
    EXPECT_EQ(find_registered_sock(fd, &b, record), 1);
    EXPECT_EQ(find_registered_sock(fd, &b, other), -1);
}

TEST_F(SockRegistry, UnregisterMarksAndCompactionRemoves)
{
    int a, b;
    auto [fd, peer] = pair();
    register_sock(fd, POLLIN, &a, record);
    register_sock(peer, POLLIN, &b, record);
    register_sock(fd, POLLIN, &b, record);
    // The callback differs from the registered one, so no slot is touched. The matching call
    // returns the index it freed, 1, and repeating it fails because that slot no longer holds the
    // socket.
    EXPECT_EQ(unregister_sock(fd, &b, other), -1);
    EXPECT_EQ(unregister_sock(peer, &b, record), 1);
    EXPECT_EQ(unregister_sock(peer, &b, record), -1);
    sock_registry &r = g_sock_registry;
    // A freed slot still counts until compaction, which keeps the indexes of its neighbours
    // stable. Compaction then moves slot 2 down to 1 and clears the flag.
    EXPECT_EQ(r.pfd_count, 3);
    EXPECT_EQ(r.pfd_defrag, 1);
    EXPECT_EQ(r.pfds[1].fd, -1);
    pfd_defragment();
    EXPECT_EQ(r.pfd_count, 2);
    EXPECT_EQ(r.pfd_defrag, 0);
    EXPECT_EQ(find_registered_sock(fd, &a, record), 0);
    EXPECT_EQ(find_registered_sock(fd, &b, record), 1);
}

TEST_F(SockRegistry, GrowsBySixteenAndKeepsOrder)
{
    int owner;
    auto [fd, peer] = pair();
    (void)peer;
    std::vector<int> objects(40);
    for (int i = 0; i < 40; ++i)
        ASSERT_EQ(register_sock(fd, POLLIN, &objects[i], record), i + 1);
    // The capacity may be left over from an earlier test, so the checks ask for a multiple of the
    // step and enough room, not for an exact size.
    EXPECT_EQ(g_sock_registry.pfd_size % SOCK_REGISTRY_STEP, 0);
    EXPECT_GE(g_sock_registry.pfd_size, 40);
    // Two of the forty slots go, one by object alone and one by its triple. Compaction shifts
    // objects[1] from 1 to 0 and objects[39] from 39 to 37, and the next registration makes 38 + 1
    // = 39.
    unregister_object(&objects[3]);
    unregister_sock(fd, &objects[0], record);
    pfd_defragment();
    EXPECT_EQ(find_registered_sock(fd, &objects[1], record), 0);
    EXPECT_EQ(find_registered_sock(fd, &objects[39], record), 37);
    EXPECT_EQ(register_sock(fd, POLLIN, &owner, record), 39);
}

TEST_F(SockRegistry, ReadyEventsReachTheOwner)
{
    int a;
    auto [fd, peer] = pair();
    register_sock(fd, POLLIN | POLLOUT, &a, record);
    pass();
    ASSERT_EQ(calls.size(), 1u);
    // Nothing has been written by the peer yet, so the socket is writable but not readable.
    EXPECT_EQ(calls[0].events, SOCK_EV_WRITE);
    EXPECT_EQ(calls[0].object, &a);
    EXPECT_EQ(calls[0].fd, fd);
    ASSERT_EQ(::write(peer, "x", 1), 1);
    pass();
    // The list was not cleared, so the second pass's call sits at index 1.
    EXPECT_EQ(calls[1].events, SOCK_EV_READ | SOCK_EV_WRITE);
}

TEST_F(SockRegistry, HangUpWithInputGivesReadAndError)
{
    int a;
    auto [fd, peer] = pair();
    register_sock(fd, POLLIN, &a, record);
    ASSERT_EQ(::write(peer, "x", 1), 1);
    ::shutdown(peer, SHUT_RDWR);
    // The capture has to be in place before pass(), since the message is printed during the
    // dispatch.
    fd_capture err;
    pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events, SOCK_EV_READ | SOCK_EV_ERROR);
    char expected[128];
    std::snprintf(expected, sizeof expected, "Hang up: %d callback=???:[%p]\n", fd,
                  reinterpret_cast<void *>(record));
    EXPECT_NE(err.text().find(expected), std::string::npos) << err.text();
}

TEST_F(SockRegistry, InvalidDescriptorIsAnError)
{
    int a;
    const int dead = 900; // far above what the test opens
    // Makes sure the number is really unused. poll() counts an invalid descriptor as ready, so
    // pass() goes on to dispatch it.
    ASSERT_EQ(::fcntl(dead, F_GETFD), -1);
    register_sock(dead, POLLIN, &a, record);
    fd_capture err;
    pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].events, SOCK_EV_ERROR);
    EXPECT_NE(err.text().find("Invalid: " + std::to_string(dead)), std::string::npos);
}

int unregister_self(void *object, int events, int fd)
{
    record(object, events, fd);
    // The callback is part of the triple, so the function has to name itself to find its own slot.
    unregister_sock(fd, object, unregister_self);
    return 0;
}

// Unregisters every slot of the objects handed over.
std::vector<std::pair<int, void *>> victims;

// Looks the victims up with record as their callback, so they must have been registered with it.
int unregister_victims(void *object, int events, int fd)
{
    record(object, events, fd);
    for (auto [vfd, vobj] : victims)
        unregister_sock(vfd, vobj, record);
    return 0;
}

TEST_F(SockRegistry, CallbackUnregisteringItselfOrOthersDuringDispatch)
{
    int a, b, c;
    auto [fd, peer] = pair();
    // Slots are dispatched in index order here: a, then b, then c. That order lets b remove c
    // while c's returned events are still waiting.
    register_sock(fd, POLLIN | POLLOUT, &a, unregister_self);
    register_sock(fd, POLLOUT, &b, unregister_victims);
    register_sock(fd, POLLOUT, &c, record);
    victims = {{fd, &c}};
    ASSERT_EQ(::write(peer, "x", 1), 1);
    pass();
    // a ran once with both events; b's callback freed c before c's turn.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].object, &a);
    EXPECT_EQ(calls[0].events, SOCK_EV_READ | SOCK_EV_WRITE);
    EXPECT_EQ(calls[1].object, &b);
    calls.clear();
    // This pass compacts first, so b is the sole slot left. Its attempt to remove c again finds
    // nothing and does no harm.
    pass();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].object, &b);
    EXPECT_EQ(g_sock_registry.pfd_count, 1);
}

// The address of each element serves as an object, so the vector must not be resized while slots
// refer to it.
std::vector<int> late_objects(64);

int register_many(void *object, int events, int fd)
{
    record(object, events, fd);
    // Moves the arrays: the dispatch must index them afresh.
    for (auto &o : late_objects)
        register_sock(fd, POLLOUT, &o, record);
    unregister_sock(fd, object, register_many);
    return 0;
}

TEST_F(SockRegistry, CallbackRegisteringDuringDispatch)
{
    int a, b;
    auto [fd, peer] = pair();
    (void)peer;
    register_sock(fd, POLLOUT, &a, register_many);
    register_sock(fd, POLLOUT, &b, record);
    pass();
    // The new slots had no returned events in this dispatch.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].object, &b);
    calls.clear();
    pass();
    // The callback's own slot is gone by now, which leaves b and the 64 new slots: 65 calls.
    EXPECT_EQ(calls.size(), 1u + late_objects.size());
}

} // namespace
