// SPDX-License-Identifier: MIT
// rq54-copy: its usage, exit codes and messages, the standard streams, and copying in pieces.

#include "streamcopy.h"
#include "testsupport.h"

#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <vector>

using testsupport::ChildLimits;
using testsupport::entries;
using testsupport::readFile;
using testsupport::runCopy;
using testsupport::writeFile;

namespace {

constexpr char kTryHelp[] = "Try 'rq54-copy --help' for more information.\n";

// Runs the command with arguments given as bytes (QProcess would take them as text) and returns
// its exit code; standard error lands in err.
int runWithByteArguments(const std::vector<QByteArray> &args, const QString &folder, QByteArray &err)
{
    QTemporaryFile errFile;
    if (!errFile.open())
        return -1;
    // Everything that allocates is done before the fork: the child of a process with threads may
    // only make calls that are safe after it.
    static char program[] = RQ54_COPY_PATH;
    std::vector<char *> argv{program};
    for (const QByteArray &a : args)
        argv.push_back(const_cast<char *>(a.constData()));
    argv.push_back(nullptr);
    const QByteArray where = QFile::encodeName(folder);
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        if (::chdir(where.constData()) != 0 || ::dup2(errFile.handle(), STDERR_FILENO) < 0)
            ::_exit(126);
        ::execv(program, argv.data());
        ::_exit(127);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    errFile.seek(0);
    err = errFile.readAll();
    return WEXITSTATUS(status);
}

void stdinWriteOnly()
{
    const int fd = ::open("/dev/null", O_WRONLY);
    ::dup2(fd, STDIN_FILENO);
}

void stdinFolder()
{
    const int fd = ::open("/", O_RDONLY | O_DIRECTORY);
    ::dup2(fd, STDIN_FILENO);
}

void stdinClosed()
{
    ::close(STDIN_FILENO);
}

void stdinResetPartWay()
{
    // A socket that delivers some text and then fails: the peer closed with data unread.
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0)
        ::_exit(124);
    if (::write(sv[0], "banana\r\n", 8) != 8 || ::write(sv[1], "x", 1) != 1)
        ::_exit(124);
    ::close(sv[0]);
    ::dup2(sv[1], STDIN_FILENO);
}

} // namespace

class TestCli : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void usage_data();
    void usage();
    void help();
    void version();
    void successPrintsNothing();
    void failurePrintsTheMessageAndItsReason_data();
    void failurePrintsTheMessageAndItsReason();
    void standardStreams_data();
    void standardStreams();
    void standardOutputFull_data();
    void standardOutputFull();
    void destinationThroughTheProcessOwnLinks_data();
    void destinationThroughTheProcessOwnLinks();
    void standardInputFailures_data();
    void standardInputFailures();
    void optionsEndAtDoubleDash();
    void fileNamesAreBytes();
    void writesAsItReads();
    void readingStopsAtTheFirstNul();
    void failedWriteDoesNotWaitForTheSource();
    void fileThatCannotBeRead_data();
    void fileThatCannotBeRead();
    void failurePartWayToStandardOutput();
    void standardOutputIsTheSource_data();
    void standardOutputIsTheSource();
    void standardOutputIsASourcePastPathMax();
    void sameFileLargerThanAPiece();
    void readerOfStandardOutputGone_data();
    void readerOfStandardOutputGone();
    void sourcesThatAreNotFiles_data();
    void sourcesThatAreNotFiles();
    void anySizeInLittleMemory();
};

void TestCli::usage_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("what");
    QTest::newRow("no arguments") << QStringList{} << QByteArray("missing operand");
    QTest::newRow("only a double dash") << QStringList{QStringLiteral("--")} << QByteArray("missing operand");
    QTest::newRow("one argument") << QStringList{QStringLiteral("a")}
                                  << QByteArray("missing destination file operand after 'a'");
    QTest::newRow("only standard input") << QStringList{QStringLiteral("-")}
                                         << QByteArray("missing destination file operand after '-'");
    QTest::newRow("three arguments") << QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")}
                                     << QByteArray("extra operand 'c'");
    QTest::newRow("unknown short option") << QStringList{QStringLiteral("-x"), QStringLiteral("a"), QStringLiteral("b")}
                                          << QByteArray("invalid option -- 'x'");
    QTest::newRow("unknown short option in a cluster") << QStringList{QStringLiteral("-xh")}
                                                       << QByteArray("invalid option -- 'x'");
    QTest::newRow("unknown long option") << QStringList{QStringLiteral("a"), QStringLiteral("--frobnicate"), QStringLiteral("b")}
                                         << QByteArray("unrecognized option '--frobnicate'");
    QTest::newRow("unknown long option with a value") << QStringList{QStringLiteral("--bogus=1")}
                                                      << QByteArray("unrecognized option '--bogus=1'");
    QTest::newRow("help with a value") << QStringList{QStringLiteral("--help=all")}
                                       << QByteArray("option '--help' doesn't allow an argument");
    QTest::newRow("version with a value") << QStringList{QStringLiteral("--vers=2")}
                                          << QByteArray("option '--version' doesn't allow an argument");
}

