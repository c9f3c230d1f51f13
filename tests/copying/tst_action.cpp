// SPDX-License-Identifier: MIT
// The "Do it" action, file in to file out, and every failure with what it leaves
// behind. Failures that need a limit or another user run rq54-copy, or a forked copy of this
// test, as a child process.

#include "copyerror.h"
#include "copying.h"
#include "reference.h"
#include "testsupport.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>

#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

using rq54::CopyError;
using rq54::LineStore;
using testsupport::entries;
using testsupport::kAddressSanitizer;
using testsupport::linesOf;
using testsupport::readFile;
using testsupport::runCopy;
using testsupport::writeFile;

namespace {

// The message of the failure fn raises, or "no failure".
template <typename F> QString failureOf(F &&fn)
{
    // Catches CopyError alone. Anything else that fn throws passes on to the caller, so an
    // unexpected exception is not mistaken for one of the failures the tests compare. Success
    // comes back as plain text too, which lets one QCOMPARE check either outcome.
    try {
        fn();
    } catch (const CopyError &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

// The path stands in the message as the caller gave it, with no link followed and nothing made
// absolute. An empty path therefore gives a pair of empty quotes, as the "empty path" row expects.
QString openMessage(const QString &path)
{
    return QStringLiteral("Unable to open file \"%1\"").arg(path);
}

// As with openMessage, the given path is quoted unresolved: for a link the message names the link,
// not what it leads to. The command rq54-copy adds the system's reason after this text; the
// action's own message ends here.
QString createMessage(const QString &path)
{
    return QStringLiteral("Unable to create file \"%1\"").arg(path);
}

// Two boxes with text of their own, so a test can tell whether a failure changed them.
struct Boxes
{
    // The two start texts differ from each other and from what the tests' files hold, so a box
    // that was emptied, filled or swapped with the other shows in untouched().
    Boxes()
    {
        meSource.Add("meSource");
        meDest.Add("meDest");
    }
    // Runs the whole action and returns its outcome as failureOf gives it. Nothing is reset
    // between calls: a second run on the same object starts from the boxes and the last-line texts
    // that the first one left, which the tests of repeated presses rely on.
    QString run(const QString &source, const QString &dest)
    {
        return failureOf([&] {
            rq54::loadMassageSave(meSource, meDest, rq54::FilePath::fromString(source), rq54::FilePath::fromString(dest),
                                  sTmp, sTmp2);
        });
    }
    // Compares the lines of both boxes with the constructor's texts. It says nothing about sTmp
    // and sTmp2, and it is meaningful just for an action that should have failed before the source
    // was loaded.
    bool untouched() const
    {
        return linesOf(meSource) == QByteArrayList{"meSource"} && linesOf(meDest) == QByteArrayList{"meDest"};
    }
    LineStore meSource;
    LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
};

// A file replaced by a new one gets another inode, while one overwritten in place keeps its own,
// so comparing this number before and after tells the two ways of saving apart. Links are
// followed; -1 means that stat failed.
qint64 inodeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? qint64(st.st_ino) : -1;
}

// The mask 07777 strips the file type and keeps the set-user-ID, set-group-ID and sticky bits
// beside the nine permission bits: a regular file's 0100640 becomes 0640. Links are followed, so a
// link reports its target's mode. A failed stat gives 0, the same as a file with no permissions.
mode_t modeOf(const QString &path)
{
    struct stat st;
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Sets exactly the mode it is given, since chmod is not subject to the umask. Tests also use it
// with 0555 to take away the right to add files, and with 0700 or 0755 to give it back.
bool makeAccessibleToAll(const QString &folder, mode_t mode)
{
    return ::chmod(QFile::encodeName(folder).constData(), mode) == 0;
}

// This has to be a macro: QSKIP returns from the function it stands in, which must be the test
// itself. Exit code 125 is taken to mean that the command was not run as the other user, so the
// test is skipped, not failed. The do-while makes the expansion a single statement that takes a
// semicolon.
#define SKIP_IF_NO_OTHER_USER(result)                                                                                 \
    do {                                                                                                              \
        if ((result).exitCode == 125)                                                                                 \
            QSKIP("cannot run the command as another user here");                                                    \
    } while (false)

} // namespace

// Qt Test runs the private slots as tests and calls a slot ending in _data first, to fill the rows
// for the test of the same name. Each test makes its own temporary folder and boxes, so none
// depends on what another left.
class TestAction : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void fileInFileOut_data();
    void fileInFileOut();
    void largeFile();
    void pressAcrossReadPieces_data();
    void pressAcrossReadPieces();
    void writeFailingDuringThePress();
    void sameFileAsSourceAndDestination();
    void destinationKeepsItsPermissions();
    void destinationKeepsItsOwner();
    void destinationKeepsItsAttributes_data();
    void destinationKeepsItsAttributes();
    void newDestinationGetsTheUsualPermissions();
    void symbolicLinkDestination_data();
    void symbolicLinkDestination();
    void symbolicLinkLoop();
    void destinationThroughLinkedFolder_data();
    void destinationThroughLinkedFolder();
    void sourceThatCannotBeOpened_data();
    void sourceThatCannotBeOpened();
    void sourceThatCannotBeRead();
    void sourceWithoutReadPermission();
    void destinationThatCannotBeCreated_data();
    void destinationThatCannotBeCreated();
    void readOnlyDestination();
    void folderThatTakesNoNewFile();
    void diskFull_data();
    void diskFull();
    void diskFullInPlace();
    void diskFullInPlaceWithoutReservation_data();
    void diskFullInPlaceWithoutReservation();
    void endedWhileSaving_data();
    void endedWhileSaving();
    void hugeSourceInTheCommand();
    void outOfMemoryAndTheProgramGoesOn_data();
    void outOfMemoryAndTheProgramGoesOn();
};

// Each row gives the bytes of the source file, the exact bytes expected in the destination, and
// the lines the source box should show. The last two differ where the massage changes characters,
// where a character is replaced while loading, or where a closing CR LF is added.
void TestAction::fileInFileOut_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<QByteArray>("dest");
    QTest::addColumn<QByteArrayList>("sourceLines");

