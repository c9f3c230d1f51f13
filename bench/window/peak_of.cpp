// SPDX-License-Identifier: MIT
// Runs a command and prints its peak resident size in KiB on stderr, as its last line.
//   peak_of PROGRAM [ARGS...]
// A child's peak as the kernel keeps it starts from its parent's size at the fork, so a command
// started straight from a process holding hundreds of megabytes would be charged for them. Started
// from this small process instead, the command's figure is its own.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

int main(int argc, char **argv)
{
    if (argc < 2)
        return 2;
    const pid_t child = fork();
    if (child < 0)
        return 2;
    if (child == 0) {
        execv(argv[1], argv + 1);
        _exit(127);
    }
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child)
        return 2;
    std::fprintf(stderr, "%ld\n", usage.ru_maxrss);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
}