void TestCli::usage()
{
    // What was wrong, then where to read how it is used; nothing on standard output.
    QFETCH(QStringList, args);
    QFETCH(QByteArray, what);
    const auto result = runCopy(args);
    QCOMPARE(result.exitCode, 2);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, "rq54-copy: " + what + '\n' + kTryHelp);
}

void TestCli::help()
{
    for (const QString &option : {QStringLiteral("--help"), QStringLiteral("-h"), QStringLiteral("--he")}) {
        const auto result = runCopy({option});
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(result.err, QByteArray());
        QVERIFY(result.out.startsWith("Usage: rq54-copy SOURCE DEST\n"));
        QVERIFY(result.out.contains("--version"));
        // Within the 80 columns of a terminal.
        for (const QByteArray &line : result.out.split('\n'))
            QCOMPARE(line.size() < 80 ? QByteArray() : line, QByteArray());
    }
    // Help wins over the rest of the line, as users expect.
    QCOMPARE(runCopy({QStringLiteral("a"), QStringLiteral("--help")}).exitCode, 0);
}

void TestCli::version()
{
    const auto result = runCopy({QStringLiteral("--version")});
    QCOMPARE(result.exitCode, 0);
    // As GNU programs print it: the name and version, then the copyright and the licence.
    QCOMPARE(result.out, QByteArray("rq54-copy (RQ54) 2 Aug 2011\n"
                                    "Copyright (C) 2011-2026 RQ54 developers.\n"
                                    "License MIT (Expat): <https://opensource.org/licenses/MIT>.\n"
                                    "This is free software: you are free to change and redistribute it.\n"
                                    "There is NO WARRANTY, to the extent permitted by law.\n"));
    QCOMPARE(result.err, QByteArray());
}

void TestCli::successPrintsNothing()
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana\r\nAnna"));
    const auto result = runCopy({in, out});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(readFile(out), QByteArray("bXX\r\nAXX\r\n"));
}

void TestCli::failurePrintsTheMessageAndItsReason_data()
{
    QTest::addColumn<QString>("source");
    QTest::addColumn<QString>("dest");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("missing source") << QStringLiteral("@/missing.txt") << QStringLiteral("@/out.txt")
                                    << QByteArray("Unable to open file \"@/missing.txt\": No such file or directory");
    QTest::newRow("folder as source") << QStringLiteral("@") << QStringLiteral("@/out.txt")
                                      << QByteArray("Unable to open file \"@\": Is a directory");
    QTest::newRow("destination folder missing") << QStringLiteral("@/in.txt") << QStringLiteral("@/no/out.txt")
                                                << QByteArray("Unable to create file \"@/no/out.txt\": No such file or directory");
    QTest::newRow("destination is a folder") << QStringLiteral("@/in.txt") << QStringLiteral("@")
                                             << QByteArray("Unable to create file \"@\": Is a directory");
    QTest::newRow("path with quotes and percent") << QStringLiteral("@/\"%1%s\".txt") << QStringLiteral("@/out.txt")
                                                  << QByteArray("Unable to open file \"@/\"%1%s\".txt\": No such file or directory");
    // Both wrong: the source is told of, as the window tells of it.
    QTest::newRow("both missing") << QStringLiteral("@/missing.txt") << QStringLiteral("@/no/out.txt")
                                  << QByteArray("Unable to open file \"@/missing.txt\": No such file or directory");
}