    // The massage drops every 'a' and turns every 'n' into 'X', in lower case only: "banana" loses
    // three 'a's and becomes "bXX", while "Anna" keeps its capital and becomes "AXX". The last
    // line gains the CR LF it lacked.
    QTest::newRow("banana CR LF Anna") << QByteArray("banana\r\nAnna") << QByteArray("bXX\r\nAXX\r\n")
                                       << QByteArrayList{"banana", "Anna"};
    QTest::newRow("empty file") << QByteArray() << QByteArray() << QByteArrayList{};
    QTest::newRow("one empty line") << QByteArray("\r\n") << QByteArray("\r\n") << QByteArrayList{""};
    QTest::newRow("no final line break") << QByteArray("x") << QByteArray("x\r\n") << QByteArrayList{"x"};
    // The literal is split after \xBF because a hex escape takes in all hex digits that follow it,
    // and the 'b' of "banana" is one. The mark counts as part of the first line and is written
    // back.
    QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF" "banana\r\n") << QByteArray("\xEF\xBB\xBF" "bXX\r\n")
                                     << QByteArrayList{"\xEF\xBB\xBF" "banana"};
    // RQ54_BYTES is needed because a QByteArray made from a plain literal would itself stop at the
    // NUL. Loading ends the text there, which leaves the line "a"; the massage empties it, so the
    // destination is one bare CR LF.
    QTest::newRow("a NUL b") << RQ54_BYTES("a\0b") << QByteArray("\r\n") << QByteArrayList{"a"};
    // The byte E9 would open a three-byte UTF-8 sequence, but a space follows it. It is loaded as
    // '?', and the destination gets that '?' as well, not the byte that was in the file.
    QTest::newRow("single-byte code page") << QByteArray("caf\xE9 ok\r\n") << QByteArray("cf? ok\r\n")
                                           << QByteArrayList{"caf? ok"};
    // Only CR LF ends a line, so this whole text is a single line with three LFs inside it.
    // Dropping the 'a' leaves a leading LF, and the closing CR LF comes after the last LF.
    QTest::newRow("LF-only line ends") << QByteArray("a\nb\nn\n") << QByteArray("\nb\nX\n\r\n") << QByteArrayList{"a\nb\nn\n"};
    QTest::newRow("CR before CR LF written back as it came") << QByteArray("x\r\r\n") << QByteArray("x\r\r\n")
                                                             << QByteArrayList{"x\r"};
    QTest::newRow("final lone CR") << QByteArray("nx\r") << QByteArray("Xx\r\r\n") << QByteArrayList{"nx\r"};
    // With the 'a' gone, a CR and an LF that were apart in one source line stand together. The
    // destination so holds a line break that the source did not have, followed by the closing CR
    // LF.
    QTest::newRow("CR a LF") << QByteArray("\ra\n") << QByteArray("\r\n\r\n") << QByteArrayList{"\ra\n"};
    QTest::newRow("two empty lines") << QByteArray("x\r\n\r\n") << QByteArray("x\r\n\r\n") << QByteArrayList{"x", ""};
}

void TestAction::fileInFileOut()
{
    QFETCH(QByteArray, source);
    QFETCH(QByteArray, dest);
    QFETCH(QByteArrayList, sourceLines);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString in = dir.filePath(QStringLiteral("source.txt"));
    const QString out = dir.filePath(QStringLiteral("dest.txt"));
    QVERIFY(writeFile(in, source));
    // This old text is longer than the expected result of any row, so bytes left over from it
    // would show, also in the row where the destination must end up empty.
    QVERIFY(writeFile(out, "an older and longer destination text\r\n"));

    Boxes boxes;
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    // Compared as hex with a space between bytes, so that a failure report shows control
    // characters and bytes that are not valid UTF-8.
    QCOMPARE(readFile(out).toHex(' '), dest.toHex(' '));
    QCOMPARE(linesOf(boxes.meSource), sourceLines);
    QCOMPARE(boxes.meDest.bytes().toByteArray(), dest);
    QCOMPARE(readFile(in), source);
    // An exact list of the folder's names also catches a temporary file left beside the
    // destination.
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("dest.txt"), QStringLiteral("source.txt")}));

    // And the command gives the same file.
    const QString out2 = dir.filePath(QStringLiteral("dest2.txt"));
    // The command gets a destination that does not exist yet, whereas the direct call above
    // replaced an existing file, so each row goes through both cases.
    const auto result = runCopy({in, out2});
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(readFile(out2), dest);
}

void TestAction::largeFile()
{
    // Long enough for every vector path, with lines of all lengths and multi-byte characters.
    QByteArray source;
    QByteArray expected;
    // The lengths 97 and 89 have no common factor, so a pair of run lengths comes again only after
    // 97 * 89 = 8633 lines. The number at the end makes each line different and passes through the
    // massage unchanged, so a lost, doubled or swapped line shows.
    for (int i = 0; source.size() < (4 << 20); ++i) {
        const QByteArray line = QByteArray("Ma\xC3\xB1" "ana, banana ") + QByteArray(i % 97, 'n') + QByteArray(i % 89, 'a') +
                                QByteArray::number(i);
        source += line + "\r\n";
        // The reference massages one line at a time, without its CR LF. That equals massaging the
        // whole text here, since no line holds a CR or LF that a dropped 'a' could bring together.
        expected += rq54::test::referenceMassage(line) + "\r\n";
    }
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("big.txt"));
    const QString out = dir.filePath(QStringLiteral("big.out"));
    QVERIFY(writeFile(in, source));
    Boxes boxes;
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    QVERIFY(readFile(out) == expected);
    // The counts agree because no line of this text can be broken by the massage. That does not
    // hold for every source; see the rows with a CR, 'a's and an LF in the next test.
    QCOMPARE(boxes.meDest.Count(), boxes.meSource.Count());
}

