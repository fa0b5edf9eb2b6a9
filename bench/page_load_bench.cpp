// Page loads: a 100-item menu page from lighttpd to the browser's menu frame,
// against a plain read of the same bytes from the same server (counter
// ratio_to_plain_read); and the loader's parse of a 60 KiB page beside the
// library's own parse of the same text (counter ratio_to_library). Each pair
// runs in the same run.
#include "bench_support.h"

#include "palto/browser/browser.h"
#include "palto/browser/page.h"
#include "palto/browser/page_loader.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>

// Handed to posix_spawn so that lighttpd inherits the variables that menu_site sets just before
// starting it.
extern char **environ;

namespace {

const std::string www_conf =
    std::string(PHONE_SOURCE_DIR) + "/tests/palto_browser/www/browser.conf";

// lighttpd serving one 100-item menu, and a UI server socket of our own.
struct menu_site {
    std::string root;
    int port = 0;
    // Stays at -1 until a server runs. The destructor signals only a positive pid, because kill()
    // with -1 would reach every process the caller may signal.
    pid_t server = -1;
    int ui_listen = -1;
    int ui = -1;
    // Empty when the set-up succeeded, otherwise the reason it stopped. A constructor has no
    // return value, so the benchmark tests this before it uses the site.
    std::string why;

    // The steps depend on their order: the folder and page exist before the server starts, the
    // port is chosen before it is put in the environment, and the environment is complete before
    // the spawn. An early return leaves the later members at their starting values, which the
    // destructor checks one by one.
    menu_site()
    {
        char tmpl[] = "/tmp/page-bench-XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) {
            why = "no folder";
            return;
        }
        root = tmpl;
        ::setenv("PHONE_ROOT", root.c_str(), 1);
        ::mkdir((root + "/www").c_str(), 0755);
        ::mkdir((root + "/tmp").c_str(), 0755);
        std::ofstream page(root + "/www/menu.xml");
        page << "<?xml version=\"1.0\"?>\n<menu title=\"Bench\" action=\"/menu.xml\">\n";
        for (int i = 1; i <= 100; ++i)
            page << "  <item href=\"/menu.xml\">item number " << i << "</item>\n";
        page << "</menu>\n";
        // Closing flushes the page to disk; otherwise the server could serve a shortened file.
        page.close();

        // This socket only finds a free port. Bound to port 0, it gets one from the kernel, which
        // getsockname reads back, and it is closed so that lighttpd can bind the same number.
        int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof sa;
        ::bind(s, reinterpret_cast<sockaddr *>(&sa), sizeof sa);
        ::getsockname(s, reinterpret_cast<sockaddr *>(&sa), &len);
        port = ntohs(sa.sin_port);
        ::close(s);
        ::setenv("TEST_PORT", std::to_string(port).c_str(), 1);
        ::setenv("TEST_WWW", (root + "/www").c_str(), 1);
        ::setenv("TEST_STATE", root.c_str(), 1);
        std::string program = "/usr/sbin/lighttpd";
        // With -D lighttpd stays in the foreground, so the spawned pid is the server itself and
        // can be signalled and waited for.
        const char *argv[] = {program.c_str(), "-D", "-f", www_conf.c_str(), nullptr};
        if (::posix_spawn(&server, program.c_str(), nullptr, nullptr, const_cast<char **>(argv),
                          environ) != 0) {
            why = "lighttpd not started";
            server = -1;
            return;
        }
        // Up to 500 tries with 10 ms between them, about 5 s in all. poll() without descriptors
        // serves as the sleep.
        for (int i = 0; i < 500 && !listening(); ++i)
            ::poll(nullptr, 0, 10);
        if (!listening()) {
            why = "lighttpd not listening";
            return;
        }

