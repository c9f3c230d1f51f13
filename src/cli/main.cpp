// SPDX-License-Identifier: MIT
// rq54-copy: the "Do it" action of RQ54 without a window, for scripts and files of any size.
//
// Runs without a QCoreApplication: the action needs no event loop, and the command starts faster
// and reads its arguments as the bytes they are (a file name need not be valid UTF-8).

#include "copyerror.h"
#include "posixio.h"
#include "streamcopy.h"

#include <QByteArray>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <new>
#include <string_view>

#include <fcntl.h>
#include <getopt.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr char kProgram[] = "rq54-copy";

// As GNU programs print it.
constexpr std::string_view kVersion = "rq54-copy (RQ54) 2 Aug 2011\n"
                                      "Copyright (C) 2011-2026 RQ54 developers.\n"
                                      "License MIT (Expat): <https://opensource.org/licenses/MIT>.\n"
                                      "This is free software: you are free to change and redistribute it.\n"
                                      "There is NO WARRANTY, to the extent permitted by law.\n";

// Within 80 columns, as a terminal shows it.
constexpr std::string_view kHelp =
    "Usage: rq54-copy SOURCE DEST\n"
    "Copies the text file SOURCE to DEST, massaging it along the way: every 'a' is\n"
    "dropped, every 'n' becomes 'X', everything else is copied as it is.\n"
    "\n"
    "SOURCE is read as UTF-8: each malformed sequence becomes '?', the text ends at\n"
    "the first NUL, and lines end at CR LF. DEST gets every line followed by CR LF.\n"
    "DEST is replaced only once the whole text is written and synced to disk; on any\n"
    "failure it is left as it was. SOURCE and DEST may be the same file. A file of\n"
    "any size is copied in pieces, in a few MiB of memory.\n"
    "\n"
    "A SOURCE of - reads standard input, a DEST of - writes standard output. What\n"
    "was written to standard output stays written when a failure comes part-way.\n"
    "A FIFO or a character device named as SOURCE is read as it comes.\n"
    "\n"
    "Prints nothing on success (exit 0). A failure prints its message on standard\n"
    "error (exit 1); wrong usage exits 2.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

enum Option { kHelpOption = 'h', kVersionOption = 256 };

constexpr option kLongOptions[] = {
    {"help", no_argument, nullptr, kHelpOption},
    {"version", no_argument, nullptr, kVersionOption},
    {nullptr, 0, nullptr, 0},
};

// The one way a message leaves: in one write, as the bytes it holds (a path need not be UTF-8).
void tell(const QByteArray &line)
{
    if (!rq54::posix::writeAll(STDERR_FILENO, line)) {
        // Nothing more can be told.
    }
}

// "rq54-copy: " before the window's message, and the system's reason after it where there is one.
QByteArray failureLine(const QByteArray &message, int systemError)
{
    QByteArray line = QByteArray(kProgram) + ": " + message;
    if (systemError != 0)
        line += QByteArray(": ") + std::strerror(systemError);
    return line + '\n';
}

// Whether SIGPIPE was ignored when the command started: the caller then wants to hear of a closed
// pipe as of any failed write, as GNU programs take it.
bool g_pipeSignalIgnored = false;

// The reader of standard output has gone: the command ends as tr and cat do, by SIGPIPE, saying
// nothing (the shell shows 141), unless its caller ignores that signal. The signal is ignored
// while the command runs so that a write to a FIFO that fails is cleaned up after and reported.
void endIfTheReaderIsGone(int systemError)
{
    if (systemError != EPIPE || g_pipeSignalIgnored)
        return;
    std::signal(SIGPIPE, SIG_DFL);
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    ::pthread_sigmask(SIG_UNBLOCK, &pipe, nullptr);
    ::raise(SIGPIPE);
}

// Help or a version that did not reach standard output (a full disk, a closed descriptor) is a
// failure like any other write.
int answer(std::string_view text)
{
    if (rq54::posix::writeAll(STDOUT_FILENO, QByteArrayView(text.data(), qsizetype(text.size()))))
        return 0;
    const int error = errno;
    endIfTheReaderIsGone(error);
    tell(failureLine(rq54::CopyError::streamWrite().bytes(), error));
    return 1;
}