void TestCli::failurePrintsTheMessageAndItsReason()
{
    // The program's name, the window's message, the system's reason; nothing changed.
    QFETCH(QString, source);
    QFETCH(QString, dest);
    QFETCH(QByteArray, message);
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("in.txt")), "banana"));
    source.replace(QLatin1Char('@'), dir.path());
    dest.replace(QLatin1Char('@'), dir.path());
    message.replace('@', QFile::encodeName(dir.path()));
    const auto result = runCopy({source, dest});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(result.err, "rq54-copy: " + message + '\n');
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("in.txt")});
}

void TestCli::standardStreams_data()
{
    QTest::addColumn<bool>("fromStdin");
    QTest::addColumn<bool>("toStdout");
    QTest::newRow("stdin to stdout") << true << true;
    QTest::newRow("stdin to a file") << true << false;
    QTest::newRow("a file to stdout") << false << true;
}

void TestCli::standardStreams()
{
    QFETCH(bool, fromStdin);
    QFETCH(bool, toStdout);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    const QByteArray text("banana\r\nAnna\r\n\xEF\xBB\xBFx\xFF");
    const QByteArray expected("bXX\r\nAXX\r\n\xEF\xBB\xBFx?\r\n");
    QVERIFY(writeFile(in, text));
    const auto result = runCopy({fromStdin ? QStringLiteral("-") : in, toStdout ? QStringLiteral("-") : out}, {},
                                fromStdin ? text : QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(toStdout ? result.out : readFile(out), expected);

    // Standard input that is a regular file (a redirection) is read whole as well.
    const auto redirected = runCopy({QStringLiteral("-"), QStringLiteral("-")}, {}, {}, in);
    QCOMPARE(redirected.exitCode, 0);
    QCOMPARE(redirected.out, expected);
}

void TestCli::standardOutputFull_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("message");
    const QByteArray full("rq54-copy: Stream write error: No space left on device\n");
    QTest::newRow("the copied text") << QStringList{QStringLiteral("-"), QStringLiteral("-")}
                                     << full + "rq54-copy: the text written to standard output is incomplete\n";
    // Help or a version that never reached the reader is no success either.
    QTest::newRow("help") << QStringList{QStringLiteral("--help")} << full;
    QTest::newRow("version") << QStringList{QStringLiteral("--version")} << full;
}

void TestCli::standardOutputFull()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, message);
    const auto result = runCopy(args, {}, "banana", {}, QStringLiteral("/dev/full"));
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, message);
}

void TestCli::destinationThroughTheProcessOwnLinks_data()
{
    QTest::addColumn<QString>("dest");
    // The standard output here is a pipe: these links name no path, yet the system opens them.
    QTest::newRow("/dev/stdout") << QStringLiteral("/dev/stdout");
    QTest::newRow("/dev/fd/1") << QStringLiteral("/dev/fd/1");
    QTest::newRow("/proc/self/fd/1") << QStringLiteral("/proc/self/fd/1");
}

void TestCli::destinationThroughTheProcessOwnLinks()
{
    QFETCH(QString, dest);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    QVERIFY(writeFile(in, "banana\r\nAnna"));
    const auto result = runCopy({in, dest});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.out, QByteArray("bXX\r\nAXX\r\n"));
    QCOMPARE(testsupport::entries(dir.path()), QStringList{QStringLiteral("in.txt")});
}

void TestCli::standardInputFailures_data()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<QByteArray>("message");
    QTest::newRow("standard input not readable") << 0 << QByteArray("Stream read error: Bad file descriptor");
    QTest::newRow("reset part-way") << 1 << QByteArray("Stream read error: Connection reset by peer");
    QTest::newRow("a folder") << 2 << QByteArray("Unable to open file \"-\": Is a directory");
    QTest::newRow("closed") << 3 << QByteArray("Unable to open file \"-\": Bad file descriptor");
}

void TestCli::standardInputFailures()
{
    QFETCH(int, setup);
    QFETCH(QByteArray, message);
    void (*const setups[])() = {stdinWriteOnly, stdinResetPartWay, stdinFolder, stdinClosed};
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(out, "keep me"));
    ChildLimits limits;
    limits.beforeExec = setups[setup];
    const auto result = runCopy({QStringLiteral("-"), out}, limits);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, "rq54-copy: " + message + '\n');
    QCOMPARE(readFile(out), QByteArray("keep me"));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("out.txt")});
}