void TestAction::pressAcrossReadPieces_data()
{
    // The file is read a MiB at a time while the text is cut and massaged behind the reads: what
    // stands across a read's end must come out as it does when the file is read whole.
    constexpr qsizetype kRead = qsizetype(1) << 20;
    QTest::addColumn<QByteArray>("source");
    // Puts middle at a chosen offset in ordinary text. "banana anna\r\n" is 13 bytes; kRead / 13
    // is 80659, and one copy more makes 1048580 bytes, which left() cuts down. With at = kRead - 1
    // the filler is 1048575 bytes long, and middle starts on the first read's last byte.
    auto around = [&](qsizetype at, const QByteArray &middle) {
        QByteArray text = QByteArray("banana anna\r\n").repeated(int(kRead / 13 + 1)).left(at);
        return text + middle + QByteArray("nan\r\n").repeated(1000);
    };
    // The first read ends with C3 and the second begins with B1. Judged alone, each half would be
    // malformed and turn into '?'.
    QTest::newRow("a two-byte character") << around(kRead - 1, "\xC3\xB1" "a\r\n");
    QTest::newRow("a four-byte character") << around(kRead - 2, "\xF0\x9F\x98\x80" "a\r\n");
    // The CR is the last byte of one read and the LF the first of the next, so whether the CR ends
    // a line is known only once the second read is there.
    QTest::newRow("a CR LF") << around(kRead - 1, "\r\n");
    // In the source this CR and LF are three characters apart and end no line. The massage drops
    // the 'a's, and the break it makes has its CR from one read and its LF from the next.
    QTest::newRow("CR, then 'a's, then LF") << around(kRead - 1, "\raaa\n");
    QTest::newRow("a three-byte character, two bytes before the end") << around(kRead - 2, "\xE2\x82\xAC" "a\r\n");
    QTest::newRow("a line of three reads") << "first\r\n" + QByteArray(3 * kRead, 'n') + "\r\nlast";
    // "first\r\n" is 7 bytes, and 2 * kRead - 8 more bring the text to 2 * kRead - 1. The CR so
    // falls on the last byte of the second read and the LF on the first byte of the third.
    QTest::newRow("a line of two reads, its CR LF across the next") << "first\r\n" + QByteArray(2 * kRead - 8, 'n') + "\r\nlast";
    // A line over more than two reads is massaged before its end is read.
    QTest::newRow("a line of four reads, its CR LF across the next") << "first\r\n" + QByteArray(4 * kRead - 8, 'n') + "\r\nlast";
    // Past three MiB of one line, dropping the 'a' joins CR and LF. The source has three lines and
    // the destination four, so the lines of a part massaged early cannot be counted from the
    // source.
    QTest::newRow("a line of four reads whose massage breaks it")
        << "first\r\n" + QByteArray(3 * kRead, 'n') + "\ra\n" + QByteArray(kRead / 2, 'n') + "\r\nlast";
    // C3 needs a continuation byte and gets an 'n'. This comes to light after more than three MiB
    // of the same line have been found well formed, and the result must still be that of a file
    // read whole.
    QTest::newRow("a line of four reads, malformed in its last")
        << "first\r\n" + QByteArray(3 * kRead + 5, 'n') + "\xC3" + QByteArray(kRead / 2, 'n') + "\r\n";
    // The first line is all 'a' and massages to an empty line, the second turns into 'X's of the
    // same length, and the third passes unchanged and has no line break of its own.
    QTest::newRow("lines of four reads, one after the other")
        << QByteArray(4 * kRead + 3, 'a') + "\r\n" + QByteArray(5 * kRead, 'n') + "\r\n" + QByteArray(3 * kRead, 'x');
    // Each repeated unit is 4 bytes, an 'a' and a three-byte character, so the line is 2 MiB long.
    // The massage takes one byte from every unit, which leaves 524288 characters of three bytes.
    QTest::newRow("a long line of multi-byte characters") << "\xC3\xB1\r\n" + QByteArray("a\xE2\x82\xAC").repeated(kRead / 2) + "\r\n";
    // E2 82 lacks its third byte, but this cannot be told at the end of the first read, which has
    // only the E2. A cut-off start of a character must be held over before it is judged.
    QTest::newRow("a sequence cut short across a read's end") << around(kRead - 1, "\xE2\x82" "a\r\n");
    QTest::newRow("a malformed sequence after a read") << around(kRead + 5, "\xFF\r\n");
    // The NUL is built by count, since a literal would give an empty array. The thousand lines
    // that around() adds after it are in the file but must reach neither box nor the destination.
    QTest::newRow("a NUL after a read") << around(kRead + 5, QByteArray(1, '\0'));
}

void TestAction::pressAcrossReadPieces()
{
    QFETCH(QByteArray, source);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, source));
    // The expected source comes from a store that is given all the bytes at once, so the
    // comparison is between reading in pieces and reading whole. The reference then massages the
    // entire text with its line breaks, which takes in the breaks that dropped 'a's create.
    LineStore expectedSource;
    expectedSource.setFileBytes(source);
    const QByteArray expected = rq54::test::referenceMassage(expectedSource.bytes().toByteArray());
    Boxes boxes;
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    QVERIFY(readFile(out) == expected);
    QVERIFY(boxes.meSource.bytes().toByteArray() == expectedSource.bytes().toByteArray());
    QVERIFY(boxes.meDest.bytes().toByteArray() == expected);
    // Counted in the expected result and not in the source, because the massage can make more
    // lines than it was given.
    QCOMPARE(boxes.meDest.Count(), qint64(expected.count("\r\n")));
    QVERIFY(boxes.meDest.isMassageOf(boxes.meSource));
    // A second press over the same file keeps both boxes as they are and writes the file again.
    const quint64 sourceRevision = boxes.meSource.revision(), destRevision = boxes.meDest.revision();
    // With the old destination removed, the text read back below can have come only from the
    // second press.
    QVERIFY(QFile::remove(out));
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    QVERIFY(readFile(out) == expected);
    // Equal revisions show that the boxes were left alone. Comparing their text would not tell, as
    // loading the same file again gives the same text.
    QCOMPARE(boxes.meSource.revision(), sourceRevision);
    QCOMPARE(boxes.meDest.revision(), destRevision);
    // A changed file, pressed again: the destination box's text, written while the file is
    // compared, is not what the destination gets; the boxes and the file take the new text,
    // whether the difference comes first or last.
    for (const QByteArray &changed : {"x" + source, source + "\r\nmore"}) {
        // The leading "x" makes the very first byte differ, so the file departs from the box at
        // once. The text added at the end departs only after everything else has matched, when the
        // old massage may already have been written out.
        QVERIFY(writeFile(in, changed));
        LineStore changedSource;
        // The expected text is worked out anew from the changed bytes, not by adding to the
        // earlier one. In the row with a NUL the addition stands after it, so the text that is
        // loaded stays the same.
        changedSource.setFileBytes(changed);
        const QByteArray massaged = rq54::test::referenceMassage(changedSource.bytes().toByteArray());
        QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
        QVERIFY(readFile(out) == massaged);
        QVERIFY(boxes.meSource.bytes().toByteArray() == changedSource.bytes().toByteArray());
        QVERIFY(boxes.meDest.bytes().toByteArray() == massaged);
        QVERIFY(boxes.meDest.isMassageOf(boxes.meSource));
    }
}

