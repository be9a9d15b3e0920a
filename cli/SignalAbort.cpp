/*
 * Turns signals into a call on the main thread through a self-pipe. The handler records the first
 * signal, sets an atomic flag, and writes the signal number as one byte to the pipe; a
 * QSocketNotifier on the read end drains it in the event loop and calls the callback. The pipe and
 * state are globals, so a new instance replaces the pipe of any earlier one.
 */
#include "cli/SignalAbort.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

namespace tv::cli {

namespace {

int g_pipe[2] = {-1, -1};
volatile std::sig_atomic_t g_caught = 0;
std::atomic<bool> g_flag{false};
static_assert(std::atomic<bool>::is_always_lock_free, "set in a signal handler");

extern "C" void OnSignal(int sig) {
    // SIGPIPE is neither recorded nor passed on.
    if (sig == SIGPIPE)
        return;
    if (g_caught == 0)
        g_caught = sig;
    g_flag.store(true);
    // The handler can interrupt any code, so errno is saved and restored around write.
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    // The pipe is non-blocking, so when it is full the byte is dropped rather than the handler
    // blocking; if the pipe could not be made, the write to -1 just fails.
    [[maybe_unused]] ssize_t n = ::write(g_pipe[1], &b, 1);
    errno = saved;
}

}  // namespace

SignalAbort::SignalAbort(std::function<void(int)> onSignal) : onSignal_(std::move(onSignal)) {
    if (::pipe2(g_pipe, O_CLOEXEC | O_NONBLOCK) != 0)
        g_pipe[0] = g_pipe[1] = -1;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::sigaction(sig, &sa, nullptr);
    if (g_pipe[0] >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(g_pipe[0], QSocketNotifier::Read);
        connect(notifier_.get(), &QSocketNotifier::activated, this, [this] {
            unsigned char b = 0;
            int sig = 0;
            // All pending bytes are read and the callback gets the last signal, while Caught keeps
            // the first.
            while (::read(g_pipe[0], &b, 1) == 1)
                sig = b;
            if (sig != 0 && onSignal_)
                onSignal_(sig);
        });
    }
}

SignalAbort::~SignalAbort() {
    // The notifier goes first so that it is not left watching a closed descriptor.
    notifier_.reset();
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
        ::sigaction(sig, &sa, nullptr);
    for (int& fd : g_pipe) {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
}

int SignalAbort::Caught() {
    return g_caught;
}

const std::atomic<bool>& SignalAbort::Flag() {
    return g_flag;
}

}  // namespace tv::cli