void TestCli::optionsEndAtDoubleDash()
{
    QTemporaryDir dir;
    QVERIFY(writeFile(dir.filePath(QStringLiteral("-x")), "nan"));
    QByteArray err;
    QCOMPARE(runWithByteArguments({"--", "-x", "--version"}, dir.path(), err), 0);
    QCOMPARE(err, QByteArray());
    QCOMPARE(readFile(dir.filePath(QStringLiteral("--version"))), QByteArray("XX\r\n"));
}

void TestCli::fileNamesAreBytes()
{
    // A name that is not valid UTF-8 opens all the same, and a message shows it as it was given.
    QTemporaryDir dir;
    const QByteArray name("caf\xE9.txt");
    {
        const QByteArray full = QFile::encodeName(dir.path()) + '/' + name;
        const int fd = ::open(full.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "banana", 6), ssize_t(6));
        ::close(fd);
    }
    QByteArray err;
    QCOMPARE(runWithByteArguments({name, "out.txt"}, dir.path(), err), 0);
    QCOMPARE(err, QByteArray());
    QCOMPARE(readFile(dir.filePath(QStringLiteral("out.txt"))), QByteArray("bXX\r\n"));
    QCOMPARE(runWithByteArguments({"no\xFFsuch", "out.txt"}, dir.path(), err), 1);
    QCOMPARE(err, QByteArray("rq54-copy: Unable to open file \"no\xFFsuch\": No such file or directory\n"));
    // A new file is made under a name that text can hold, so such a destination cannot be created;
    // no system call failed, so no reason follows.
    QCOMPARE(runWithByteArguments({name, "out\xE9.txt"}, dir.path(), err), 1);
    QCOMPARE(err, QByteArray("rq54-copy: Unable to create file \"out\xE9.txt\"\n"));
    // QTemporaryDir could not remove a name it cannot hold as text.
    QCOMPARE(::unlink((QFile::encodeName(dir.path()) + '/' + name).constData()), 0);
}

void TestCli::writesAsItReads()
{
    // A filter: what came in is massaged and passed on before the rest has come.
    QProcess p;
    p.start(QStringLiteral(RQ54_COPY_PATH), {QStringLiteral("-"), QStringLiteral("-")});
    QVERIFY(p.waitForStarted());
    p.write("banana\r\nAn");
    QByteArray out;
    while (out.size() < 5 && p.waitForReadyRead(20000))
        out += p.readAllStandardOutput();
    QCOMPARE(out, QByteArray("bXX\r\nAX"));
    p.write("na");
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(20000));
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(out + p.readAllStandardOutput(), QByteArray("bXX\r\nAXX\r\n"));
}

void TestCli::readingStopsAtTheFirstNul()
{
    // The text has ended at the NUL, so the command need not wait for a writer that goes on.
    QProcess p;
    p.start(QStringLiteral(RQ54_COPY_PATH), {QStringLiteral("-"), QStringLiteral("-")});
    QVERIFY(p.waitForStarted());
    p.write(RQ54_BYTES("banana\0and more"));
    const bool finished = p.waitForFinished(20000);
    p.closeWriteChannel();
    QVERIFY(finished || p.waitForFinished(20000));
    QCOMPARE(finished, true);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(), QByteArray("bXX\r\n"));
}

void TestCli::failedWriteDoesNotWaitForTheSource()
{
    // However far the source is read ahead, a write that fails ends the command at once, even
    // while the source is a pipe whose writer says nothing more.
    QProcess p;
    p.setStandardOutputFile(QStringLiteral("/dev/full"));
    p.start(QStringLiteral(RQ54_COPY_PATH), {QStringLiteral("-"), QStringLiteral("-")});
    QVERIFY(p.waitForStarted());
    p.write("banana\r\n");
    const bool finished = p.waitForFinished(20000);
    p.closeWriteChannel();
    QVERIFY(finished || p.waitForFinished(20000));
    QCOMPARE(finished, true);
    QCOMPARE(p.exitCode(), 1);
    QCOMPARE(p.readAllStandardError(), QByteArray("rq54-copy: Stream write error: No space left on device\n"
                                                  "rq54-copy: the text written to standard output is incomplete\n"));
}

void TestCli::fileThatCannotBeRead_data()
{
    QTest::addColumn<bool>("toStandardOutput");
    QTest::newRow("to a file") << false;
    QTest::newRow("to standard output") << true;
}

