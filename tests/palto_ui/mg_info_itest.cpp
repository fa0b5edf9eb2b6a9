// The media-gateway report socket and the QoS log upload with real peers:
// datagrams into "/tmp/mginfo0" under the platform root, the log-upload
// stand-in installed there, the DSP on the device stand-in, and the report
// timer run by the loop's timer check.
#include "palto/runtime/app_timer.h"
#include "palto/runtime/sock_registry.h"
#include "palto/runtime/sock_util.h"
#include "palto/ui/mg_info.h"
#include "palto/ui/palto.h"
#include "palto/ui/palto_init.h"
#include "palto/ui/service_ctl.h"
#include "platform/root/phone_path.h"
#include "platform/syscfg/syscfg.h"
#include "tests/palto_ui/dsp_fixture.h"
#include "tests/palto_ui/idle_palto_fixture.h"
#include "tests/support/capture.h"
#include "tests/support/palto_process.h"
#include "tests/support/peer.h"
#include "tests/support/phone_root.h"
#include "tests/support/uiserver.h"
#include "tests/support/vorda_peer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <filesystem>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Covers the way from a gateway report to an uploaded log, first on a palto_struct inside the test
// process, then in a running palto. A datagram is cut into lines, the lines gather in the qos
// record, and send_rtp_qos turns a record over its threshold into one log line and a child process
// that runs the upload tool. The tests read the result from the record, the log file and the file
// the tool leaves behind. Thresholds have to be set before the reports arrive, and the tool has to
// be installed before the call is cleared.
long lines_of(const std::string &path)
{
    const std::string text = read_file(path);
    return std::count(text.begin(), text.end(), '\n');
}

// The temporary stream is closed at the end of its statement, so the text is in the file on
// return. Earlier content is replaced.
void write_file(const std::string &path, const std::string &text)
{
    std::ofstream(path) << text;
}