void TestAction::writeFailingDuringThePress()
{
    // The destination refuses the text after its first MiB, while the file is still being read
    // and massaged: the boxes are filled all the same, the destination and its folder are as they
    // were, and the write's failure is told.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    const QByteArray line("banana split and cream\r\n");
    // The line is 24 bytes, so 8 MiB hold 349525 of them. Massaged it is 19 bytes with its CR LF,
    // about 6.6 million in all, far past the 1 MiB that the child may write.
    const int lines = (8 << 20) / int(line.size());
    QVERIFY(writeFile(in, line.repeated(lines)));
    QVERIFY(writeFile(out, "keep me"));
    // Empties the stdio buffers before the fork. Otherwise the child would hold a copy of output
    // still waiting, and it could appear twice.
    std::fflush(nullptr);
    // The limit and the signal setting are made in a child because they last as long as the
    // process does; the tests that follow write files larger than the limit.
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    // Ignoring SIGXFSZ makes a write past the limit fail with an error instead of ending the
    // process. The child leaves by _exit in every case, so it runs no destructors and does not
    // remove the temporary folder that the parent still needs.
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{rlim_t(1) << 20, rlim_t(1) << 20};
        if (::setrlimit(RLIMIT_FSIZE, &limit) != 0)
            ::_exit(10);
        Boxes boxes;
        // Each check in the child has an exit code of its own, so the status the parent compares
        // with 0 tells which of them failed.
        if (boxes.run(in, out) != QLatin1String("Stream write error"))
            ::_exit(11);
        // The line counts and the last massaged line show that loading and massaging went on to
        // the end after the write had failed.
        if (boxes.meSource.Count() != lines || boxes.meDest.Count() != lines || boxes.meDest[lines - 1] != "bXX split Xd crem")
            ::_exit(12);
        // sTmp2 ends as the last massaged line, as it would after a press that saved.
        if (boxes.sTmp2.toByteArray() != "bXX split Xd crem")
            ::_exit(13);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    // Checked before the exit status, which means something only if the child ended by itself and
    // not by a signal.
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0);
    QCOMPARE(readFile(out), QByteArray("keep me"));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt")}));
}

void TestAction::sameFileAsSourceAndDestination()
{
    QTemporaryDir dir;
    const QString file = dir.filePath(QStringLiteral("both.txt"));
    QVERIFY(writeFile(file, "banana\r\nAnna\r\n"));
    Boxes boxes;
    QCOMPARE(boxes.run(file, file), QStringLiteral("no failure"));
    QCOMPARE(readFile(file), QByteArray("bXX\r\nAXX\r\n"));
    // The second press reads what the first one wrote. No 'a' or 'n' is left in it and 'X' is not
    // changed, so the file must come out the same.
    QCOMPARE(boxes.run(file, file), QStringLiteral("no failure"));
    QCOMPARE(readFile(file), QByteArray("bXX\r\nAXX\r\n"));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("both.txt")});
}

void TestAction::destinationKeepsItsPermissions()
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    // The modes include narrower ones than a new file usually gets, a group-writable one that a
    // umask of 022 would cut, and one with the set-group-ID bit. A destination that merely took
    // the defaults would fail on them.
    for (mode_t mode : {mode_t(0640), mode_t(0600), mode_t(0664), mode_t(02755), mode_t(0604)}) {
        QVERIFY(writeFile(out, "old"));
        // Set by chmod after the file is written, because the mode given at creation is cut by the
        // umask.
        QCOMPARE(::chmod(QFile::encodeName(out).constData(), mode), 0);
        Boxes boxes;
        QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
        QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
        QCOMPARE(modeOf(out), mode);
    }
}

void TestAction::destinationKeepsItsOwner()
{
    if (!testsupport::isRoot())
        QSKIP("only root can make a file of another owner");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(writeFile(out, "old"));
    // Root runs this test, so a replacement file would belong to root unless the old owner and
    // group were carried over to it.
    QCOMPARE(::chown(QFile::encodeName(out).constData(), 65534, 65534), 0);
    Boxes boxes;
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    struct stat st;
    QCOMPARE(::stat(QFile::encodeName(out).constData(), &st), 0);
    QCOMPARE(st.st_uid, uid_t(65534));
    QCOMPARE(st.st_gid, gid_t(65534));
}

// An access list granting nobody (65534) write access, in the form the system stores it: a header
// and entries of tag, permissions and id, sorted by tag.
QByteArray accessListForNobody()
{
    QByteArray acl;
    auto put32 = [&acl](quint32 v) { acl.append(reinterpret_cast<const char *>(&v), 4); };
    auto entry = [&](quint16 tag, quint16 perm, quint32 id) {
        acl.append(reinterpret_cast<const char *>(&tag), 2);
        acl.append(reinterpret_cast<const char *>(&perm), 2);
        put32(id);
    };
    // The id field of entries that name no particular user or group. Of the five entries below,
    // only the one for user 65534 carries a real id.
    constexpr quint32 kNoId = 0xFFFFFFFF;
    put32(2);                    // version
    entry(0x01, 6, kNoId);       // owner: rw
    entry(0x02, 6, 65534);       // user nobody: rw
    entry(0x04, 4, kNoId);       // owning group: r
    // The mask bounds what the named user gets, so it must allow writing too. Where a list has a
    // mask, the group digit of the file's mode shows the mask and not the owning group's entry,
    // which is why the test can still expect 0664 although that group may only read.
    entry(0x10, 6, kNoId);       // mask: rw
    entry(0x20, 4, kNoId);       // others: r
    return acl;
}

void TestAction::destinationKeepsItsAttributes_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("value");
    QTest::newRow("attribute of the user's own") << QByteArray("user.rq54.tag") << QByteArray("kept");
    QTest::newRow("access control list") << QByteArray("system.posix_acl_access") << accessListForNobody();
}

void TestAction::destinationKeepsItsAttributes()
{
    // The replacement is a new file: what the old one carried beside its mode must move over, or
    // another user loses the access the list gave.
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, value);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(writeFile(out, "old"));
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0664), 0);
    const QByteArray native = QFile::encodeName(out);
    // Whether such an attribute can be set depends on the file system under the temporary folder,
    // so a refusal here skips the row.
    if (::setxattr(native.constData(), name.constData(), value.constData(), size_t(value.size()), 0) != 0)
        QSKIP("this file system takes no such attribute");
    Boxes boxes;
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
    QByteArray got(256, '\0');
    const ssize_t len = ::getxattr(native.constData(), name.constData(), got.data(), size_t(got.size()));
    // Must come before truncate(): getxattr answers -1 for a missing attribute, and otherwise the
    // number of bytes it put into the 256-byte buffer. The access list takes 4 + 5 * 8 = 44 of
    // them.
    QVERIFY2(len >= 0, "the attribute is gone");
    got.truncate(len);
    QCOMPARE(got.toHex(), value.toHex());
    QCOMPARE(modeOf(out), mode_t(0664));
}