void TestCli::fileThatCannotBeRead()
{
    // A regular file that opens but whose read fails (this process's memory at address 0 is not
    // mapped), read on a thread of its own: its failure is told as the command's own, the file
    // is left as it was and nothing went to a stream.
    QFETCH(bool, toStandardOutput);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(out, "keep me"));
    const auto result = runCopy({QStringLiteral("/proc/self/mem"), toStandardOutput ? QStringLiteral("-") : out});
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, QByteArray("rq54-copy: Stream read error: Input/output error\n"));
    QCOMPARE(result.out, QByteArray());
    QCOMPARE(readFile(out), QByteArray("keep me"));
}

void TestCli::failurePartWayToStandardOutput()
{
    // What went out before the failure cannot be taken back: the message says the text is
    // incomplete, and the exit code is 1.
    ChildLimits limits;
    limits.beforeExec = stdinResetPartWay;
    const auto result = runCopy({QStringLiteral("-"), QStringLiteral("-")}, limits);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.out, QByteArray("bXX\r\n"));
    QCOMPARE(result.err, QByteArray("rq54-copy: Stream read error: Connection reset by peer\n"
                                    "rq54-copy: the text written to standard output is incomplete\n"));
}

void TestCli::standardOutputIsTheSource_data()
{
    // A shell line run with $0 the command, $1 the file, $2 a second name for it (a hard link)
    // and $3 another file; "what" names the operand a refusal names.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("what");
    QTest::addColumn<QByteArray>("fileAfter");
    QTest::addColumn<QByteArray>("otherAfter");
    const QByteArray text("banana\r\n");
    // Each of these would read what it has just written, for ever.
    QTest::newRow("appended to its own source") << QStringLiteral("exec \"$0\" \"$1\" - >>\"$1\"") << text
                                                << QByteArray("@/f.txt") << text << QByteArray("other");
    QTest::newRow("appended to an empty source") << QStringLiteral("exec \"$0\" \"$1\" - >>\"$1\"") << QByteArray()
                                                 << QByteArray("@/f.txt") << QByteArray() << QByteArray("other");
    QTest::newRow("appended to the source by another name") << QStringLiteral("exec \"$0\" \"$1\" - >>\"$2\"") << text
                                                            << QByteArray("@/f.txt") << text << QByteArray("other");
    QTest::newRow("written over the source from its start") << QStringLiteral("exec \"$0\" \"$1\" - 1<>\"$1\"") << text
                                                            << QByteArray("@/f.txt") << text << QByteArray("other");
    QTest::newRow("standard input appended to itself") << QStringLiteral("exec \"$0\" - - <\"$1\" >>\"$1\"") << text
                                                       << QByteArray("-") << text << QByteArray("other");
    // Not the same file, or emptied by the shell before the command reads it: copied as ever.
    QTest::newRow("appended to another file") << QStringLiteral("exec \"$0\" \"$1\" - >>\"$3\"") << text << QByteArray()
                                              << text << QByteArray("otherbXX\r\n");
    QTest::newRow("source emptied by the redirection") << QStringLiteral("exec \"$0\" \"$1\" - >\"$1\"") << text
                                                       << QByteArray() << QByteArray() << QByteArray("other");
}

void TestCli::standardOutputIsTheSource()
{
    // Refused as a failure before anything is written; under a file-size limit, so that a
    // command that does read its own output stops with another message instead of filling the disk.
    QFETCH(QString, line);
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, what);
    QFETCH(QByteArray, fileAfter);
    QFETCH(QByteArray, otherAfter);
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("f.txt"));
    const QString link = dir.filePath(QStringLiteral("link.txt"));
    const QString other = dir.filePath(QStringLiteral("other.txt"));
    QVERIFY(writeFile(file, text));
    QVERIFY(writeFile(other, "other"));
    QCOMPARE(::link(QFile::encodeName(file).constData(), QFile::encodeName(link).constData()), 0);
    QProcess p;
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("ulimit -f 2048; ") + line,
                                   QStringLiteral(RQ54_COPY_PATH), file, link, other});
    QVERIFY(p.waitForFinished(60000));
    what.replace('@', QFile::encodeName(dir.path()));
    QCOMPARE(p.readAllStandardError(), what.isEmpty() ? QByteArray() : "rq54-copy: " + what + ": input file is output file\n");
    QCOMPARE(p.exitCode(), what.isEmpty() ? 0 : 1);
    QCOMPARE(readFile(file), fileAfter);
    QCOMPARE(readFile(other), otherAfter);
}