        // The socket must be listening before the first show. Browser and bench share one thread,
        // so the backlog lets the browser's connect finish before read_menu_frame() accepts it.
        ui_listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un un{};
        un.sun_family = AF_UNIX;
        std::snprintf(un.sun_path, sizeof un.sun_path, "%s/tmp/kesto.0", root.c_str());
        if (::bind(ui_listen, reinterpret_cast<sockaddr *>(&un), sizeof un) != 0 ||
            ::listen(ui_listen, 4) != 0)
            why = "no UI socket";
    }
    ~menu_site()
    {
        // The server is reaped before its folder is removed, so it cannot be using the files while
        // they go.
        if (server > 0) {
            ::kill(server, SIGTERM);
            ::waitpid(server, nullptr, 0);
        }
        if (ui >= 0)
            ::close(ui);
        if (ui_listen >= 0)
            ::close(ui_listen);
        std::string rm = "rm -rf " + root;
        if (!root.empty() && std::system(rm.c_str()) != 0)
            std::fprintf(stderr, "%s left\n", root.c_str());
    }
    // Returns a connected descriptor that the caller must close, or -1.
    int connect_tcp() const
    {
        int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr *>(&sa), sizeof sa) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }
    bool listening() const
    {
        int fd = connect_tcp();
        if (fd < 0)
            return false;
        ::close(fd);
        return true;
    }
    // What the UI connection got until the 'M' frame had come whole.
    std::size_t read_menu_frame()
    {
        // Accepts only when no connection is held; the benchmark sets ui back to -1 after each
        // round to bring this about.
        if (ui < 0)
            ui = ::accept4(ui_listen, nullptr, nullptr, SOCK_CLOEXEC);
        std::string got;
        char buf[16384];
        pollfd p{ui, POLLIN, 0};
        // The 1000 ms limit applies to each wait, not to the whole frame. A timeout, a closed
        // connection or an error ends in the 0 that means no frame.
        while (::poll(&p, 1, 1000) > 0) {
            ssize_t n = ::recv(ui, buf, sizeof buf, MSG_DONTWAIT);
            if (n <= 0)
                break;
            got.append(buf, static_cast<std::size_t>(n));
            std::size_t at = got.find('M');
            // A frame is 'M', four decimal digits of length, then the payload. With 'M' at offset
            // 10 and digits 0250, the frame is whole once 10 + 5 + 250 = 265 bytes are in. A frame
            // may arrive in pieces, so the test is repeated after each read.
            if (at != std::string::npos && got.size() >= at + 5 &&
                got.size() >= at + 5 + std::stoul(got.substr(at + 1, 4)))
                return got.size();
        }
        return 0;
    }
};

