// The tone player's FIFO and commands.
#include "platform/tezo/tezo_player.h"

#include "platform/root/phone_path.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Turns bytes from a FIFO into player commands and keeps what they leave behind. make prepares the
// path and opens it through open_reader; on_readable then gathers bytes into lines, which may span
// several reads, and passes each to command. That updates the definitions and the playing state,
// which state reports, and logs what happened. close_reader and open_reader can take turns on the
// same path, and the definitions survive this.
int tezo_player::make(const std::string &path)
{
    path_ = path;
    if (phone_make_parent_dirs(path) != 0)
        return -1;
    struct stat st {};
    // lstat looks at the entry itself, so a symbolic link is removed even when it points to a
    // FIFO.
    if (::lstat(path.c_str(), &st) == 0 && !S_ISFIFO(st.st_mode) && ::unlink(path.c_str()) != 0)
        return -1;
    if (::mkfifo(path.c_str(), 0600) != 0 && errno != EEXIST)
        return -1;
    // mkfifo's mode is cut by the umask and does not touch a FIFO that was already there, so the
    // mode is set again.
    if (::chmod(path.c_str(), 0600) != 0)
        return -1;
    return open_reader();
}

int tezo_player::open_reader()
{
    if (reader_ >= 0)
        return 0;
    // The read end must come first: a non-blocking open for writing fails with ENXIO while a FIFO
    // has no reader.
    reader_ = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (reader_ < 0)
        return -1;
    // Held so that a writer that goes away is no end of the FIFO.
    writer_ = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
    if (writer_ < 0) {
        close_reader();
        return -1;
    }
    log_.add("reader open");
    return 0;
}

void tezo_player::close_reader()
{
    if (reader_ < 0)
        return;
    ::close(reader_);
    if (writer_ >= 0)
        ::close(writer_);
    reader_ = writer_ = -1;
    // Half a line from before the close must not join the first line after a reopen.
    in_.clear();
    skipping_ = false;
    log_.add("reader closed");
}

void tezo_player::on_readable()
{
    char buf[4096];
    ssize_t n = ::read(reader_, buf, sizeof buf);
    if (n <= 0)
        return;
    for (ssize_t i = 0; i < n; ++i) {
        if (buf[i] != '\n') {
            if (skipping_)
                continue;
            in_.push_back(buf[i]);
            // A line of 1024 bytes still passes; byte 1025 logs it once, and the rest is dropped
            // up to the newline.
            if (in_.size() > LINE_MAX_BYTES) {
                log_.add("unknown " + standin_escape(in_) + "... (over " +
                         std::to_string(LINE_MAX_BYTES) + " bytes)");
                in_.clear();
                skipping_ = true;
            }
            continue;
        }
        if (!skipping_)
            command(in_);
        in_.clear();
        skipping_ = false;
    }
}

void tezo_player::check_file(const std::string &file)
{
    struct stat st {};
    if (file.empty() || file[0] != '/' || ::stat(phone_path(file).c_str(), &st) != 0 ||
        !S_ISREG(st.st_mode))
        log_.add("file " + standin_escape(file) + " missing");
}

void tezo_player::command(const std::string &line)
{
    static const std::string music = "define music -loop 1 -A ", digit = "define digit -A ";
    // Escaping changes nothing in a printable line, so such a line can be logged raw; others end
    // up as unknown, escaped.
    const bool printable = standin_escape(line) == line;
    if (printable && line.starts_with(music) && line.size() > music.size()) {
        log_.add("cmd " + line);
        music_ = line.substr(music.size());
        // A missing file is only logged; the definition stays.
        check_file(music_);
    } else if (printable && line.starts_with(digit) && line.size() > digit.size()) {
        log_.add("cmd " + line);
        digit_ = line.substr(digit.size());
        check_file(digit_);
    } else if (line == "play music" || line == "play digit") {
        log_.add("cmd " + line);
        playing_ = line.substr(5);
        // "-" is the initial value of both definitions. playing_ changes even when nothing was
        // defined.
        if ((playing_ == "music" ? music_ : digit_) == "-")
            log_.add("nothing defined to play");
    } else if (line == "stop") {
        log_.add("cmd " + line);
        playing_ = "none";
    } else {
        log_.add("unknown " + standin_escape(line));
    }
}

std::string tezo_player::state() const
{
    return "music " + music_ + "\ndigit " + digit_ + "\nplaying " + playing_ + "\nreader " +
           (reader_ >= 0 ? "open" : "closed") + "\n";
}