void TestAction::newDestinationGetsTheUsualPermissions()
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("new.txt"));
    QVERIFY(writeFile(in, "banana"));
    // The umask can be read only by setting another, so it is changed for a moment and put back by
    // the next line.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    Boxes boxes;
    QCOMPARE(boxes.run(in, out), QStringLiteral("no failure"));
    // What a plainly created file would get: with a umask of 022, 0666 becomes 0644. A temporary
    // file's narrower mode must not remain on the destination.
    QCOMPARE(modeOf(out), mode_t(0666 & ~mask));
}

void TestAction::symbolicLinkDestination_data()
{
    QTest::addColumn<QString>("link");   // the path given as destination
    QTest::addColumn<QString>("target"); // the file that must receive the text
    QTest::addColumn<bool>("targetExists");

    QTest::newRow("link to a file") << QStringLiteral("link") << QStringLiteral("target.txt") << true;
    // The link names a file that does not exist. The action must create that file and leave the
    // link standing, not put a regular file in the link's place.
    QTest::newRow("dangling link") << QStringLiteral("link") << QStringLiteral("target.txt") << false;
    QTest::newRow("link to a link") << QStringLiteral("link2") << QStringLiteral("target.txt") << true;
    // The link's text is "../target.txt", which counts from the folder the link is in, "sub", and
    // not from the current folder.
    QTest::newRow("relative link in another folder") << QStringLiteral("sub/uplink") << QStringLiteral("target.txt") << true;
}

void TestAction::symbolicLinkDestination()
{
    QFETCH(QString, link);
    QFETCH(QString, target);
    QFETCH(bool, targetExists);

    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    QVERIFY(writeFile(in, "banana"));
    if (targetExists) {
        QVERIFY(writeFile(dir.filePath(target), "old target"));
        QCOMPARE(::chmod(QFile::encodeName(dir.filePath(target)).constData(), 0640), 0);
    }
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("sub")));
    // All three links are made in every row, although a row uses one of them, so the list of names
    // expected at the end is the same for all rows.
    QCOMPARE(::symlink("target.txt", QFile::encodeName(dir.filePath(QStringLiteral("link"))).constData()), 0);
    QCOMPARE(::symlink("link", QFile::encodeName(dir.filePath(QStringLiteral("link2"))).constData()), 0);
    QCOMPARE(::symlink("../target.txt", QFile::encodeName(dir.filePath(QStringLiteral("sub/uplink"))).constData()), 0);

    Boxes boxes;
    QCOMPARE(boxes.run(in, dir.filePath(link)), QStringLiteral("no failure"));
    QCOMPARE(readFile(dir.filePath(target)), QByteArray("bXX\r\n"));
    // Saving by renaming a new file onto the given path would replace the link itself. The link
    // must survive, and reading through it must give the new text.
    QVERIFY(QFileInfo(dir.filePath(link)).isSymLink());
    QCOMPARE(readFile(dir.filePath(link)), QByteArray("bXX\r\n"));
    if (targetExists)
        QCOMPARE(modeOf(dir.filePath(target)), mode_t(0640));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("link"), QStringLiteral("link2"),
                                               QStringLiteral("sub"), QStringLiteral("target.txt")}));
}

void TestAction::symbolicLinkLoop()
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    QVERIFY(writeFile(in, "banana"));
    const QString a = dir.filePath(QStringLiteral("a"));
    QCOMPARE(::symlink("b", QFile::encodeName(a).constData()), 0);
    QCOMPARE(::symlink("a", QFile::encodeName(dir.filePath(QStringLiteral("b"))).constData()), 0);
    Boxes boxes;
    // The two links lead to each other, so no file is ever reached. The error must come back
    // instead of an endless walk, and it names the path that was given.
    QCOMPARE(boxes.run(in, a), createMessage(a));
    QVERIFY(QFileInfo(a).isSymLink());
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("in.txt")}));
}

void TestAction::destinationThroughLinkedFolder_data()
{
    QTest::addColumn<bool>("writeFails");
    QTest::newRow("written") << false;
    QTest::newRow("write fails part-way") << true;
}

void TestAction::destinationThroughLinkedFolder()
{
    // In "locked/link/..", ".." is the folder the link leads into, as the system follows it; taken
    // as text it would be "locked", which takes no new file. The new file must be made where the
    // destination really is, and a failed write must leave the destination there, not remove it.
    QFETCH(bool, writeFails);
    QTemporaryDir dir;
    // A temporary folder is open to its owner alone, so without this the other user could not even
    // reach the files inside.
    QVERIFY(makeAccessibleToAll(dir.path(), 0755));
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString locked = dir.filePath(QStringLiteral("locked"));
    const QString open = dir.filePath(QStringLiteral("open"));
    const QString out = open + QStringLiteral("/out.txt");
    QVERIFY(QDir().mkpath(open + QStringLiteral("/inner")) && QDir().mkpath(locked));
    // The massaged text is 200000 lines of 11 bytes, 2.2 million bytes, so the 1 MiB limit of the
    // second row stops the write part-way.
    QVERIFY(writeFile(in, QByteArray("banana split\r\n").repeated(200000)));
    QVERIFY(writeFile(out, "keep me"));
    QCOMPARE(::symlink(QFile::encodeName(open + QStringLiteral("/inner")).constData(),
                       QFile::encodeName(locked + QStringLiteral("/link")).constData()),
             0);
    QCOMPARE(::chmod(QFile::encodeName(in).constData(), 0644), 0);
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0666), 0);
    QVERIFY(makeAccessibleToAll(open, 0777) && makeAccessibleToAll(locked, 0555));
    const QString dest = locked + QStringLiteral("/link/../out.txt");

    const auto result =
        runCopy({in, dest}, writeFails ? testsupport::fileSizeLimit(rlim_t(1) << 20, true) : testsupport::otherUser());
    // Write permission comes back before any check that can leave the function, so the temporary
    // folder can still be removed when the test fails or is skipped.
    QVERIFY(makeAccessibleToAll(locked, 0755));
    SKIP_IF_NO_OTHER_USER(result);
    if (writeFails) {
        QCOMPARE(result.err, QByteArray("rq54-copy: Stream write error: File too large\n"));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(readFile(out), QByteArray("keep me"));
    } else {
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(readFile(out), QByteArray("bXX split\r\n").repeated(200000));
    }
    QCOMPARE(entries(open), (QStringList{QStringLiteral("inner"), QStringLiteral("out.txt")}));
    QCOMPARE(entries(locked), QStringList{QStringLiteral("link")});
}