void TestCli::standardOutputIsASourcePastPathMax()
{
    // A source deeper than a path the system takes in one call is read all the same, so it is
    // recognised as standard output all the same. The shell appends to it from within its folder.
    QTemporaryDir dir;
    QProcess p;
    p.start(QStringLiteral("bash"),
            {QStringLiteral("-c"),
             QStringLiteral("ulimit -f 2048; n=$(printf '%0250d' 0); cd \"$1\" || exit; for i in $(seq 20); do"
                            " mkdir \"$n\" && cd \"$n\" || exit; done; printf banana >f.txt;"
                            " \"$0\" \"$PWD/f.txt\" - >>f.txt; echo \"$?\"; wc -c <f.txt; cd \"$1\" && rm -rf \"$n\""),
             QStringLiteral(RQ54_COPY_PATH), dir.path()});
    QVERIFY(p.waitForFinished(60000));
    const QByteArray err = p.readAllStandardError();
    QVERIFY2(err.startsWith("rq54-copy: " + QFile::encodeName(dir.path()) + '/') &&
                 err.endsWith("/f.txt: input file is output file\n"),
             err.constData());
    QCOMPARE(p.readAllStandardOutput(), QByteArray("1\n6\n"));
    QCOMPARE(entries(dir.path()), QStringList());
}

void TestCli::sameFileLargerThanAPiece()
{
    // The new text is written while the old one is still being read, then takes its place.
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("both.txt"));
    const QByteArray line("Ma\xC3\xB1" "ana, banana split and a plan\r\n");
    const qsizetype lines = 3 * (rq54::StreamingMassage::kDefaultPieceSize / line.size());
    QVERIFY(writeFile(file, line.repeated(lines)));
    const auto result = runCopy({file, file});
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(file), QByteArray("M\xC3\xB1" "X, bXX split Xd  plX\r\n").repeated(lines));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("both.txt")});
}

void TestCli::readerOfStandardOutputGone_data()
{
    // A bash line run with $0 the command, $1 a source of 30 MB and $2 a free name, that prints
    // the command's exit status; what it prints and what the command says on standard error.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("status");
    QTest::addColumn<QByteArray>("err");
    // As tr and cat: ended by SIGPIPE (128 + 13 in the shell), with nothing said.
    QTest::newRow("reader gone part-way") << QStringLiteral("\"$0\" \"$1\" - | head -c1 >/dev/null; echo \"${PIPESTATUS[0]}\"")
                                          << QByteArray("141\n") << QByteArray();
    QTest::newRow("reader gone before the first write")
        << QStringLiteral("{ sleep 0.3; \"$0\" - -; } <<<banana | true; echo \"${PIPESTATUS[0]}\"") << QByteArray("141\n")
        << QByteArray();
    QTest::newRow("help") << QStringLiteral("{ sleep 0.3; \"$0\" --help; } | true; echo \"${PIPESTATUS[0]}\"")
                          << QByteArray("141\n") << QByteArray();
    QTest::newRow("version") << QStringLiteral("{ sleep 0.3; \"$0\" --version; } | true; echo \"${PIPESTATUS[0]}\"")
                             << QByteArray("141\n") << QByteArray();
    // A FIFO named as the destination is a file the command was told to write: a failure as ever.
    QTest::newRow("a FIFO named as destination")
        << QStringLiteral("mkfifo \"$2\"; head -c1 <\"$2\" >/dev/null & sleep 0.3; \"$0\" \"$1\" \"$2\"; echo $?")
        << QByteArray("1\n") << QByteArray("rq54-copy: Stream write error: Broken pipe\n");
}

void TestCli::readerOfStandardOutputGone()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, status);
    QFETCH(QByteArray, err);
    QTemporaryDir dir;
    const QString source = dir.filePath(QStringLiteral("big.txt"));
    QVERIFY(writeFile(source, QByteArray("banana\r\n").repeated(30 << 20 >> 3)));
    QProcess p;
    p.start(QStringLiteral("bash"), {QStringLiteral("-c"), line, QStringLiteral(RQ54_COPY_PATH), source,
                                     dir.filePath(QStringLiteral("fifo"))});
    QVERIFY(p.waitForFinished(60000));
    QCOMPARE(p.readAllStandardError(), err);
    QCOMPARE(p.readAllStandardOutput(), status);
}

