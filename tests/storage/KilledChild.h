// A writer run in a forked child that the test kills at a moment of its
// choosing: the child reports its progress through a pipe, the parent reads
// it, kills the child with SIGKILL and looks at what the files hold.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kelda_test {

struct KilledChild {
    pid_t pid = -1;
    int fd = -1;  // the reading end of the child's progress pipe
};

// Forks a child that runs body with the writing end of the pipe; body must
// not return. The parent keeps the reading end in child->fd.
template <class Body>
void ForkWriter(Body body, KilledChild* child) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        body(fds[1]);
    }
    close(fds[1]);
    child->pid = pid;
    child->fd = fds[0];
}

// Kills the child, waits for its end and gives its wait status. What it
// wrote into the pipe before stays readable until the test closes child.fd.
inline int KillAndWait(const KilledChild& child) {
    // A child that was never made has no pid: kill(-1) would reach every
    // process we may signal.
    if (child.pid <= 0) return -1;
    kill(child.pid, SIGKILL);
    int status = 0;
    waitpid(child.pid, &status, 0);
    return status;
}

}  // namespace kelda_test