// Says what was wrong and where to read how it is used, as every command does.
int wrongUse(const QByteArray &what)
{
    tell(QByteArray(kProgram) + ": " + what + '\n');
    tell(QByteArray("Try '") + kProgram + " --help' for more information.\n");
    return 2;
}

QByteArray quoted(const char *arg)
{
    return '\'' + QByteArray(arg) + '\'';
}

// What getopt found wrong with the option it just read, in the words coreutils use.
QByteArray optionFault(char **argv)
{
    if (optopt == 0) // a long option it does not know
        return "unrecognized option " + quoted(argv[optind - 1]);
    for (const option &o : kLongOptions)
        if (o.name && o.val == optopt && std::string_view(argv[optind - 1]).starts_with("--"))
            return "option '--" + QByteArray(o.name) + "' doesn't allow an argument";
    return "invalid option -- '" + QByteArray(1, char(optopt)) + '\'';
}

// Whether standard output is the very file the source is read from, and the copy would read what
// it has just written: appended to, it grows until the disk is full; written over from where the
// text is still to be read, it spoils it. An output emptied by the shell before the command starts
// has nothing to read and is copied as ever. A source that cannot be looked at is left for the
// copy to report as it opens it.
bool readsItsOwnOutput(const rq54::FilePath &source)
{
    struct stat out;
    if (::fstat(STDOUT_FILENO, &out) != 0 || !S_ISREG(out.st_mode))
        return false;
    struct stat in;
    if (source.isStandardStream()) {
        if (::fstat(STDIN_FILENO, &in) != 0)
            return false;
    } else {
        // From its folder, as the copy opens it: a path past PATH_MAX is one all the same.
        rq54::posix::Place place;
        if (!rq54::posix::placeOf(AT_FDCWD, source.native(), place) ||
            ::fstatat(place.folder.get(), place.name.constData(), &in, 0) != 0)
            return false;
    }
    if (in.st_dev != out.st_dev || in.st_ino != out.st_ino)
        return false;
    const int flags = ::fcntl(STDOUT_FILENO, F_GETFL);
    return (flags >= 0 && (flags & O_APPEND)) || out.st_size > 0;
}

rq54::FilePath operand(const char *arg)
{
    return std::string_view(arg) == "-" ? rq54::FilePath::standardStream() : rq54::FilePath::fromNative(QByteArray(arg));
}

} // namespace

int main(int argc, char **argv)
{
    // getopt's own messages would name the program as it was called (a whole path, often).
    opterr = 0;
    // A file-size limit or a closed pipe then fails a write, which the action reports and cleans
    // up after, instead of killing the command with the new file left behind.
    g_pipeSignalIgnored = std::signal(SIGPIPE, SIG_IGN) == SIG_IGN;
    std::signal(SIGXFSZ, SIG_IGN);
    for (;;) {
        const int found = ::getopt_long(argc, argv, "h", kLongOptions, nullptr);
        if (found == -1)
            break;
        switch (found) {
        case kHelpOption:
            return answer(kHelp);
        case kVersionOption:
            return answer(kVersion);
        default:
            return wrongUse(optionFault(argv));
        }
    }
    const int operands = argc - optind;
    if (operands == 0)
        return wrongUse("missing operand");
    if (operands == 1)
        return wrongUse("missing destination file operand after " + quoted(argv[optind]));
    if (operands > 2)
        return wrongUse("extra operand " + quoted(argv[optind + 2]));

    const rq54::FilePath source = operand(argv[optind]);
    const rq54::FilePath destination = operand(argv[optind + 1]);
    if (destination.isStandardStream() && readsItsOwnOutput(source)) {
        tell(QByteArray(kProgram) + ": " + argv[optind] + ": input file is output file\n");
        return 1;
    }
    qint64 handedOn = 0;
    try {
        rq54::streamCopy(source, destination, handedOn);
        return 0;
    } catch (const rq54::CopyError &e) {
        if (destination.isStandardStream())
            endIfTheReaderIsGone(e.systemError());
        tell(failureLine(e.bytes(), e.systemError()));
    } catch (const std::bad_alloc &) {
        tell(failureLine(rq54::CopyError::outOfMemory().bytes(), 0));
    }
    // A file is left as it was; a stream cannot take back what it was sent.
    if (destination.isStandardStream() && handedOn > 0)
        tell(QByteArray(kProgram) + ": the text written to standard output is incomplete\n");
    return 1;
}