void TestCli::sourcesThatAreNotFiles_data()
{
    // A shell line with $0 the command and $1 a folder to work in; what the command writes to
    // standard output, its exit code and what it says.
    QTest::addColumn<QString>("line");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QByteArray>("err");
    // Named on the command line, they are read as cp and tr read them (the window refuses them).
    QTest::newRow("/dev/null") << QStringLiteral("exec \"$0\" /dev/null -") << QByteArray() << 0 << QByteArray();
    QTest::newRow("a character device that starts with a NUL")
        << QStringLiteral("exec \"$0\" /dev/zero -") << QByteArray() << 0 << QByteArray();
    QTest::newRow("a FIFO, its writer there first")
        << QStringLiteral("mkfifo \"$1/f\" && { printf 'banana\\r\\nAnna' >\"$1/f\" & } && sleep 0.2 && exec \"$0\" \"$1/f\" -")
        << QByteArray("bXX\r\nAXX\r\n") << 0 << QByteArray();
    QTest::newRow("a FIFO, waiting for its writer")
        << QStringLiteral("mkfifo \"$1/f\" && { sleep 0.3; printf 'nan' >\"$1/f\"; } & sleep 0.1; exec \"$0\" \"$1/f\" -")
        << QByteArray("XX\r\n") << 0 << QByteArray();
    QTest::newRow("a FIFO into a file") << QStringLiteral("mkfifo \"$1/f\" && { printf 'a' >\"$1/f\" & } && \"$0\" \"$1/f\" \"$1/out\" && cat \"$1/out\"")
                                        << QByteArray("\r\n") << 0 << QByteArray();
    // A socket cannot be opened by name at all; a folder is still no text.
    QTest::newRow("a socket") << QStringLiteral("exec \"$0\" \"$1/socket\" -") << QByteArray() << 1
                              << QByteArray("rq54-copy: Unable to open file \"@/socket\"\n");
    QTest::newRow("a folder") << QStringLiteral("exec \"$0\" \"$1\" -") << QByteArray() << 1
                              << QByteArray("rq54-copy: Unable to open file \"@\": Is a directory\n");
}

void TestCli::sourcesThatAreNotFiles()
{
    QFETCH(QString, line);
    QFETCH(QByteArray, out);
    QFETCH(int, exitCode);
    QFETCH(QByteArray, err);
    QTemporaryDir dir;
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(dir.filePath(QStringLiteral("socket")));
        QVERIFY(size_t(name.size()) < sizeof addr.sun_path);
        std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    }
    QProcess p;
    p.start(QStringLiteral("sh"), {QStringLiteral("-c"), line, QStringLiteral(RQ54_COPY_PATH), dir.path()});
    QVERIFY(p.waitForFinished(60000));
    err.replace('@', QFile::encodeName(dir.path()));
    QCOMPARE(p.readAllStandardError(), err);
    QCOMPARE(p.readAllStandardOutput(), out);
    QCOMPARE(p.exitCode(), exitCode);
}

void TestCli::anySizeInLittleMemory()
{
    // 300 MB through a pipe under an address-space limit of 64 MiB: holding the text whole would
    // need ten times that. The figures of time and peak memory are the benchmark's.
    if (testsupport::kAddressSanitizer)
        QSKIP("the address sanitizer cannot run under an address-space limit");
    QProcess p;
    p.start(QStringLiteral("bash"),
            {QStringLiteral("-c"),
             QStringLiteral("yes banana | head -c 299999994 | (ulimit -v 65536 && exec \"$0\" - -) | wc -c;"
                            " echo \"${PIPESTATUS[2]}\""),
             QStringLiteral(RQ54_COPY_PATH)});
    QVERIFY(p.waitForFinished(120000));
    QCOMPARE(p.readAllStandardError(), QByteArray());
    // "banana" LF is 7 bytes and massages to 4: one long line, then its CR LF.
    QCOMPARE(p.readAllStandardOutput(), QByteArray::number(299999994 / 7 * 4 + 2) + "\n0\n");
}

QTEST_GUILESS_MAIN(TestCli)
#include "tst_cli.moc"