void TestAction::sourceThatCannotBeOpened_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("missing") << QStringLiteral("missing");
    QTest::newRow("empty path") << QStringLiteral("empty");
    QTest::newRow("folder") << QStringLiteral("folder");
    // Opening a FIFO to read normally waits until someone opens it to write, so an ordinary open
    // would hang here.
    QTest::newRow("FIFO without a writer") << QStringLiteral("fifo");
    QTest::newRow("character device that never ends") << QStringLiteral("zero");
    // Read as a file, this device would look empty: without a refusal the press would clear both
    // boxes and the destination instead of reporting a failure.
    QTest::newRow("character device") << QStringLiteral("null");
    QTest::newRow("socket") << QStringLiteral("socket");
    // The link itself is no folder; what counts is what it leads to.
    QTest::newRow("link to a folder") << QStringLiteral("linkToFolder");
}

void TestAction::sourceThatCannotBeOpened()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(out, "keep me"));
    // The "missing" row has no branch below: it keeps this path, at which nothing is created.
    QString source = dir.filePath(QStringLiteral("source"));
    if (kind == QLatin1String("empty")) {
        source.clear();
    } else if (kind == QLatin1String("folder")) {
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("source")));
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(QFile::encodeName(source).constData(), 0600), 0);
    } else if (kind == QLatin1String("zero")) {
        source = QStringLiteral("/dev/zero");
    } else if (kind == QLatin1String("null")) {
        source = QStringLiteral("/dev/null");
    } else if (kind == QLatin1String("socket")) {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        QVERIFY(fd >= 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray name = QFile::encodeName(source);
        // The socket address has a short fixed field for the path. The strict comparison leaves
        // room for the final NUL, which is already there because addr starts zeroed.
        QVERIFY(size_t(name.size()) < sizeof addr.sun_path);
        std::memcpy(addr.sun_path, name.constData(), size_t(name.size()));
        // Binding is what creates the socket's file. The file stays after the descriptor is
        // closed, so the action finds a socket with nobody behind it.
        QCOMPARE(::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
        ::close(fd);
    } else if (kind == QLatin1String("linkToFolder")) {
        QCOMPARE(::symlink("/", QFile::encodeName(source).constData()), 0);
    }
    // A failure here must come at once; should it ever wait for a writer, the alarm ends the test.
    ::alarm(20);
    Boxes boxes;
    // The message is kept and compared later, so the alarm is switched off before a failed
    // comparison can leave the function with it still running.
    const QString message = boxes.run(source, out);
    ::alarm(0);
    QCOMPARE(message, openMessage(source));
    QVERIFY(boxes.untouched());
    QCOMPARE(readFile(out), QByteArray("keep me"));
}

void TestAction::sourceThatCannotBeRead()
{
    // The file opens but reading it fails (this process's memory at address 0 is not mapped).
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(out, "keep me"));
    Boxes boxes;
    // Opening succeeds and the first read fails, so the message is the read error, without a path.
    // The boxes must still hold their old text.
    QCOMPARE(boxes.run(QStringLiteral("/proc/self/mem"), out), QStringLiteral("Stream read error"));
    QVERIFY(boxes.untouched());
    QCOMPARE(readFile(out), QByteArray("keep me"));
}

void TestAction::sourceWithoutReadPermission()
{
    QTemporaryDir dir;
    // The other user may add files to this folder and write the destination, so the source's mode
    // of 0 is the one thing that can stop the command. Root would not be stopped by it, hence the
    // other user.
    QVERIFY(makeAccessibleToAll(dir.path(), 0777));
    const QString in = dir.filePath(QStringLiteral("secret.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(writeFile(out, "keep me"));
    QCOMPARE(::chmod(QFile::encodeName(in).constData(), 0), 0);
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0666), 0);
    const auto result = runCopy({in, out}, testsupport::otherUser());
    SKIP_IF_NO_OTHER_USER(result);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, "rq54-copy: " + openMessage(in).toUtf8() + ": Permission denied\n");
    QCOMPARE(readFile(out), QByteArray("keep me"));
}

void TestAction::destinationThatCannotBeCreated_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("folder missing") << QStringLiteral("missingFolder");
    QTest::newRow("a folder of that name") << QStringLiteral("folder");
    QTest::newRow("empty path") << QStringLiteral("empty");
    QTest::newRow("path ends in a slash") << QStringLiteral("slash");
    QTest::newRow("inside a file") << QStringLiteral("insideFile");
    // Opening a FIFO to write waits for a reader just as reading waits for a writer; the alarm
    // below ends the test should that happen.
    QTest::newRow("FIFO without a reader") << QStringLiteral("fifo");
}

void TestAction::destinationThatCannotBeCreated()
{
    QFETCH(QString, kind);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    QVERIFY(writeFile(in, "banana\r\nAnna"));
    // The "empty path" row has no branch below and runs with this string as it is.
    QString out;
    if (kind == QLatin1String("missingFolder")) {
        out = dir.filePath(QStringLiteral("no/such/folder/out.txt"));
    } else if (kind == QLatin1String("folder")) {
        out = dir.filePath(QStringLiteral("out"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("out")));
    } else if (kind == QLatin1String("slash")) {
        out = dir.filePath(QStringLiteral("out/"));
    } else if (kind == QLatin1String("insideFile")) {
        out = in + QStringLiteral("/out.txt");
    } else if (kind == QLatin1String("fifo")) {
        out = dir.filePath(QStringLiteral("fifo"));
        QCOMPARE(::mkfifo(QFile::encodeName(out).constData(), 0600), 0);
    }
    // Taken after the row's folder or FIFO has been made, so the comparison at the end covers what
    // the action itself added or removed.
    const QStringList before = entries(dir.path());
    ::alarm(20);
    Boxes boxes;
    const QString message = boxes.run(in, out);
    ::alarm(0);
    QCOMPARE(message, createMessage(out));
    // The boxes show the loaded and the massaged text; no file was made or changed.
    QCOMPARE(linesOf(boxes.meSource), (QByteArrayList{"banana", "Anna"}));
    // A destination that fails is reported after loading and massaging, so the boxes are filled
    // here, unlike after a source that cannot be opened. sTmp and sTmp2 hold the last line before
    // and after the massage.
    QCOMPARE(linesOf(boxes.meDest), (QByteArrayList{"bXX", "AXX"}));
    QCOMPARE(boxes.sTmp.toByteArray(), QByteArray("Anna"));
    QCOMPARE(boxes.sTmp2.toByteArray(), QByteArray("AXX"));
    QCOMPARE(entries(dir.path()), before);
}