// Works on a bare palto_struct without a running loop. Each test sets the fields it needs and
// calls the callbacks itself.
class QosLog : public PhoneRootTest {
  protected:
    void SetUp() override
    {
        // The timer below gets this raw pointer, so the struct has to exist first and outlive the
        // timer.
        palto_ = std::make_unique<palto_struct>();
        palto_->dsp_report_timer =
            _create_timer(30000, palto_.get(), palto_dsp_w_report, "palto_dsp_w_report");
        ASSERT_NE(palto_->dsp_report_timer, nullptr);
        const std::string path = root_.make_path(PALTO_MGINFO_PATH);
        // Bound at the path datagram() sends to; mginfo_callback is handed this descriptor.
        sock_ = unix_datagram_listen(-1, path.c_str());
        ASSERT_GE(sock_, 0);
        const std::string from = root_.make_path("/tmp/.mg_cli0");
        // The sender is bound to a path of its own because an unbound datagram socket has no
        // address for the receiver to see. DatagramsAreCutIntoReportLines compares this path with
        // mg_addr.
        gateway_ = unix_datagram_listen(-1, from.c_str());
        ASSERT_GE(gateway_, 0);
        log_ = std::make_unique<fd_capture>();
    }
    void TearDown() override
    {
        log_.reset();
        // A test may leave the timer armed, so it goes while the struct it points to still exists.
        destroy_timer(palto_->dsp_report_timer);
        ::close(sock_);
        ::close(gateway_);
        // Collects upload children that have already ended, without waiting for running ones. One
        // left over could be taken by the waitpid(-1) of a later test in this process.
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    // One datagram from the gateway's socket, read as the loop would.
    void datagram(const std::string &bytes)
    {
        sockaddr_un to{};
        ASSERT_GE(unix_sockaddr(phone_path(PALTO_MGINFO_PATH).c_str(), &to), 0);
        // A local datagram is in the receiver's queue once sendto returns, so the callback can
        // read it at once with no wait.
        ASSERT_EQ(::sendto(gateway_, bytes.data(), bytes.size(), 0,
                           reinterpret_cast<sockaddr *>(&to), sizeof to),
                  static_cast<ssize_t>(bytes.size()));
        ASSERT_EQ(mginfo_callback(palto_.get(), SOCK_EV_READ, sock_), 0);
    }
    void install_pushrec()
    {
        fs::copy_file(std::string(PHONE_BUILD_DIR) + "/bin/pushrec", root_.make_path(PUSHREC_TOOL),
                      fs::copy_options::overwrite_existing);
    }
    std::string pushrec_record() { return read_file(root_.dir() + "/var/log/pushrec.rec"); }
    bool wait_pushrec()
    {
        // Up to 300 tries of 10 ms, about 3 s, because the tool writes its record from another
        // process.
        for (int i = 0; i < 300 && pushrec_record().empty(); ++i)
            std::this_thread::sleep_for(10ms);
        return !pushrec_record().empty();
    }
    std::string rtp_log_path() { return root_.make_path(MGINFO_RTP_LOG); }
    // A call that went badly: two reports over the loss threshold.
    void bad_call()
    {
        // With a limit of 4, both reports below count: 10 lost of 200 is 5 percent and 10 lost of
        // 100 is 10 percent. The two lines travel in one datagram.
        ASSERT_EQ(setsyscfg("PACKET_LOSS_THRE", "4"), 0);
        datagram("rtpstat gw 0 0 200 190 3 0 0 0 0A01A8C0\nrtpstat gw 0 0 100 90 4 0 0 0 "
                 "0A01A8C0");
        ASSERT_EQ(palto_->qos.threshold_exceeded, 1);
    }
    // "key=value" pairs of one line.
    static std::map<std::string, std::string> pairs(const std::string &line)
    {
        std::map<std::string, std::string> out;
        std::istringstream in(line);
        std::string word;
        while (in >> word) {
            // Splits at the first '=', so a value may hold more of them:
            // "peer=Eve_qos_reports=99_300" gives the key "peer" and keeps the rest whole.
            auto eq = word.find('=');
            if (eq != std::string::npos)
                out[word.substr(0, eq)] = word.substr(eq + 1);
        }
        return out;
    }

    std::unique_ptr<palto_struct> palto_;
    int sock_ = -1;
    int gateway_ = -1;
    std::unique_ptr<fd_capture> log_;
};

TEST_F(QosLog, DatagramsAreCutIntoReportLines)
{
    // One datagram holding a report ended by CR LF, an empty line, a line that is no report, and a
    // report without a newline. Two of them count.
    datagram("rtpstat gw 1 2 200 190 3 4 5 6 0A01A8C0\r\n\nstart\nrtpstat gw 1 2 10 10 3 4 5 6 "
             "0100007F");
    EXPECT_EQ(palto_->qos.reports, 2) << "the last line needs no newline";
    // The address is hex with its lowest byte first: 0100007F reads backwards as 7F 00 00 01,
    // which is 127.0.0.1.
    EXPECT_STREQ(palto_->qos.remote_addr, "127.0.0.1");
    // The first report lost 5 percent and the second none; the later, better one must not lower
    // the worst value.
    EXPECT_EQ(palto_->qos.worst_loss, 5u);
    // The callback also keeps the socket and the sender's address, not just the report.
    EXPECT_EQ(palto_->mg_sock, sock_);
    auto *from = reinterpret_cast<const sockaddr_un *>(&palto_->mg_addr);
    EXPECT_EQ(std::string(from->sun_path), phone_path("/tmp/.mg_cli0"));

    // An over-long line is dropped; the next one still counts.
    datagram(std::string(300, 'x') + "\nrtpstat gw 1 2 0 0 0 0 0 0 0");
    EXPECT_EQ(palto_->qos.reports, 3);
    // Nothing to read is no report.
    EXPECT_EQ(mginfo_callback(palto_.get(), SOCK_EV_READ, sock_), 0);
    EXPECT_EQ(palto_->qos.reports, 3);
}

TEST_F(QosLog, ABadCallIsLoggedAndUploadedWhenItIsCleared)
{
    install_pushrec();
    ASSERT_EQ(setsyscfg("ENDPOINT_TYPE", "SIP"), 0);
    ASSERT_EQ(setsyscfg("SIP_LOCAL_PHONE_NUM", "2001"), 0);
    ASSERT_EQ(setsyscfg("@eth0_ip", "10.0.0.5"), 0);
    ASSERT_EQ(setsyscfg("MAC0", "00:11:22:33:44:55"), 0);
    ASSERT_NO_FATAL_FAILURE(bad_call());
    std::snprintf(palto_->qos.start_time, QOS_TEXT_LEN, "%s", "2026-12-28 07:40");
    // Peer texts come from SIP: a caller must not forge a line of its own.
    std::snprintf(palto_->qos.peer, QOS_TEXT_LEN, "%s", "Eve\nqos reports=99 300");
    // 3725 s is 1 x 3600 + 2 x 60 + 5, logged below as 01:02:05.
    palto_->call_seconds = 3725;

    send_rtp_qos(palto_.get());
    const std::string log = read_file(rtp_log_path());
    // A newline kept from the peer text would make this 2.
    ASSERT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    auto kv = pairs(log);
    EXPECT_EQ(kv["start"], "2026-12-28_07:40");
    EXPECT_EQ(kv["duration"], "01:02:05");
    EXPECT_EQ(kv["local_number"], "2001");
    // The newline and the space each became an underscore, so the forged "reports=99" stays inside
    // the peer value and does not replace the real count.
    EXPECT_EQ(kv["peer"], "Eve_qos_reports=99_300");
    EXPECT_EQ(kv["local_addr"], "10.0.0.5");
    EXPECT_EQ(kv["remote_addr"], "192.168.1.10");
    EXPECT_EQ(kv["mac"], "00:11:22:33:44:55");
    EXPECT_EQ(kv["reports"], "2");
    // The two reports of bad_call lost 5 and 10 percent: the worst is 10, the sum 15, and both
    // passed the limit of 4.
    EXPECT_EQ(kv["worst_loss"], "10");
    EXPECT_EQ(kv["loss_sum"], "15");
    EXPECT_EQ(kv["loss_alarms"], "2");
    EXPECT_EQ(kv["jitter_alarms"], "0");
    struct stat st {};
    ASSERT_EQ(::stat(rtp_log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    ASSERT_TRUE(wait_pushrec());
    // Ignored signals stay ignored across exec, so the record also shows that the tool starts with
    // SIGPIPE and SIGCHLD at their defaults.
    EXPECT_EQ(pushrec_record(), "run\narg pushrec\narg rtp\nenv 0\nsig PIPE default\nsig CHLD "
                                "default\nend\n");
    // Sending the log also clears the record, so the next call starts counting from zero.
    EXPECT_EQ(palto_->qos.threshold_exceeded, 0);
    EXPECT_EQ(palto_->qos.reports, 0);

    // A good call uploads nothing; the next bad one appends.
    send_rtp_qos(palto_.get());
    ASSERT_NO_FATAL_FAILURE(bad_call());
    send_rtp_qos(palto_.get());
    // Three sends but two lines: the one in the middle found a cleared record and wrote nothing.
    EXPECT_EQ(lines_of(rtp_log_path()), 2);
}

TEST_F(QosLog, OnlyARegularFileTakesTheLog)
{
    install_pushrec();
    const std::string target = root_.make_path("/elsewhere");
    write_file(target, "kept\n");
    // The log's path now leads to another file; a write that followed the link would change
    // "kept".
    ASSERT_EQ(::symlink(target.c_str(), rtp_log_path().c_str()), 0);
    ASSERT_NO_FATAL_FAILURE(bad_call());
    send_rtp_qos(palto_.get());
    EXPECT_EQ(read_file(target), "kept\n");

    // A FIFO without a reader neither blocks nor takes the line.
    ASSERT_EQ(::unlink(rtp_log_path().c_str()), 0);
    ASSERT_EQ(::mkfifo(rtp_log_path().c_str(), 0600), 0);
    auto begin = std::chrono::steady_clock::now();
    send_rtp_qos(palto_.get());
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 1s);
    // An upload would run in a child process, so it gets time to leave a record before the record
    // is taken as empty.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(pushrec_record(), "") << "no log, no upload";
}

TEST_F(QosLog, AChildWithoutTheToolEndsWith255)
{
    ASSERT_NO_FATAL_FAILURE(bad_call());
    send_rtp_qos(palto_.get());
    int status = 0;
    // Blocks until the child ends. The tool was not installed in this test, so the child has
    // nothing to run.
    ASSERT_GT(::waitpid(-1, &status, 0), 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 255);
    EXPECT_EQ(lines_of(rtp_log_path()), 1) << "the log comes before the upload";
}

TEST_F(QosLog, TheReportTimerTakesQosLogTime)
{
    // Absent and empty values are replaced by a stored "30". "0" and "-5" stay stored but the
    // timer still runs at 30 s, and 100000000000 is held to 86400 s, one day, without being
    // rewritten.
    struct {
        const char *value; // nullptr: absent
        int interval_ms;
        const char *stored;
    } cases[] = {
        {nullptr, 30000, "30"}, {"", 30000, "30"},   {"0", 30000, "0"},
        {"-5", 30000, "-5"},    {"12", 12000, "12"}, {"100000000000", 86400000, "100000000000"},
    };
    for (const auto &c : cases) {
        if (c.value)
            ASSERT_EQ(setsyscfg("QOS_LOG_TIME", c.value), 0);
        else
            ASSERT_EQ(syscfg_unset("QOS_LOG_TIME"), 0);
        // Raised by hand so that the check at the end of the round shows the start clearing it.
        palto_->qos.threshold_exceeded = 1;
        start_send_qos_log(palto_.get());
        EXPECT_EQ(palto_->dsp_report_timer->interval_ms, c.interval_ms) << c.stored;
        EXPECT_NE(palto_->dsp_report_timer->entry, nullptr) << "armed";
        EXPECT_STREQ(getsyscfg("QOS_LOG_TIME"), c.stored);
        EXPECT_EQ(palto_->qos.threshold_exceeded, 0);
    }
}

TEST_F(QosLog, TheDspIsAskedForItsReportEveryPeriod)
{
    ASSERT_EQ(setsyscfg("QOS_LOG_TIME", "1"), 0);
    start_send_qos_log(palto_.get());
    // With a 1 s period, requests fall due at about 1 s and 2 s. Stopping at 2.3 s leaves room for
    // delay but ends well before the third.
    auto end = std::chrono::steady_clock::now() + 2300ms;
    while (std::chrono::steady_clock::now() < end) {
        // The returned wait is capped at 50 ms, and a negative one is replaced by it, so the loop
        // keeps coming back to check its end time.
        int wait = timer_check_timeout();
        std::this_thread::sleep_for(std::chrono::milliseconds(wait >= 0 && wait < 50 ? wait : 50));
    }
    const std::string text = log_->text();
    const std::regex request("dsp report requested");
    EXPECT_EQ(std::distance(std::sregex_iterator(text.begin(), text.end(), request),
                            std::sregex_iterator()),
              2)
        << text;
    stop_timer(palto_->dsp_report_timer);
}

class QosEchoFilter : public DspDeviceTest {};

TEST_F(QosEchoFilter, AStartReportSetsTheSpeakerEchoFilter)
{
    dsp *d = make_dsp();
    REQUIRE_DSP(d);
    ASSERT_NE(d, nullptr);
    d->port = DSP_AFE_SPEAKER;
    // The word matches in either case, after leading spaces and with more text behind it.
    for (const char *line : {"start", "START 1", "  Start"}) {
        // Marked anew in each round, so the write of the round before cannot satisfy the wait.
        long from = devs::mark();
        process_mg_info(&palto_, line);
        EXPECT_TRUE(devs::wait("^dsp 28 echo-write", 2000, from)) << line;
    }
    long from = devs::mark();
    // One letter short of "start": a match on a mere prefix would set the filter here.
    process_mg_info(&palto_, "stat");
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(devs::grep("echo", from).empty());

    // Without a DSP there is nothing to set.
    palto_.dsp = nullptr;
    process_mg_info(&palto_, "start");
    palto_.dsp = d;
}

// The running palto in a call: the gateway's reports decide whether the
// clearing of the call uploads.
class QosBlackBox : public IdlePaltoBlackBox {
  protected:
    void start()
    {
        REQUIRE_BUILT_PALTO();
        fs::copy_file(std::string(PHONE_BUILD_DIR) + "/bin/pushrec", root_.make_path(PUSHREC_TOOL),
                      fs::copy_options::overwrite_existing);
        ASSERT_NO_FATAL_FAILURE(start_idle({.settings = {{"ENDPOINT_TYPE", "SIP"},
                                                         {"PACKET_LOSS_THRE", "4"},
                                                         {"SIP_LOCAL_PHONE_NUM", "2001"}}}));
        // Removed after palto has started, so a value found later must have been written during
        // the call.
        ASSERT_EQ(syscfg_unset("QOS_LOG_TIME"), 0);
        ASSERT_TRUE(vorda_->report("ci(555,Ann)"));
        ASSERT_EQ(uisrv::wait_frame(0, "INCOMING CALL", 3000), 0) << palto_.log();
        ASSERT_TRUE(vorda_->report("callstate 555,Ann,0"));
        ASSERT_EQ(uisrv::wait_frame(1, "^CONNECT WITH:", 3000), 0) << palto_.log();
    }
    // One report from the gateway, taken once palto has logged it.
    void report(const std::string &line)
    {
        // Counted before sending, so the log line of an earlier report cannot end the wait below.
        int before = palto_.log_count("qos\\.expected_interval=");
        int sock = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un to{};
        ASSERT_GE(unix_sockaddr(phone_path(PALTO_MGINFO_PATH).c_str(), &to), 0);
        ASSERT_EQ(::sendto(sock, line.data(), line.size(), 0, reinterpret_cast<sockaddr *>(&to),
                           sizeof to),
                  static_cast<ssize_t>(line.size()));
        ::close(sock);
        // The report and the later "idle" reach palto over different sockets, with no order
        // between them. Waiting here makes sure the report is counted before the call is cleared.
        ASSERT_TRUE(palto_.wait_for_log("qos\\.expected_interval=", 2s, before + 1))
            << palto_.log();
    }
    std::string pushrec_record() { return read_file(root_.dir() + "/var/log/pushrec.rec"); }
};

TEST_F(QosBlackBox, ALossOverTheThresholdUploadsWhenTheCallIsCleared)
{
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_STREQ(getsyscfg("QOS_LOG_TIME"), "30") << "written at the call's information";
    // 10 lost of 200 is 5 percent, just over the limit of 4.
    ASSERT_NO_FATAL_FAILURE(report("rtpstat mgw 1 2 200 190 5 0 0 0 0A01A8C0"));
    ASSERT_TRUE(vorda_->report("idle"));
    for (int i = 0; i < 300 && pushrec_record().empty(); ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(pushrec_record(), "run\narg pushrec\narg rtp\nenv 0\nsig PIPE default\nsig CHLD "
                                "default\nend\n")
        << palto_.log();
    const std::string log = read_file(root_.make_path(MGINFO_RTP_LOG));
    EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
    // The spaces on both sides match a whole field, so " worst_loss=5 " does not accept 50.
    EXPECT_NE(log.find(" local_number=2001 "), std::string::npos) << log;
    EXPECT_NE(log.find(" remote_addr=192.168.1.10 "), std::string::npos) << log;
    EXPECT_NE(log.find(" worst_loss=5 "), std::string::npos) << log;
}

TEST_F(QosBlackBox, MoreReceivedThanExpectedUploadsNothing)
{
    ASSERT_NO_FATAL_FAILURE(start());
    // 200 - 201 would wrap to a huge unsigned loss if it were not held at 0. The next report
    // expects 0 packets, where a percentage would divide by zero.
    ASSERT_NO_FATAL_FAILURE(report("rtpstat mgw 1 2 200 201 5 0 0 0 0A01A8C0"));
    ASSERT_NO_FATAL_FAILURE(report("rtpstat mgw 1 2 0 0 5 0 0 0 0A01A8C0"));
    long from = uisrv::mark();
    ASSERT_TRUE(vorda_->report("idle"));
    // The idle screen shows that the clearing was handled; the pause after it gives a wrong upload
    // time to appear.
    ASSERT_TRUE(uisrv::wait_for_frame(from, "in", 'T', "\xfe\xfd$", 3000)) << "idle again";
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(pushrec_record(), "");
    EXPECT_NE(::access(root_.make_path(MGINFO_RTP_LOG).c_str(), F_OK), 0);
}

} // namespace
