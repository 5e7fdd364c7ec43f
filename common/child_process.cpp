/*
 * Spawns a program with its standard output on a pipe, gathers that output until the pipe closes,
 * and then waits for the exit status. One loop serves both stages: each turn checks for an
 * interrupt and the deadline before it waits for a short slice. Leaving the loop, by return or by
 * throw, passes through the guards that close the pipe and reap the child.
 */
#include "child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "errors.hpp"
#include "interrupt.hpp"

extern char** environ;

namespace qv {

namespace {

// Closes its descriptor at scope exit; -1 marks one already closed by hand.
struct Fd {
    int fd = -1;
    ~Fd()
    {
        if (fd >= 0) ::close(fd);
    }
};

// Exit code 3 gives 3, and a child ended by SIGKILL gives -9.
int decode(int wstatus) { return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus); }

// Ends the child (when it still runs) and collects it, whatever happened.
struct Child {
    pid_t pid;
    bool reaped = false;
    int status = 0;
    ~Child()
    {
        if (reaped) return;
        ::kill(pid, SIGKILL);
        int ws;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {
        }
    }
    // Does not block. Once reaped is set the destructor leaves the pid alone, since the system may
    // have given it to another process.
    bool poll_exit()
    {
        int ws;
        pid_t r = ::waitpid(pid, &ws, WNOHANG);
        if (r == pid) {
            reaped = true;
            status = decode(ws);
        }
        return reaped;
    }
};

}  // namespace

ChildResult run_program(const std::vector<std::string>& argv, double timeout)
{
    if (argv.empty()) throw Error(ErrorKind::Value, "no program to run");
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) throw OsError(errno);
    Fd reader{ends[0]}, writer{ends[1]};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, writer.fd, STDOUT_FILENO);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    int err = ::posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) throw OsError(err, argv[0]);
    ::close(writer.fd);
    // Keeps Fd from closing the number twice. With the parent's write end gone, the read reports
    // end of file as soon as the child's side is closed.
    writer.fd = -1;

    Child child{pid};
    ChildResult result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout);
    bool open = true;
    char buf[65536];
    for (;;) {
        check_interrupt();
        if (std::chrono::steady_clock::now() >= deadline) {
            // Collected below by Child's destructor, after the kill.
            throw ChildTimeout(std::move(result.output));
        }
        if (open) {
            pollfd p{reader.fd, POLLIN, 0};
            int n = ::poll(&p, 1, kWaitSliceMs);
            if (n < 0 && errno != EINTR) throw OsError(errno);
            if (n > 0) {
                ssize_t got = ::read(reader.fd, buf, sizeof buf);
                if (got > 0) {
                    result.output.append(buf, static_cast<std::size_t>(got));
                } else if (got == 0 || errno != EINTR) {
                    // End of file or a read error ends the capture; later turns wait for the exit
                    // status.
                    open = false;
                }
            }
        } else if (child.poll_exit()) {
            result.status = child.status;
            return result;
        } else {
            ::poll(nullptr, 0, 10);
        }
    }
}

}  // namespace qv
