// rq54-copy: the "Do it" action of RQ54 without a window, for scripts and files of any size.
//
// Runs without a QCoreApplication: the action needs no event loop, and the command starts faster
// and reads its arguments as the bytes they are (a file name need not be valid UTF-8).

#include "copyerror.h"
#include "copying.h"

#include <csignal>
#include <new>
#include <cstdio>
#include <cstring>
#include <string_view>

#include <unistd.h>

namespace {

constexpr const char kVersion[] = "rq54-copy 2 Aug 2011\n";

constexpr const char kUsage[] = "usage: rq54-copy SOURCE DEST\n";

constexpr const char kHelp[] =
    "usage: rq54-copy SOURCE DEST\n"
    "\n"
    "Copies the text file SOURCE to DEST, massaging it along the way: every 'a' is dropped,\n"
    "every 'n' becomes 'X', everything else is copied as it is. SOURCE is read as UTF-8 (each\n"
    "malformed sequence becomes '?', the text ends at the first NUL, lines end at CR LF); DEST\n"
    "gets every line followed by CR LF. DEST is replaced only once the whole text is written\n"
    "and synced to disk; on any failure it is left as it was. SOURCE and DEST may be the same.\n"
    "A SOURCE of - reads standard input, a DEST of - writes standard output.\n"
    "\n"
    "Prints nothing on success (exit 0). On a failure prints its message on standard error and\n"
    "exits 1; wrong usage exits 2.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

bool put(std::FILE *stream, const char *text)
{
    const bool written = std::fputs(text, stream) >= 0;
    return std::fflush(stream) == 0 && written;
}

// Help or a version that did not reach standard output (a full disk, a closed descriptor) is a
// failure like any other write.
int answer(const char *text)
{
    if (put(stdout, text))
        return 0;
    put(stderr, "Stream write error\n");
    return 1;
}

int usageError()
{
    put(stderr, kUsage);
    put(stderr, "Try 'rq54-copy --help' for more information.\n");
    return 2;
}

rq54::FilePath operand(const char *arg)
{
    return std::string_view(arg) == "-" ? rq54::FilePath::standardStream() : rq54::FilePath::fromNative(QByteArray(arg));
}

} // namespace

int main(int argc, char **argv)
{
    const char *operands[2];
    int count = 0;
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg(argv[i]);
        if (!optionsEnded && arg == "--") {
            optionsEnded = true;
        } else if (!optionsEnded && (arg == "--help" || arg == "-h")) {
            return answer(kHelp);
        } else if (!optionsEnded && arg == "--version") {
            return answer(kVersion);
        } else if (!optionsEnded && arg.size() > 1 && arg[0] == '-') {
            return usageError();
        } else if (count < 2) {
            operands[count++] = argv[i];
        } else {
            return usageError();
        }
    }
    if (count != 2)
        return usageError();

    // A file-size limit or a closed pipe then fails a write, which the action reports and cleans
    // up after, instead of killing the command with the new file left behind.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);

    rq54::LineStore meSource;
    rq54::LineStore meDest;
    QByteArray sTmp;
    QByteArray sTmp2;
    try {
        rq54::loadMassageSave(meSource, meDest, operand(operands[0]), operand(operands[1]), sTmp, sTmp2);
    } catch (const rq54::CopyError &e) {
        const QByteArray &message = e.bytes();
        if (::write(STDERR_FILENO, message.constData(), size_t(message.size())) < 0 ||
            ::write(STDERR_FILENO, "\n", 1) < 0) {
            // Nothing more can be told.
        }
        return 1;
    } catch (const std::bad_alloc &) {
        put(stderr, "Out of memory\n");
        return 1;
    }
    return 0;
}