// The page's bytes as a plain HTTP client reads them; 0 when the server fails.
std::size_t plain_read(const menu_site &site)
{
    // Under HTTP/1.0 without keep-alive the server closes the connection after the reply, so
    // reading until recv() returns 0 takes it all. The count therefore includes the response
    // headers.
    static const std::string request = "GET /menu.xml HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    int fd = site.connect_tcp();
    if (fd < 0)
        return 0;
    std::size_t bytes = 0;
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
        char buf[4096];
        ssize_t n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

using clock_type = std::chrono::steady_clock;

template <typename Body>
double per_run_ns(int rounds, Body body)
{
    auto t0 = clock_type::now();
    for (int i = 0; i < rounds; ++i)
        body();
    return std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() / rounds;
}

constexpr int PLAIN_READ_ROUNDS = 100;

// The browser's show of the menu (request, parse, walk, frame) beside a plain
// read of the same bytes from the same server in the same run
// (counter ratio_to_plain_read).
void BM_MenuFromLighttpdToTheMenuFrame(benchmark::State &state)
{
    menu_site site;
    if (!site.why.empty()) {
        state.SkipWithError(site.why.c_str());
        return;
    }
    std::size_t bytes = 0;
    // Measured before the browser exists. The lambda overwrites bytes each round, so the check
    // below sees the last read only.
    double base_ns = per_run_ns(PLAIN_READ_ROUNDS, [&] { bytes = plain_read(site); });
    if (bytes == 0) {
        state.SkipWithError("plain read failed");
        return;
    }
    browser *b = browser_create("127.0.0.1", site.port, nullptr);
    browser_filter_exit(b);
    auto t0 = clock_type::now();
    for (auto _ : state) {
        std::size_t got;
        {
            quiet_output quiet;
            browser_show(b, "/menu.xml");
            got = site.read_menu_frame();
        }
        // Slot 100 must be filled as well, so a menu cut short does not pass as a full load.
        if (got == 0 || b->items[100] == nullptr) {
            state.SkipWithError("no menu frame");
            break;
        }
        // The next show starts from a closed browser: a new UI connection.
        quiet_output quiet;
        browser_close(b);
        ::close(site.ui);
        // Makes the next read_menu_frame() accept anew, and keeps the destructor from closing this
        // descriptor a second time.
        site.ui = -1;
    }
    double run_ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                    static_cast<double>(state.iterations());
    {
        quiet_output quiet;
        // The browser is freed while the site still stands; the server and the UI socket go only
        // when the function returns.
        browser_free(b);
    }
    state.counters["page_bytes"] = static_cast<double>(bytes);
    state.counters["plain_read_ns"] = base_ns;
    state.counters["ratio_to_plain_read"] = base_ns > 0 ? run_ns / base_ns : 0;
}
BENCHMARK(BM_MenuFromLighttpdToTheMenuFrame)->Unit(benchmark::kMicrosecond);

constexpr int BASELINE_ROUNDS = 200;
constexpr std::size_t PAGE_SIZE = 60 * 1024;

// A menu of call-list entries, each line after a line break as the pages are written.
std::string page_60k()
{
    std::string page = "<?xml version=\"1.0\"?>\n<menu title=\"Calls\" style=\"record\">\n";
    const std::string end = "</menu>\n";
    // Stops at the first size that reaches 61440 bytes with the closing tag counted. The opening
    // lines take 58 bytes, the end 8 and each item 85, so 723 items give 61521 bytes.
    for (int i = 0; page.size() + end.size() < PAGE_SIZE; ++i) {
        std::string n = std::to_string(100000 + i);
        page += "<item href=\"/pages/record/in-calls.xml?n=" + n + "\" value=\"" + n +
                "\">Caller_" + n + "</item>\n";
    }
    return page + end;
}

void BM_load_60k_page(benchmark::State &state)
{
    const std::string page = page_60k();
    // The baseline includes deleting the tree, as the timed loop does, so the ratio compares like
    // with like.
    double base_ns = per_run_ns(BASELINE_ROUNDS, [&] {
        mxml_node_t *tree = ::mxmlLoadString(nullptr, page.c_str(), MXML_TEXT_CALLBACK);
        benchmark::DoNotOptimize(tree);
        mxmlDelete(tree);
    });
    int failed = 0;
    auto t0 = clock_type::now();
    for (auto _ : state) {
        // A new source each round starts again at the first byte of the page.
        mxml_text_source s;
        s.at = reinterpret_cast<const unsigned char *>(page.c_str());
        mxml_node_t *tree = mxml_load_data(nullptr, &s, nullptr, mxml_text_getc);
        if (tree == nullptr)
            ++failed;
        benchmark::DoNotOptimize(tree);
        mxmlDelete(tree);
    }
    double run_ns = std::chrono::duration<double, std::nano>(clock_type::now() - t0).count() /
                    static_cast<double>(state.iterations());
    // A failed load may end early and look fast, so a single one marks the whole run as an error.
    if (failed)
        state.SkipWithError((std::to_string(failed) + " loads failed").c_str());
    state.counters["page_bytes"] = static_cast<double>(page.size());
    state.counters["library_ns"] = base_ns;
    state.counters["ratio_to_library"] = base_ns > 0 ? run_ns / base_ns : 0;
}
BENCHMARK(BM_load_60k_page)->Unit(benchmark::kMicrosecond);

} // namespace