void TestAction::readOnlyDestination()
{
    QTemporaryDir dir;
    // The folder lets anyone add and rename files, so a new file could be put in the read-only
    // one's place. The command must respect the file's own mode and refuse all the same.
    QVERIFY(makeAccessibleToAll(dir.path(), 0777));
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("readonly.txt"));
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(writeFile(out, "keep me"));
    QCOMPARE(::chmod(QFile::encodeName(in).constData(), 0644), 0);
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0444), 0);
    const auto result = runCopy({in, out}, testsupport::otherUser());
    SKIP_IF_NO_OTHER_USER(result);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, "rq54-copy: " + createMessage(out).toUtf8() + ": Permission denied\n");
    QCOMPARE(readFile(out), QByteArray("keep me"));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("readonly.txt")}));
}

void TestAction::folderThatTakesNoNewFile()
{
    // A folder we may not add to: a new file cannot be made there, while an existing writable
    // file is overwritten in place (no new file, the same inode).
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString existing = dir.filePath(QStringLiteral("writable.txt"));
    const QString missing = dir.filePath(QStringLiteral("new.txt"));
    QVERIFY(writeFile(in, "banana\r\nAnna"));
    // The new text is 10 bytes, shorter than this one, so an overwrite in place that did not cut
    // the file afterwards would leave a tail.
    QVERIFY(writeFile(existing, "a much longer old text, to be cut off where the new one ends\r\n"));
    QCOMPARE(::chmod(QFile::encodeName(in).constData(), 0644), 0);
    QCOMPARE(::chmod(QFile::encodeName(existing).constData(), 0666), 0);
    const qint64 inode = inodeOf(existing);
    // Mode 0555 lets the other user enter and list the folder but not create or rename files in
    // it, which rules out saving by way of a new file.
    QVERIFY(makeAccessibleToAll(dir.path(), 0555));

    auto result = runCopy({in, missing}, testsupport::otherUser());
    SKIP_IF_NO_OTHER_USER(result);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, "rq54-copy: " + createMessage(missing).toUtf8() + ": Permission denied\n");

    result = runCopy({in, existing}, testsupport::otherUser());
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(existing), QByteArray("bXX\r\nAXX\r\n"));
    // The same inode proves that the file was overwritten and not replaced.
    QCOMPARE(inodeOf(existing), inode);
    QCOMPARE(modeOf(existing), mode_t(0666));
    QVERIFY(makeAccessibleToAll(dir.path(), 0700));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("writable.txt")}));
}

void TestAction::diskFull_data()
{
    QTest::addColumn<bool>("destExists");
    QTest::newRow("over an existing file") << true;
    QTest::newRow("new file") << false;
}

void TestAction::diskFull()
{
    // A file-size limit makes the write fail part-way, as a full disk would.
    QFETCH(bool, destExists);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    // The massaged text comes to 2.2 million bytes, about twice the limit of 1048576, so the
    // failure comes after part of it has been written.
    QVERIFY(writeFile(in, QByteArray("banana split\r\n").repeated(200000)));
    if (destExists)
        QVERIFY(writeFile(out, "keep me"));
    const QStringList before = entries(dir.path());
    const auto result = runCopy({in, out}, testsupport::fileSizeLimit(rlim_t(1) << 20));
    // By default the signal sent at the file-size limit ends a process. The command has to outlive
    // it, report the error and exit with 1.
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, QByteArray("rq54-copy: Stream write error: File too large\n"));
    QCOMPARE(entries(dir.path()), before); // no temporary file left
    if (destExists)
        QCOMPARE(readFile(out), QByteArray("keep me"));
}

void TestAction::diskFullInPlace()
{
    // Where the existing file is overwritten in place, room is reserved first, so the limit
    // fails the save before the old text is touched.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, QByteArray("banana split\r\n").repeated(200000)));
    QVERIFY(writeFile(out, "keep me"));
    QCOMPARE(::chmod(QFile::encodeName(in).constData(), 0644), 0);
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0666), 0);
    // Without the right to add a file here, the command has to write into the existing one, which
    // is the case this test is about.
    QVERIFY(makeAccessibleToAll(dir.path(), 0555));
    const auto result = runCopy({in, out}, testsupport::fileSizeLimit(rlim_t(1) << 20, true));
    QVERIFY(makeAccessibleToAll(dir.path(), 0700));
    SKIP_IF_NO_OTHER_USER(result);
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(result.err, QByteArray("rq54-copy: Stream write error: File too large\n"));
    QCOMPARE(readFile(out), QByteArray("keep me"));
    // The length of "keep me". Room that was asked for must not show as a longer file.
    QCOMPARE(QFileInfo(out).size(), qint64(7));
}

void TestAction::diskFullInPlaceWithoutReservation_data()
{
    QTest::addColumn<QByteArray>("old");
    QTest::addColumn<bool>("fits");
    // The disk has no room past the old text's end.
    QTest::newRow("longer text") << QByteArray("keep me") << false;
    // The new text is 16 bytes and fits inside this old one, so no room beyond it is needed and
    // the save succeeds on a full disk.
    QTest::newRow("shorter text") << QByteArray("a much longer old text, to be cut off where the new one ends") << true;
}

