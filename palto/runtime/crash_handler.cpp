// The crash handler runs in signal context: plain writes from stack buffers,
// no allocation, no stdio.
#include "palto/runtime/crash_handler.h"

#include "palto/runtime/btrace.h"

#include <cstdint>
#include <cstring>
#include <csignal>
#include <ucontext.h>
#include <unistd.h>

namespace {

// Reports a fatal signal from inside its handler. signal_handler_init registers a static alternate
// stack and routes the signals listed here to crash_signal_handler. The handler restores the
// default action, reads the interrupted registers, follows the frame chain through btrace_from,
// prints one numbered address per line and raises the signal again so that the process ends by it.
// Text is built in small stack buffers and leaves through put, because stdio and the heap may be
// in a half-changed state when the signal arrives.
constexpr int CRASH_SIGNALS[] = {SIGILL, SIGSEGV, SIGABRT, SIGBUS};

enum { ALT_STACK_SIZE = 64 * 1024 };

// A stack overflow leaves no room on the stack for the report.
alignas(16) char alt_stack[ALT_STACK_SIZE];

struct signal_text {
    int sig;
    const char *text;
};

constexpr signal_text SIGNAL_TEXTS[] = {
    {SIGILL, "Illegal instruction\n"}, {SIGABRT, "Aborted\n"},    {SIGBUS, "Bus error\n"},
    {SIGSEGV, "Sigment fault\n"},      {SIGTERM, "Terminated\n"},
};

// A short write is continued where it stopped; an error or a zero result drops the rest, so the
// handler cannot spin on a dead descriptor.
void put(const char *text, std::size_t length)
{
    while (length > 0) {
        ssize_t w = ::write(STDERR_FILENO, text, length);
        if (w <= 0)
            return;
        text += w;
        length -= static_cast<std::size_t>(w);
    }
}

void put(const char *text)
{
    put(text, std::strlen(text));
}

// Decimal digits of `n` into `out`; returns the count.
int decimal(unsigned long n, char *out)
{
    // Digits come out lowest first and are reversed below: 205 fills rev with 5, 0, 2. The do loop
    // gives 0 its one digit. 24 places hold the 20 digits of the largest 64-bit value; no
    // terminator is written.
    char rev[24];
    int k = 0;
    do {
        rev[k++] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n > 0);
    for (int i = 0; i < k; ++i)
        out[i] = rev[k - 1 - i];
    return k;
}

struct interrupted {
    void *pc = nullptr;
    void *fp = nullptr;
    void *sp = nullptr;
};

// With a null context the three pointers stay null; btrace_from then stores nothing and the report
// has one line, for address zero.
interrupted registers_of(void *context)
{
    interrupted r;
    if (context == nullptr)
        return r;
    auto *uc = static_cast<ucontext_t *>(context);
#if defined(__x86_64__)
    r.pc = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RIP]);
    r.fp = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RBP]);
    r.sp = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_RSP]);
#elif defined(__i386__)
    r.pc = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_EIP]);
    r.fp = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_EBP]);
    r.sp = reinterpret_cast<void *>(uc->uc_mcontext.gregs[REG_ESP]);
#elif defined(__aarch64__)
    r.pc = reinterpret_cast<void *>(uc->uc_mcontext.pc);
    r.fp = reinterpret_cast<void *>(uc->uc_mcontext.regs[29]);
    r.sp = reinterpret_cast<void *>(uc->uc_mcontext.sp);
#elif defined(__arm__)
    r.pc = reinterpret_cast<void *>(uc->uc_mcontext.arm_pc);
#if defined(__thumb__)
    r.fp = reinterpret_cast<void *>(uc->uc_mcontext.arm_r7);
#else
    r.fp = reinterpret_cast<void *>(uc->uc_mcontext.arm_fp);
#endif
    r.sp = reinterpret_cast<void *>(uc->uc_mcontext.arm_sp);
#else
#error "crash handler: no register layout for this processor"
#endif
    return r;
}

void put_signal_text(int sig)
{
    for (const auto &t : SIGNAL_TEXTS) {
        if (t.sig == sig) {
            put(t.text);
            return;
        }
    }
    // A signal without a table entry is given by number: 8 prints "Kill by signal 8".
    char line[48] = "Kill by signal ";
    std::size_t n = std::strlen(line);
    n += static_cast<std::size_t>(decimal(static_cast<unsigned>(sig), line + n));
    line[n++] = '\n';
    put(line, n);
}

// "#<index>: 0x<address, as wide as a pointer>\n"
void put_address_line(int index, const void *address)
{
    constexpr int HEX_DIGITS = static_cast<int>(sizeof(void *) * 2);
    char line[8 + 24 + HEX_DIGITS];
    std::size_t n = 0;
    line[n++] = '#';
    n += static_cast<std::size_t>(decimal(static_cast<unsigned>(index), line + n));
    std::memcpy(line + n, ": 0x", 4);
    n += 4;
    auto value = reinterpret_cast<std::uintptr_t>(address);
    for (int i = HEX_DIGITS - 1; i >= 0; --i)
        line[n++] = "0123456789abcdef"[(value >> (i * 4)) & 0xf];
    line[n++] = '\n';
    put(line, n);
}

} // namespace

void crash_signal_handler(int sig, siginfo_t *info, void *context)
{
    (void)info;
    // Restored before any reporting, so that the signal raised at the end does not come back here.
    struct sigaction dfl;
    std::memset(&dfl, 0, sizeof dfl);
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(sig, &dfl, nullptr);

    put("sighandler: ", 12);
    put_signal_text(sig);

    void *trace[CRASH_TRACE_MAX];
    interrupted r = registers_of(context);
    int n = 0;
    // The interrupted instruction is in no frame record, so it takes entry 0 and the walk gets the
    // other 19 places. The interrupted stack pointer bounds the walk, since the handler runs on a
    // different stack.
    trace[n++] = r.pc;
    n += palto::btrace_from(r.fp, r.sp, trace + n, CRASH_TRACE_MAX - 1);
    for (int i = 0; i < n; ++i)
        put_address_line(i, trace[i]);

    // Blocked until we return; then the default action ends the process.
    raise(sig);
}

int signal_handler_init(void)
{
    int rc = 0;
    stack_t ss;
    std::memset(&ss, 0, sizeof ss);
    ss.ss_sp = alt_stack;
    ss.ss_size = sizeof alt_stack;
    if (sigaltstack(&ss, nullptr) != 0)
        rc = -1;
    struct sigaction sa;
    std::memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = crash_signal_handler;
    // Without SA_ONSTACK the handler would start on the overflowed stack and fault again.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int sig : CRASH_SIGNALS)
        if (sigaction(sig, &sa, nullptr) != 0)
            rc = -1;
    return rc;
}