void TestAction::diskFullInPlaceWithoutReservation()
{
    // Where the file system cannot reserve room, a full disk must still find the old text whole:
    // the part past its end is written first, and only then is the old text overwritten.
    QFETCH(QByteArray, old);
    QFETCH(bool, fits);
    if (kAddressSanitizer)
        QSKIP("the address sanitizer's runtime must be the first library loaded");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana split\r\nAnna\r\n"));
    QVERIFY(writeFile(out, old));
    QCOMPARE(::chmod(QFile::encodeName(in).constData(), 0644), 0);
    QCOMPARE(::chmod(QFile::encodeName(out).constData(), 0666), 0);
    QVERIFY(makeAccessibleToAll(dir.path(), 0555));
    testsupport::ChildLimits limits = testsupport::otherUser();
    limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
    // The room equals the old text's size. For "keep me" that is 7 bytes while the new text needs
    // 16: the 9 bytes past the end are tried first and fail, so the old 7 have not been
    // overwritten.
    limits.environment = {QStringLiteral("RQ54_TEST_ROOM=%1").arg(old.size())};
    const auto result = runCopy({in, out}, limits);
    QVERIFY(makeAccessibleToAll(dir.path(), 0700));
    SKIP_IF_NO_OTHER_USER(result);
    if (fits) {
        QCOMPARE(result.err, QByteArray());
        QCOMPARE(result.exitCode, 0);
        QCOMPARE(readFile(out), QByteArray("bXX split\r\nAXX\r\n"));
    } else {
        QCOMPARE(result.err, QByteArray("rq54-copy: Stream write error: No space left on device\n"));
        QCOMPARE(result.exitCode, 1);
        QCOMPARE(readFile(out), old);
    }
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt")}));
}

void TestAction::endedWhileSaving_data()
{
    QTest::addColumn<bool>("destExists");
    QTest::newRow("over an existing file") << true;
    QTest::newRow("new file") << false;
}

void TestAction::endedWhileSaving()
{
    // Asked to end while its new file stands beside the destination under a name of its own (a
    // file system without unnamed files), the command ends only once that file has taken the
    // destination's place: nothing is left over and the destination is whole.
    QFETCH(bool, destExists);
    if (kAddressSanitizer)
        QSKIP("the address sanitizer's runtime must be the first library loaded");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    if (destExists)
        QVERIFY(writeFile(out, "keep me"));
    testsupport::ChildLimits limits;
    limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
    limits.environment = {QStringLiteral("RQ54_TEST_NAMED_TEMPORARY=1"), QStringLiteral("RQ54_TEST_TERM_IN_SYNC=1")};
    const auto result = runCopy({in, out}, limits);
    QVERIFY(result.crashed); // ended by the signal, once it was let through
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt")}));
    // The signal and the finished text are expected together: the save runs to its end first, and
    // then the command ends by the signal and not by an exit code.
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
}

void TestAction::hugeSourceInTheCommand()
{
    if (kAddressSanitizer)
        QSKIP("the address sanitizer cannot run under an address-space limit");
    // A sparse file far larger than the limit lets the program have: the command reads it in
    // pieces, and only up to the NUL that ends its text.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("huge.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    {
        // The inner block closes the file, and so writes out its buffer, before the command opens
        // it.
        QFile f(in);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QVERIFY(f.write("banana\r\n") == 8);
        // Growing the file adds a hole that reads as NULs. The first of them is at offset 8, right
        // after "banana\r\n", so that one line is the whole text.
        QVERIFY(f.resize(qint64(2) << 30));
    }
    QVERIFY(writeFile(out, "keep me"));
    // 512 MiB is a quarter of the file's 2 GiB, so neither mapping the file nor reading it whole
    // could succeed.
    const auto result = runCopy({in, out}, testsupport::addressSpaceLimit(rlim_t(512) << 20));
    QVERIFY(!result.crashed);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("huge.txt"), QStringLiteral("out.txt")}));
}

void TestAction::outOfMemoryAndTheProgramGoesOn_data()
{
    QTest::addColumn<int>("headroomMiB"); // address space granted beyond what the process has
    QTest::addColumn<bool>("sourceLoaded");
    // 16 MiB cannot hold the text of nearly 64 MiB, so memory runs out during loading and the
    // source box must keep its old line.
    QTest::newRow("while reading") << 16 << false;
    // The 94 MiB take in the text with its line table, about 64 + 21 MiB. The massaged text, 19
    // bytes for every 24, would need some 50 MiB more and does not fit, so the failure comes after
    // the source is loaded.
    QTest::newRow("while massaging") << 64 + 24 + 6 << true;
}

void TestAction::outOfMemoryAndTheProgramGoesOn()
{
    if (kAddressSanitizer)
        QSKIP("the address sanitizer cannot run under an address-space limit");
    QFETCH(int, headroomMiB);
    QFETCH(bool, sourceLoaded);

    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    const QString small = dir.filePath(QStringLiteral("small.txt"));
    // 64 MiB in lines of 24 bytes: the line table takes a third of the text's size again.
    QVERIFY(writeFile(in, QByteArray("banana split and cream\r\n").repeated((64 << 20) / 24)));
    QVERIFY(writeFile(out, "keep me"));
    QVERIFY(writeFile(small, "Anna"));

    std::fflush(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        // In a copy of this test: limit the address space to what it has plus the headroom, run
        // the action into the limit, then show that the program goes on and works.
        if (const int failed = testsupport::limitAddressSpace(rlim_t(headroomMiB) << 20))
            ::_exit(failed);
        Boxes boxes;
        if (boxes.run(in, out) != QLatin1String("Out of memory"))
            ::_exit(12);
        // The line count tells how far the action came. Loaded in full, the source has 2796202
        // lines; otherwise the box still has the one line from the constructor.
        const bool loaded = boxes.meSource.Count() == (64 << 20) / 24;
        if (loaded != sourceLoaded)
            ::_exit(loaded ? 13 : 14);
        // A failure while reading must leave both boxes as they were. After a failure while
        // massaging the source box rightly holds the new text, so this check does not apply.
        if (!loaded && !boxes.untouched())
            ::_exit(15);
        if (readFile(out) != "keep me")
            ::_exit(18);
        // The same boxes are used again under the same limit, so this succeeds only if the failed
        // action left them in a state that can be filled anew.
        if (boxes.run(small, out) != QLatin1String("no failure"))
            ::_exit(16);
        if (linesOf(boxes.meDest) != QByteArrayList{"AXX"})
            ::_exit(17);
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    // A status other than 0 is the code of the check that failed in the child: 13 and 14, for
    // example, mean that the source was loaded when it should not have been, or the reverse.
    QCOMPARE(WEXITSTATUS(status), 0);
    // The second action, after the failure, wrote the small file's copy.
    QCOMPARE(readFile(out), QByteArray("AXX\r\n"));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt"), QStringLiteral("small.txt")}));
}

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestAction)
#include "tst_action.moc"
