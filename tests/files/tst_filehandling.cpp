// SPDX-License-Identifier: MIT
// Reading sources and writing destinations as the system's own rules have it: links and files that
// another user planted in a shared folder, names and paths as long as the kernel takes, the in-place
// overwrite (signals, other writers, full disks, other names of the file), and the pieces-and-commit
// writer and reader that a stream builds on. Runs that need another user or a kernel setting run
// as root and skip elsewhere.

#include "allocfail.h"
#include "copyerror.h"
#include "copying.h"
#include "destinationwriter.h"
#include "sourcefile.h"
#include "storefiles.h"
#include "testsupport.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

using rq54::CopyError;
using rq54::FilePath;
using rq54::LineStore;
using testsupport::entries;
using testsupport::kAddressSanitizer;
using testsupport::readFile;
using testsupport::runCopy;
using testsupport::writeFile;

namespace {

constexpr uid_t kNobody = 65534;
constexpr gid_t kNogroup = 65534;

QByteArray native(const QString &path)
{
    return QFile::encodeName(path);
}

QString createMessage(const QString &path)
{
    return QStringLiteral("Unable to create file \"%1\"").arg(path);
}

// The message of the failure fn raises, or "no failure".
template <typename F> QString failureOf(F &&fn)
{
    try {
        fn();
    } catch (const CopyError &e) {
        return e.message();
    }
    return QStringLiteral("no failure");
}

// The errno a CopyError carries, -1 when fn raised none.
template <typename F> int systemErrorOf(F &&fn)
{
    try {
        fn();
    } catch (const CopyError &e) {
        return e.systemError();
    }
    return -1;
}

QString runAction(const QString &source, const QString &dest)
{
    LineStore meSource;
    LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    return failureOf([&] {
        rq54::loadMassageSave(meSource, meDest, FilePath::fromString(source), FilePath::fromString(dest), sTmp, sTmp2);
    });
}

struct stat statOf(const QString &path)
{
    struct stat st{};
    if (::lstat(native(path).constData(), &st) != 0)
        st.st_ino = 0;
    return st;
}

bool chmodTo(const QString &path, mode_t mode)
{
    return ::chmod(native(path).constData(), mode) == 0;
}

// A kernel setting under /proc/sys, changed for one test and put back afterwards.
class KernelSetting
{
public:
    KernelSetting(const char *path, const QByteArray &value) : m_path(QString::fromLatin1(path))
    {
        QFile f(m_path);
        if (!f.open(QIODevice::ReadOnly))
            return;
        m_old = f.readAll().trimmed();
        m_set = put(value);
    }
    ~KernelSetting()
    {
        if (m_set)
            put(m_old);
    }
    KernelSetting(const KernelSetting &) = delete;
    KernelSetting &operator=(const KernelSetting &) = delete;
    bool isSet() const { return m_set; }

private:
    bool put(const QByteArray &value)
    {
        QFile f(m_path);
        return f.open(QIODevice::WriteOnly) && f.write(value + '\n') == value.size() + 1 && f.flush();
    }
    QString m_path;
    QByteArray m_old;
    bool m_set = false;
};

// Removes name under dir and everything below it, however deep (paths past PATH_MAX too).
void removeTreeAt(int dir, const char *name)
{
    const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        ::unlinkat(dir, name, 0);
        return;
    }
    DIR *d = ::fdopendir(fd);
    if (!d) {
        ::close(fd);
        return;
    }
    while (dirent *e = ::readdir(d)) {
        if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
            removeTreeAt(::dirfd(d), e->d_name);
    }
    ::closedir(d);
    ::unlinkat(dir, name, AT_REMOVEDIR);
}

// Folders nested below base, each of one long name, until their path is at least length bytes.
// Kept as a descriptor of the deepest, since the path itself may be too long to use.
class DeepFolder
{
public:
    DeepFolder(const QString &base, qsizetype length, qsizetype componentLength = 200)
        : m_base(base), m_path(native(base))
    {
        const QByteArray component(componentLength, 'd');
        int fd = ::open(m_path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        while (fd >= 0 && m_path.size() < length) {
            if (::mkdirat(fd, component.constData(), 0755) != 0) {
                ::close(fd);
                fd = -1;
                break;
            }
            const int next = ::openat(fd, component.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            ::close(fd);
            fd = next;
            m_path += '/' + component;
            if (m_first.isEmpty())
                m_first = component;
        }
        m_fd = fd;
    }
    ~DeepFolder()
    {
        if (m_fd >= 0)
            ::close(m_fd);
        const int base = ::open(native(m_base).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (base >= 0 && !m_first.isEmpty())
            removeTreeAt(base, m_first.constData());
        if (base >= 0)
            ::close(base);
    }
    DeepFolder(const DeepFolder &) = delete;
    DeepFolder &operator=(const DeepFolder &) = delete;

    bool isValid() const { return m_fd >= 0; }
    int fd() const { return m_fd; }
    QByteArray path() const { return m_path; }
    bool writeAt(const char *name, const QByteArray &content) const
    {
        const int fd = ::openat(m_fd, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const bool ok = fd >= 0 && ::write(fd, content.constData(), size_t(content.size())) == content.size();
        if (fd >= 0)
            ::close(fd);
        return ok;
    }
    QByteArray readAt(const char *name) const
    {
        const int fd = ::openat(m_fd, name, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            return "<unreadable>";
        QByteArray all;
        char buf[4096];
        ssize_t got;
        while ((got = ::read(fd, buf, sizeof buf)) > 0)
            all.append(buf, got);
        ::close(fd);
        return all;
    }
    QStringList names() const
    {
        QStringList list;
        const int fd = ::openat(m_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
        while (d) {
            const dirent *e = ::readdir(d);
            if (!e)
                break;
            if (qstrcmp(e->d_name, ".") != 0 && qstrcmp(e->d_name, "..") != 0)
                list.append(QFile::decodeName(e->d_name));
        }
        if (d)
            ::closedir(d);
        list.sort();
        return list;
    }

private:
    QString m_base;
    QByteArray m_path;
    QByteArray m_first;
    int m_fd = -1;
};

// A small file system of its own, mounted for one test: ext2 (no fallocate) from an image file.
class SmallExt2
{
public:
    explicit SmallExt2(const QString &folder, int kib) : m_image(folder + QStringLiteral("/fs.img")), m_mount(folder + QStringLiteral("/mnt"))
    {
        if (!testsupport::isRoot() || !QDir().mkpath(m_mount))
            return;
        {
            QFile image(m_image);
            if (!image.open(QIODevice::WriteOnly) || !image.resize(qint64(kib) * 1024))
                return;
        }
        if (QProcess::execute(QStringLiteral("mkfs.ext2"), {QStringLiteral("-q"), QStringLiteral("-F"), QStringLiteral("-b"),
                                                           QStringLiteral("1024"), QStringLiteral("-m"), QStringLiteral("0"),
                                                           m_image}) != 0)
            return;
        m_mounted = QProcess::execute(QStringLiteral("mount"), {QStringLiteral("-o"), QStringLiteral("loop"), m_image, m_mount}) == 0;
    }
    ~SmallExt2()
    {
        if (m_mounted)
            QProcess::execute(QStringLiteral("umount"), {m_mount});
    }
    SmallExt2(const SmallExt2 &) = delete;
    SmallExt2 &operator=(const SmallExt2 &) = delete;
    bool isMounted() const { return m_mounted; }
    QString path() const { return m_mount; }

private:
    QString m_image;
    QString m_mount;
    bool m_mounted = false;
};

// Writes to path until the disk takes no more.
void fillDisk(const QString &path)
{
    const int fd = ::open(native(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    for (qsizetype piece : {qsizetype(64) << 10, qsizetype(1) << 10, qsizetype(1)}) {
        const QByteArray block(piece, 'f');
        while (::write(fd, block.constData(), size_t(block.size())) == block.size()) {
        }
    }
    ::fsync(fd);
    ::close(fd);
}

// A text in which the massage changes nothing (no 'a', no 'n', every line ended), size bytes long.
QByteArray unchangedByTheMassage(char mark, qsizetype size)
{
    QByteArray line = QByteArray("xyz ") + QByteArray(27, mark) + "\r\n";
    QByteArray text = line.repeated(size / line.size());
    return text;
}

QByteArray hashOf(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex();
}

bool endingSignalsBlocked()
{
    sigset_t now;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &now) != 0)
        return false;
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        if (sigismember(&now, s) != 1)
            return false;
    return true;
}

void blockEndingSignals() noexcept
{
    sigset_t ending;
    sigemptyset(&ending);
    for (const int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&ending, s);
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

// A folder another user may read and enter, holding a source of text and a destination that user
// may write, in a folder that takes no new file from that user (so an existing file is written in
// place).
struct InPlaceSetup
{
    explicit InPlaceSetup(const QByteArray &source, const QByteArray &old)
    {
        ok = dir.isValid() && chmodTo(dir.path(), 0755) && QDir(dir.path()).mkdir(QStringLiteral("locked")) &&
             writeFile(in, source) && chmodTo(in, 0644) && writeFile(out, old) && chmodTo(out, 0666) &&
             chmodTo(locked, 0555);
    }
    ~InPlaceSetup() { chmodTo(locked, 0755); }
    QTemporaryDir dir;
    QString in = dir.filePath(QStringLiteral("in.txt"));
    QString locked = dir.filePath(QStringLiteral("locked"));
    QString out = locked + QStringLiteral("/out.txt");
    bool ok = false;
};

#define SKIP_IF_NO_OTHER_USER(result)                                                                                 \
    do {                                                                                                              \
        if ((result).exitCode == 125)                                                                                 \
            QSKIP("cannot run the command as another user here");                                                    \
    } while (false)

#define SKIP_UNLESS_ROOT()                                                                                            \
    do {                                                                                                              \
        if (!testsupport::isRoot())                                                                                   \
            QSKIP("needs root: another user's files, kernel settings, mounts");                                       \
    } while (false)

// A file name in folder made anew, holding text and carrying the extended attributes "name=value";
// false where the file system keeps no such attributes.
bool plantWithAttributes(int folder, const char *name, const QByteArray &text, const QByteArrayList &attributes)
{
    ::unlinkat(folder, name, 0);
    const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    bool ok = fd >= 0 && ::write(fd, text.constData(), size_t(text.size())) == text.size();
    for (const QByteArray &attribute : attributes) {
        const qsizetype eq = attribute.indexOf('=');
        const QByteArray key = attribute.left(eq);
        ok = ok && ::fsetxattr(fd, key.constData(), attribute.constData() + eq + 1, size_t(attribute.size() - eq - 1), 0) == 0;
    }
    if (fd >= 0)
        ::close(fd);
    return ok;
}

// The extended attributes of the file name in folder, as "name=value", sorted.
QByteArrayList attributesAt(int folder, const char *name)
{
    const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {"<unreadable>"};
    QByteArray names(65536, '\0');
    const ssize_t got = ::flistxattr(fd, names.data(), size_t(names.size()));
    QByteArrayList list;
    for (const QByteArray &key : names.left(std::max<ssize_t>(got, 0)).split('\0')) {
        if (key.isEmpty())
            continue;
        QByteArray value(65536, '\0');
        const ssize_t size = ::fgetxattr(fd, key.constData(), value.data(), size_t(value.size()));
        list.append(key + '=' + value.left(std::max<ssize_t>(size, 0)));
    }
    ::close(fd);
    std::sort(list.begin(), list.end());
    return list;
}

} // namespace

class TestFileHandling : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The kernel's own rules.
    void linkPlantedByAnotherUser_data();
    void linkPlantedByAnotherUser();
    void fileAnotherUserPlantedInASharedFolder();
    void deletedFileThroughProcessLink();
    // Long names and paths.
    void longNames_data();
    void longNames();
    void folderPastPathMax_data();
    void folderPastPathMax();
    void failedAllocationsInASaveOverAFileWithAttributes_data();
    void failedAllocationsInASaveOverAFileWithAttributes();
    // In place.
    void inPlaceEndedWhileWriting();
    void inPlaceConcurrentWriters();
    void inPlaceSparseOnFullDiskWithoutReservation_data();
    void inPlaceSparseOnFullDiskWithoutReservation();
    void otherNamesOfTheFile_data();
    void otherNamesOfTheFile();
    // Ending signals the caller had blocked.
    void signalsBlockedBeforeStayBlocked_data();
    void signalsBlockedBeforeStayBlocked();
    void commandWithSignalsBlockedFinishesTheSave();
    // The writer and reader in pieces.
    void writerInPieces_data();
    void writerInPieces();
    void writerNotCommittedLeavesAllAsItWas_data();
    void writerNotCommittedLeavesAllAsItWas();
    void writerAfterAFailedWrite();
    void modesWithoutUnnamedFiles_data();
    void modesWithoutUnnamedFiles();
    void namedTemporaryWhileTheTextComes_data();
    void namedTemporaryWhileTheTextComes();
    void inPlaceWriterHoldsALongStream();
    void inPlaceHeldTextFolder_data();
    void inPlaceHeldTextFolder();
    void sourceInPieces();
    void standardStreams_data();
    void standardStreams();
    void systemReason_data();
    void systemReason();
};

void TestFileHandling::linkPlantedByAnotherUser_data()
{
    QTest::addColumn<QByteArray>("protection"); // fs.protected_symlinks
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<bool>("refused");
    QTest::newRow("protected, to a file only root may write") << QByteArray("1") << true << true;
    QTest::newRow("protected, dangling into a folder only root may write") << QByteArray("1") << false << true;
    QTest::newRow("unprotected: followed as the system follows it") << QByteArray("0") << true << false;
}

void TestFileHandling::linkPlantedByAnotherUser()
{
    // In a sticky folder open to all (as /tmp), a link that another user made is followed only
    // where the kernel follows it; root running the action must not be sent elsewhere by it.
    QFETCH(QByteArray, protection);
    QFETCH(bool, targetExists);
    QFETCH(bool, refused);
    SKIP_UNLESS_ROOT();
    const KernelSetting setting("/proc/sys/fs/protected_symlinks", protection);
    if (!setting.isSet())
        QSKIP("fs.protected_symlinks cannot be set here");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString own = dir.filePath(QStringLiteral("own"));
    const QString target = own + QStringLiteral("/root-only.txt");
    const QString link = shared + QStringLiteral("/victim.txt");
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(QDir().mkpath(shared) && QDir().mkpath(own));
    QVERIFY(chmodTo(dir.path(), 0755) && chmodTo(shared, 01777) && chmodTo(own, 0700));
    if (targetExists) {
        QVERIFY(writeFile(target, "root's own"));
        QVERIFY(chmodTo(target, 0600));
    }
    QCOMPARE(::symlink(native(target).constData(), native(link).constData()), 0);
    QCOMPARE(::lchown(native(link).constData(), kNobody, kNogroup), 0);

    const QString message = runAction(in, link);
    const auto command = runCopy({in, link});
    if (refused) {
        QCOMPARE(message, createMessage(link));
        QCOMPARE(command.exitCode, 1);
        QCOMPARE(command.err, "rq54-copy: " + createMessage(link).toUtf8() + ": Permission denied\n");
        QCOMPARE(readFile(target), targetExists ? QByteArray("root's own") : QByteArray("<unreadable>"));
        QCOMPARE(entries(own), targetExists ? QStringList{QStringLiteral("root-only.txt")} : QStringList{});
    } else {
        QCOMPARE(message, QStringLiteral("no failure"));
        QCOMPARE(command.exitCode, 0);
        QCOMPARE(readFile(target), QByteArray("bXX\r\n"));
    }
    QVERIFY(QFileInfo(link).isSymLink());
    QCOMPARE(entries(shared), QStringList{QStringLiteral("victim.txt")});
}

void TestFileHandling::fileAnotherUserPlantedInASharedFolder()
{
    // Root writing over a file another user put in a sticky folder open to all would hand root's
    // text to that user (the replacement keeps the file's owner): the kernel refuses such an open,
    // and so does the action.
    SKIP_UNLESS_ROOT();
    const KernelSetting setting("/proc/sys/fs/protected_regular", "1");
    if (!setting.isSet())
        QSKIP("fs.protected_regular cannot be set here");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString shared = dir.filePath(QStringLiteral("shared"));
    const QString planted = shared + QStringLiteral("/planted.txt");
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(QDir().mkpath(shared) && chmodTo(shared, 01777));
    QVERIFY(writeFile(planted, "planted") && chmodTo(planted, 0666));
    QCOMPARE(::chown(native(planted).constData(), kNobody, kNogroup), 0);
    const ino_t inode = statOf(planted).st_ino;

    QCOMPARE(runAction(in, planted), createMessage(planted));
    const auto command = runCopy({in, planted});
    QCOMPARE(command.exitCode, 1);
    QCOMPARE(command.err, "rq54-copy: " + createMessage(planted).toUtf8() + ": Permission denied\n");
    QCOMPARE(readFile(planted), QByteArray("planted"));
    QCOMPARE(statOf(planted).st_ino, inode);
    QCOMPARE(entries(shared), QStringList{QStringLiteral("planted.txt")});
}

void TestFileHandling::deletedFileThroughProcessLink()
{
    // /proc/self/fd/N of a removed file reads as "/path/out.txt (deleted)", a name that is no file;
    // the system follows the link to the open file, and that is the file to write.
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana\r\nAnna"));
    const int fd = ::open(native(out).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "an older and longer text", 24), ssize_t(24));
    QCOMPARE(::unlink(native(out).constData()), 0);

    const QString message = runAction(in, QStringLiteral("/proc/self/fd/%1").arg(fd));
    QByteArray got(64, '\0');
    const ssize_t len = ::pread(fd, got.data(), size_t(got.size()), 0);
    ::close(fd);
    QCOMPARE(message, QStringLiteral("no failure"));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("in.txt")});
    QCOMPARE(got.left(qsizetype(len)), QByteArray("bXX\r\nAXX\r\n"));
}

void TestFileHandling::longNames_data()
{
    QTest::addColumn<int>("nameLength");
    QTest::addColumn<int>("pathLength"); // 0: wherever the temporary folder is
    QTest::addColumn<bool>("exists");
    QTest::newRow("existing name of 249 bytes") << 249 << 0 << true;
    QTest::newRow("existing name of 255 bytes") << 255 << 0 << true;
    QTest::newRow("new name of 255 bytes") << 255 << 0 << false;
    QTest::newRow("existing file at a path of 4,090 bytes") << 100 << 4090 << true;
    QTest::newRow("existing file at a path of 4,095 bytes") << 100 << 4095 << true;
    QTest::newRow("new file at a path of 4,095 bytes") << 100 << 4095 << false;
}

void TestFileHandling::longNames()
{
    // Only the kernel's limits count: a name up to 255 bytes, a path up to 4,095.
    QFETCH(int, nameLength);
    QFETCH(int, pathLength);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    QVERIFY(writeFile(in, "banana"));
    QString folder = dir.path();
    if (pathLength > 0) {
        // Folders of up to 200 bytes, so that the last one brings the path to pathLength exactly.
        while (native(folder).size() + 1 + nameLength + 1 + 200 < pathLength)
            folder += u'/' + QString(200, u'd');
        const qsizetype last = pathLength - native(folder).size() - 1 - nameLength - 1;
        QVERIFY(last > 0);
        folder += u'/' + QString(last, u'e');
        QVERIFY(QDir().mkpath(folder));
    }
    const QString out = folder + u'/' + QString(nameLength - 4, u'n') + QStringLiteral(".txt");
    if (pathLength > 0)
        QCOMPARE(native(out).size(), qsizetype(pathLength));
    if (exists)
        QVERIFY(writeFile(out, "old"));

    QCOMPARE(runAction(in, out), QStringLiteral("no failure"));
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
    QCOMPARE(entries(folder).size(), folder == dir.path() ? 2 : 1);
}

void TestFileHandling::folderPastPathMax_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("new file") << false;
    QTest::newRow("existing file") << true;
}

void TestFileHandling::folderPastPathMax()
{
    // A folder whose path is longer than PATH_MAX can still be reached one part at a time, as a
    // shell's cd and > reach it.
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    QVERIFY(writeFile(in, "banana\r\nAnna"));
    const DeepFolder deep(dir.path(), 4300);
    QVERIFY(deep.isValid());
    if (exists)
        QVERIFY(deep.writeAt("out.txt", "an older and longer text"));
    const QString out = QFile::decodeName(deep.path()) + QStringLiteral("/out.txt");
    QVERIFY(native(out).size() > 4096);

    QCOMPARE(runAction(in, out), QStringLiteral("no failure"));
    QCOMPARE(deep.readAt("out.txt"), QByteArray("bXX\r\nAXX\r\n"));
    QCOMPARE(deep.names(), QStringList{QStringLiteral("out.txt")});
    // And the source may lie that deep too.
    QVERIFY(deep.writeAt("deep-in.txt", "nnn"));
    QCOMPARE(runAction(QFile::decodeName(deep.path()) + QStringLiteral("/deep-in.txt"), out), QStringLiteral("no failure"));
    QCOMPARE(deep.readAt("out.txt"), QByteArray("XXX\r\n"));
}

void TestFileHandling::failedAllocationsInASaveOverAFileWithAttributes_data()
{
    // How long the folder's path is: past PATH_MAX it is opened one name at a time.
    QTest::addColumn<qsizetype>("pathLength");
    QTest::newRow("a folder of a short path") << qsizetype(0);
    QTest::newRow("a folder past PATH_MAX") << qsizetype(4300);
}

void TestFileHandling::failedAllocationsInASaveOverAFileWithAttributes()
{
    // Copying the old file's attributes (as on a system that gives every file some) and finding its
    // folder run in the save's last steps: an allocation failing there fails the save with "Out of
    // memory" and leaves the old file, or the save succeeds; it never ends the program.
    QFETCH(qsizetype, pathLength);
    if (!allocfail::available())
        QSKIP("no allocation failures in this build");
    QTemporaryDir dir;
    const DeepFolder deep(dir.path(), pathLength);
    QVERIFY(deep.isValid());
    const QByteArrayList attributes{"user.first=1", "user.second=" + QByteArray(3000, 'v'), "user.third="};
    if (!plantWithAttributes(deep.fd(), "out.txt", "old", attributes))
        QSKIP("no user extended attributes on this file system");
    LineStore store;
    store.Add("new");
    const FilePath out = FilePath::fromNative(deep.path() + "/out.txt");
    allocfail::EachAllocation each(10'000);
    while (each.next()) {
        QVERIFY(plantWithAttributes(deep.fd(), "out.txt", "old", attributes));
        QString message;
        {
            const allocfail::Failing failing = each.failing();
            message = failureOf([&] { rq54::SaveToFile(store, out); });
        }
        const bool saved = message == QStringLiteral("no failure");
        if (!saved)
            QCOMPARE(message, QStringLiteral("Out of memory"));
        QCOMPARE(deep.readAt("out.txt"), saved ? QByteArray("new\r\n") : QByteArray("old"));
        QCOMPARE(attributesAt(deep.fd(), "out.txt"), attributes);
        QCOMPARE(deep.names(), QStringList{QStringLiteral("out.txt")});
    }
    QVERIFY(!each.exhausted());
}

void TestFileHandling::inPlaceEndedWhileWriting()
{
    // Overwriting in place is no atomic replacement: asked to end part-way, the command must finish
    // the text first (or not have begun), never leave a file that is neither old nor new.
    if (kAddressSanitizer)
        QSKIP("the address sanitizer's runtime must be the first library loaded");
    const QByteArray source = QByteArray("banana split\r\n").repeated(20000);
    InPlaceSetup setup(source, "keep me");
    QVERIFY(setup.ok);
    testsupport::ChildLimits limits = testsupport::otherUser();
    limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
    limits.environment = {QStringLiteral("RQ54_TEST_TERM_IN_WRITE=1")};
    const auto result = runCopy({setup.in, setup.out}, limits);
    SKIP_IF_NO_OTHER_USER(result);
    QVERIFY(result.crashed || result.exitCode != 0); // ended by the signal once it was let through
    const QByteArray now = readFile(setup.out);
    QVERIFY2(now == "keep me" || now == QByteArray("bXX split\r\n").repeated(20000),
             qPrintable(QStringLiteral("a destination of %1 bytes, neither old nor new").arg(now.size())));
    QCOMPARE(readFile(setup.out), QByteArray("bXX split\r\n").repeated(20000));
}

void TestFileHandling::inPlaceConcurrentWriters()
{
    // Eight commands overwrite one 4 MiB destination in place at once. Each one either writes it
    // whole or is refused ("Unable to create file", the file left to the one writing it); what
    // stays is one of their texts, whole. A few MiB are enough: the pauses below, not the sizes,
    // make the writers overlap, and without the lock every run here ended in a mixed file.
    constexpr int kWriters = 8;
    QTemporaryDir dir;
    QVERIFY(dir.isValid() && chmodTo(dir.path(), 0755));
    const QString locked = dir.filePath(QStringLiteral("locked"));
    const QString out = locked + QStringLiteral("/out.txt");
    QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("locked")));
    QVERIFY(writeFile(out, QByteArray(4 << 20, 'o')) && chmodTo(out, 0666));
    // Texts of different lengths, some longer than the old one: each writer writes past the old
    // end first, then the old part, then sets the length.
    std::vector<QByteArray> hashes{hashOf(readFile(out))};
    QStringList sources;
    for (int i = 0; i < kWriters; ++i) {
        const QByteArray text = unchangedByTheMassage(char('A' + i), qsizetype(12 + i) << 18);
        sources.append(dir.filePath(QStringLiteral("in%1.txt").arg(i)));
        QVERIFY(writeFile(sources.last(), text) && chmodTo(sources.last(), 0644));
        hashes.push_back(hashOf(text));
    }
    QVERIFY(chmodTo(locked, 0555));
    // A pause after each write makes the commands that overlap take turns step by step.
    testsupport::ChildLimits limits = testsupport::otherUser();
    if (!kAddressSanitizer) {
        limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
        limits.environment = {QStringLiteral("RQ54_TEST_PAUSE_IN_WRITE=300")};
    }
    std::vector<std::unique_ptr<QProcess>> running;
    for (const QString &in : sources) {
        running.push_back(testsupport::startCopy({in, out}, limits));
        running.back()->closeWriteChannel();
    }
    int written = 0;
    for (auto &p : running) {
        const auto result = testsupport::finishCopy(*p);
        SKIP_IF_NO_OTHER_USER(result);
        QVERIFY(!result.crashed);
        if (result.exitCode == 0) {
            ++written;
        } else {
            QCOMPARE(result.err, "rq54-copy: " + createMessage(out).toUtf8() + ": Resource temporarily unavailable\n");
            QCOMPARE(result.exitCode, 1);
        }
    }
    QVERIFY(chmodTo(locked, 0755));
    QVERIFY(written >= 1);
    const QByteArray now = hashOf(readFile(out));
    QVERIFY2(std::find(hashes.begin() + 1, hashes.end(), now) != hashes.end(), "the destination is none of the texts");
    QCOMPARE(entries(locked), QStringList{QStringLiteral("out.txt")});
}

void TestFileHandling::inPlaceSparseOnFullDiskWithoutReservation_data()
{
    QTest::addColumn<bool>("holesReported");
    QTest::newRow("holes reported (SEEK_HOLE)") << true;
    QTest::newRow("holes not reported, found by reading") << false;
}

void TestFileHandling::inPlaceSparseOnFullDiskWithoutReservation()
{
    // ext2 reserves no room (no fallocate), and a hole in the old file takes a new block when it is
    // written, even a block of zeros. With the disk full, the first bytes of the old text must not
    // be overwritten before the failure shows.
    SKIP_UNLESS_ROOT();
    QTemporaryDir dir;
    QVERIFY(chmodTo(dir.path(), 0755));
    const SmallExt2 fs(dir.path(), 2048);
    if (!fs.isMounted())
        QSKIP("no loop-mounted ext2 here");
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString locked = fs.path() + QStringLiteral("/locked");
    const QString out = locked + QStringLiteral("/out.txt");
    QVERIFY(writeFile(in, unchangedByTheMassage('s', 32 << 10)) && chmodTo(in, 0644));
    QVERIFY(QDir().mkpath(locked));
    // Two pages of text, a hole (as the file system keeps it), and a last line. A page that is
    // partly a hole fails whole, so the hole starts a page later than the text.
    const QByteArray head = QByteArray("keep me\r\n").repeated((8 << 10) / 9);
    QByteArray old = head + QByteArray((64 << 10) - head.size(), '\0') + "the end\r\n";
    {
        const int fd = ::open(native(out).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        QVERIFY(fd >= 0);
        QCOMPARE(::pwrite(fd, head.constData(), size_t(head.size()), 0), ssize_t(head.size()));
        QCOMPARE(::pwrite(fd, "the end\r\n", 9, 64 << 10), ssize_t(9));
        ::close(fd);
    }
    QVERIFY(chmodTo(out, 0666) && chmodTo(locked, 0555) && chmodTo(fs.path(), 0755));
    QVERIFY(statOf(out).st_blocks * 512 < qint64(old.size()));
    fillDisk(fs.path() + QStringLiteral("/filler"));

    QFETCH(bool, holesReported);
    testsupport::ChildLimits limits = testsupport::otherUser();
    if (!holesReported) {
        if (kAddressSanitizer)
            QSKIP("the address sanitizer's runtime must be the first library loaded");
        limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
        limits.environment = {QStringLiteral("RQ54_TEST_NO_HOLES=1")};
    }
    const auto result = runCopy({in, out}, limits);
    SKIP_IF_NO_OTHER_USER(result);
    QCOMPARE(result.err, QByteArray("rq54-copy: Stream write error: No space left on device\n"));
    QCOMPARE(result.exitCode, 1);
    QCOMPARE(readFile(out).left(64), old.left(64));
    QVERIFY(readFile(out) == old);
    QVERIFY(chmodTo(locked, 0755));
}

void TestFileHandling::otherNamesOfTheFile_data()
{
    QTest::addColumn<bool>("inPlace");
    QTest::addColumn<QByteArray>("otherName"); // what the second name of the old file reads after
    QTest::newRow("replaced: the other name keeps the old text") << false << QByteArray("old");
    QTest::newRow("in place: the other name has the new text") << true << QByteArray("bXX\r\n");
}

void TestFileHandling::otherNamesOfTheFile()
{
    InPlaceSetup setup("banana", "old");
    QVERIFY(setup.ok);
    const QString other = setup.dir.filePath(QStringLiteral("other-name.txt"));
    QVERIFY(chmodTo(setup.locked, 0755));
    QCOMPARE(::link(native(setup.out).constData(), native(other).constData()), 0);
    QFETCH(bool, inPlace);
    QFETCH(QByteArray, otherName);
    if (inPlace)
        QVERIFY(chmodTo(setup.locked, 0555));
    else
        QVERIFY(chmodTo(setup.locked, 0777));
    const auto result = runCopy({setup.in, setup.out}, testsupport::otherUser());
    SKIP_IF_NO_OTHER_USER(result);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(readFile(setup.out), QByteArray("bXX\r\n"));
    QCOMPARE(readFile(other), otherName);
}

void TestFileHandling::signalsBlockedBeforeStayBlocked_data()
{
    QTest::addColumn<bool>("blockedBefore");
    QTest::addColumn<bool>("exists");
    QTest::newRow("blocked, new file") << true << false;
    QTest::newRow("blocked, replacing") << true << true;
    QTest::newRow("not blocked, replacing") << false << true;
}

void TestFileHandling::signalsBlockedBeforeStayBlocked()
{
    // A window takes the ending signals through its event loop and blocks them in every thread
    // from the start; a save must give the mask back as it found it.
    QFETCH(bool, blockedBefore);
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    if (exists)
        QVERIFY(writeFile(out, "old"));
    sigset_t saved;
    QCOMPARE(::pthread_sigmask(SIG_BLOCK, nullptr, &saved), 0);
    if (blockedBefore)
        blockEndingSignals();
    bool blockedAfter = false;
    QString message = failureOf([&] { rq54::writeDestination(FilePath::fromString(out), "text\r\n"); });
    blockedAfter = endingSignalsBlocked();
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    QCOMPARE(message, QStringLiteral("no failure"));
    QCOMPARE(blockedAfter, blockedBefore);
    QCOMPARE(readFile(out), QByteArray("text\r\n"));
}

void TestFileHandling::commandWithSignalsBlockedFinishesTheSave()
{
    // Started with the ending signals blocked (a parent may do that), the command is asked to end
    // while its named new file stands beside the destination: the signal stays pending, and the
    // save completes with nothing left beside it.
    if (kAddressSanitizer)
        QSKIP("the address sanitizer's runtime must be the first library loaded");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    QVERIFY(writeFile(out, "keep me"));
    testsupport::ChildLimits limits;
    limits.beforeExec = blockEndingSignals;
    limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
    limits.environment = {QStringLiteral("RQ54_TEST_NAMED_TEMPORARY=1"), QStringLiteral("RQ54_TEST_TERM_IN_SYNC=1")};
    const auto result = runCopy({in, out}, limits);
    QVERIFY(!result.crashed);
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt")}));
}

void TestFileHandling::writerInPieces_data()
{
    QTest::addColumn<bool>("exists");
    QTest::addColumn<int>("pieceSize");
    QTest::newRow("new file, pieces of 1 byte") << false << 1;
    QTest::newRow("replacing, pieces of 1 byte") << true << 1;
    QTest::newRow("replacing, pieces of 1 MiB") << true << (1 << 20);
    QTest::newRow("replacing, pieces larger than the writer's own") << true << (9 << 20);
}

void TestFileHandling::writerInPieces()
{
    QFETCH(bool, exists);
    QFETCH(int, pieceSize);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    if (exists) {
        QVERIFY(writeFile(out, "old"));
        QVERIFY(chmodTo(out, 0640));
    }
    const QByteArray text = pieceSize == 1 ? QByteArray("piece by piece\r\n") : unchangedByTheMassage('p', 20 << 20);
    {
        rq54::DestinationWriter writer(FilePath::fromString(out));
        for (qsizetype at = 0; at < text.size(); at += pieceSize)
            writer.write(QByteArrayView(text).sliced(at, std::min<qsizetype>(pieceSize, text.size() - at)));
        QCOMPARE(readFile(out), exists ? QByteArray("old") : QByteArray("<unreadable>"));
        writer.commit();
    }
    QVERIFY(readFile(out) == text);
    if (exists)
        QCOMPARE(statOf(out).st_mode & 07777, mode_t(0640));
    QCOMPARE(entries(dir.path()), QStringList{QStringLiteral("out.txt")});
}

void TestFileHandling::writerNotCommittedLeavesAllAsItWas_data()
{
    QTest::addColumn<bool>("exists");
    QTest::newRow("new file") << false;
    QTest::newRow("replacing") << true;
}

void TestFileHandling::writerNotCommittedLeavesAllAsItWas()
{
    QFETCH(bool, exists);
    QTemporaryDir dir;
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    if (exists)
        QVERIFY(writeFile(out, "keep me"));
    const QStringList before = entries(dir.path());
    {
        rq54::DestinationWriter writer(FilePath::fromString(out));
        writer.write("never committed");
    }
    QCOMPARE(entries(dir.path()), before);
    if (exists)
        QCOMPARE(readFile(out), QByteArray("keep me"));
}

void TestFileHandling::writerAfterAFailedWrite()
{
    // A small tmpfs fills up: the write fails with the system's reason, the destination stays as it
    // was, nothing is left, and the writer takes nothing more.
    SKIP_UNLESS_ROOT();
    QTemporaryDir dir;
    const QString mnt = dir.filePath(QStringLiteral("mnt"));
    QVERIFY(QDir().mkpath(mnt));
    if (::mount("tmpfs", native(mnt).constData(), "tmpfs", 0, "size=256k") != 0)
        QSKIP("cannot mount a tmpfs here");
    const QString out = mnt + QStringLiteral("/out.txt");
    QVERIFY(writeFile(out, "keep me"));
    int first = 0;
    int second = 0;
    {
        rq54::DestinationWriter writer(FilePath::fromString(out));
        first = systemErrorOf([&] { writer.write(QByteArray(1 << 20, 'x')); });
        second = systemErrorOf([&] { writer.write("more"); });
    }
    const QByteArray now = readFile(out);
    const QStringList left = entries(mnt);
    ::umount(native(mnt).constData());
    QCOMPARE(first, ENOSPC);
    QCOMPARE(second, ENOSPC);
    QCOMPARE(now, QByteArray("keep me"));
    QCOMPARE(left, QStringList{QStringLiteral("out.txt")});
}

void TestFileHandling::modesWithoutUnnamedFiles_data()
{
    QTest::addColumn<int>("oldMode"); // -1: no old file
    QTest::addColumn<int>("expected");
    QTest::newRow("new file: the umask applies") << -1 << 0640;
    QTest::newRow("existing file keeps its mode") << 0604 << 0604;
}

void TestFileHandling::modesWithoutUnnamedFiles()
{
    // Where the new file must have a name from the start, it is made for its owner alone (so that
    // nobody opens it while the text is still coming) and gets its mode only then.
    QFETCH(int, oldMode);
    QFETCH(int, expected);
    if (kAddressSanitizer)
        QSKIP("the address sanitizer's runtime must be the first library loaded");
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    if (oldMode >= 0)
        QVERIFY(writeFile(out, "old") && chmodTo(out, mode_t(oldMode)));
    testsupport::ChildLimits limits;
    limits.beforeExec = [] { ::umask(027); };
    limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
    limits.environment = {QStringLiteral("RQ54_TEST_NAMED_TEMPORARY=1")};
    const auto result = runCopy({in, out}, limits);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
    QCOMPARE(int(statOf(out).st_mode & 07777), expected);
    QCOMPARE(entries(dir.path()), (QStringList{QStringLiteral("in.txt"), QStringLiteral("out.txt")}));
}

void TestFileHandling::namedTemporaryWhileTheTextComes_data()
{
    // The destination's name, and what the name of the new file beside it starts with.
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("oldMode"); // -1: no old file
    QTest::addColumn<QByteArray>("temporaryStart");
    QTest::newRow("new file") << QByteArray("out.txt") << -1 << QByteArray(".out.txt.rq54-");
    QTest::newRow("existing file") << QByteArray("out.txt") << 0644 << QByteArray(".out.txt.rq54-");
    QTest::newRow("hidden file") << QByteArray(".out") << 0604 << QByteArray("..out.rq54-");
    // 255 bytes, the most a name may have: cut to leave room for the rest, between characters.
    const QByteArray longest = QByteArray("\xC3\xA9").repeated(127) + 'x';
    QTest::newRow("a name as long as names go") << longest << 0644
                                                << '.' + QByteArray("\xC3\xA9").repeated(121) + ".rq54-";
}

void TestFileHandling::namedTemporaryWhileTheTextComes()
{
    // Where the new file must have a name from the start, a user who finds it (after a kill, say)
    // can tell from the name which file it was to become; and until the text is complete nobody
    // but its owner may open it.
    QFETCH(QByteArray, name);
    QFETCH(int, oldMode);
    QFETCH(QByteArray, temporaryStart);
    if (kAddressSanitizer)
        QSKIP("the address sanitizer's runtime must be the first library loaded");
    QTemporaryDir dir;
    const QString out = dir.filePath(QFile::decodeName(name));
    if (oldMode >= 0)
        QVERIFY(writeFile(out, "old") && chmodTo(out, mode_t(oldMode)));
    testsupport::ChildLimits limits;
    limits.preload = QStringLiteral(RQ54_TEST_FS_PATH);
    limits.environment = {QStringLiteral("RQ54_TEST_NAMED_TEMPORARY=1")};
    const std::unique_ptr<QProcess> p = testsupport::startCopy({QStringLiteral("-"), out}, limits);
    QVERIFY(p->waitForStarted());
    p->write("banana\r\n");
    QStringList beside;
    for (int i = 0; i < 1000 && beside.size() < 1 + (oldMode >= 0); ++i) {
        QTest::qWait(10);
        beside = entries(dir.path());
    }
    beside.removeOne(QFile::decodeName(name));
    QCOMPARE(beside.size(), 1);
    const QByteArray temporary = QFile::encodeName(beside.first());
    QCOMPARE(temporary.first(std::min(temporary.size(), temporaryStart.size())), temporaryStart);
    QCOMPARE(temporary.size(), temporaryStart.size() + 6);
    QCOMPARE(int(statOf(dir.filePath(beside.first())).st_mode & 07777), 0600);
    p->closeWriteChannel();
    const auto result = testsupport::finishCopy(*p);
    QCOMPARE(result.err, QByteArray());
    QCOMPARE(result.exitCode, 0);
    QCOMPARE(readFile(out), QByteArray("bXX\r\n"));
    QCOMPARE(entries(dir.path()), QStringList{QFile::decodeName(name)});
}

void TestFileHandling::inPlaceWriterHoldsALongStream()
{
    // In place, the whole size must be known before the old text is touched, so the writer holds
    // the pieces (past a few MiB outside memory) until commit. In a child process as another user,
    // for whom the folder takes no new file.
    SKIP_UNLESS_ROOT();
    InPlaceSetup setup({}, "keep me");
    QVERIFY(setup.ok);
    const QByteArray piece = unchangedByTheMassage('q', 1 << 20);
    constexpr int kPieces = 24;
    std::fflush(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
            ::_exit(125);
        try {
            {
                rq54::DestinationWriter dropped(FilePath::fromString(setup.out));
                dropped.write(piece);
            }
            if (readFile(setup.out) != "keep me")
                ::_exit(10);
            rq54::DestinationWriter writer(FilePath::fromString(setup.out));
            for (int i = 0; i < kPieces; ++i)
                writer.write(piece);
            if (readFile(setup.out) != "keep me")
                ::_exit(11);
            writer.commit();
        } catch (const CopyError &) {
            ::_exit(12);
        }
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 125)
        QSKIP("cannot become another user here");
    QCOMPARE(WEXITSTATUS(status), 0);
    QVERIFY(readFile(setup.out) == piece.repeated(kPieces));
    QVERIFY(chmodTo(setup.locked, 0755));
    QCOMPARE(entries(setup.locked), QStringList{QStringLiteral("out.txt")});
}

void TestFileHandling::inPlaceHeldTextFolder_data()
{
    // TMPDIR, with @ for the test's folder (empty: unset); the system folder as it is, read-only
    // or nearly full; the failure, if any, and its reason.
    enum SystemFolder { kUsable, kReadOnly, kFull };
    QTest::addColumn<QByteArray>("tmpdir");
    QTest::addColumn<int>("systemFolder");
    QTest::addColumn<QByteArray>("failure");
    QTest::addColumn<int>("reason");
    QTest::newRow("TMPDIR unset") << QByteArray() << int(kUsable) << QByteArray() << 0;
    QTest::newRow("TMPDIR a missing folder") << QByteArray("@/missing") << int(kUsable) << QByteArray() << 0;
    QTest::newRow("TMPDIR a file") << QByteArray("@/in.txt") << int(kUsable) << QByteArray() << 0;
    QTest::newRow("TMPDIR a folder we may not write") << QByteArray("@/locked") << int(kUsable) << QByteArray() << 0;
    QTest::newRow("no folder works")
        << QByteArray("@/missing") << int(kReadOnly)
        << QByteArray("Stream write error in the temporary folders \"@/missing\" and \"/tmp\"") << EROFS;
    QTest::newRow("TMPDIR unset, the system folder read-only")
        << QByteArray() << int(kReadOnly) << QByteArray("Stream write error in the temporary folder \"/tmp\"") << EROFS;
    QTest::newRow("the system folder full")
        << QByteArray() << int(kFull) << QByteArray("Stream write error in the temporary folder \"/tmp\"") << ENOSPC;
}

void TestFileHandling::inPlaceHeldTextFolder()
{
    // A text held past memory goes to the temporary folder the user named, or to the system's
    // where that one is unusable, and a failure there says which folder it was: the destination's
    // own disk is not the one that failed. As another user, in a mount namespace of its own where
    // /tmp is replaced; the files are reached from the working folder, which the mount leaves be.
    QFETCH(QByteArray, tmpdir);
    QFETCH(int, systemFolder);
    QFETCH(QByteArray, failure);
    QFETCH(int, reason);
    SKIP_UNLESS_ROOT();
    InPlaceSetup setup({}, "keep me");
    QVERIFY(setup.ok);
    const QByteArray folder = native(setup.dir.path());
    tmpdir.replace('@', folder);
    failure.replace('@', folder);
    const QByteArray piece = unchangedByTheMassage('q', 1 << 20);
    constexpr int kPieces = 12;
    int told[2];
    QCOMPARE(::pipe(told), 0);
    std::fflush(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        ::close(told[0]);
        if (::chdir(folder.constData()) != 0)
            ::_exit(126);
        if (systemFolder != 0) {
            const char *const options = systemFolder == 1 ? "size=1m" : "size=1m,mode=1777";
            if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                ::mount("tmpfs", "/tmp", "tmpfs", systemFolder == 1 ? MS_RDONLY : 0, options) != 0)
                ::_exit(124);
        }
        if (tmpdir.isEmpty())
            ::unsetenv("TMPDIR");
        else
            ::setenv("TMPDIR", tmpdir.constData(), 1);
        if (::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
            ::_exit(125);
        try {
            rq54::DestinationWriter writer(FilePath::fromString(QStringLiteral("locked/out.txt")));
            for (int i = 0; i < kPieces; ++i)
                writer.write(piece);
            writer.commit();
        } catch (const CopyError &e) {
            const QByteArray what = e.bytes() + '\n' + QByteArray::number(e.systemError());
            ::_exit(::write(told[1], what.constData(), size_t(what.size())) == what.size() ? 12 : 13);
        }
        ::_exit(0);
    }
    ::close(told[1]);
    QByteArray what;
    char buffer[512];
    for (ssize_t got; (got = ::read(told[0], buffer, sizeof buffer)) > 0;)
        what.append(buffer, got);
    ::close(told[0]);
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    if (WEXITSTATUS(status) == 124)
        QSKIP("cannot mount a folder of its own over /tmp here");
    if (WEXITSTATUS(status) == 125)
        QSKIP("cannot become another user here");
    QCOMPARE(what, failure.isEmpty() ? QByteArray() : failure + '\n' + QByteArray::number(reason));
    QCOMPARE(WEXITSTATUS(status), failure.isEmpty() ? 0 : 12);
    QVERIFY(readFile(setup.out) == (failure.isEmpty() ? piece.repeated(kPieces) : QByteArray("keep me")));
    QVERIFY(chmodTo(setup.locked, 0755));
    QCOMPARE(entries(setup.locked), QStringList{QStringLiteral("out.txt")});
}

void TestFileHandling::sourceInPieces()
{
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QByteArray text = unchangedByTheMassage('r', 3 << 20);
    QVERIFY(writeFile(in, text));
    rq54::SourceFile source(FilePath::fromString(in));
    QCOMPARE(source.sizeHint(), qint64(text.size()));
    QByteArray got;
    char buffer[4093];
    while (const qsizetype n = source.read(buffer, qsizetype(sizeof buffer)))
        got.append(buffer, n);
    QVERIFY(got == text);
    QCOMPARE(source.read(buffer, qsizetype(sizeof buffer)), qsizetype(0));
}

void TestFileHandling::standardStreams_data()
{
    QTest::addColumn<QString>("input"); // what the standard input is: pipe, file, folder
    QTest::newRow("pipe: size unknown, read to its end") << QStringLiteral("pipe");
    QTest::newRow("file read from where it stands") << QStringLiteral("file");
    QTest::newRow("folder refused") << QStringLiteral("folder");
}

void TestFileHandling::standardStreams()
{
    // "-" reads the standard input as it comes and writes each piece to the standard output as it
    // comes. In a child process, whose standard streams can be set at will.
    QFETCH(QString, input);
    QTemporaryDir dir;
    const QString in = dir.filePath(QStringLiteral("in.txt"));
    const QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "skip|banana\r\n"));
    std::fflush(nullptr);
    const pid_t child = ::fork();
    QVERIFY(child >= 0);
    if (child == 0) {
        const int o = ::open(native(out).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (o < 0 || ::dup2(o, STDOUT_FILENO) < 0)
            ::_exit(20);
        qint64 expectedHint = -1;
        if (input == QLatin1String("pipe")) {
            int fds[2];
            if (::pipe(fds) != 0 || ::write(fds[1], "banana\r\n", 8) != 8 || ::close(fds[1]) != 0 ||
                ::dup2(fds[0], STDIN_FILENO) < 0)
                ::_exit(21);
        } else {
            const int i = ::open(native(input == QLatin1String("file") ? in : dir.path()).constData(), O_RDONLY | O_CLOEXEC);
            if (i < 0 || ::lseek(i, 5, SEEK_SET) != 5 || ::dup2(i, STDIN_FILENO) < 0)
                ::_exit(22);
            expectedHint = 8;
        }
        try {
            rq54::SourceFile source(FilePath::standardStream());
            if (input == QLatin1String("folder"))
                ::_exit(23);
            if (source.sizeHint() != expectedHint)
                ::_exit(24);
            rq54::DestinationWriter writer(FilePath::standardStream());
            char c;
            while (source.read(&c, 1) == 1)
                writer.write(QByteArrayView(&c, 1));
            writer.commit();
        } catch (const CopyError &e) {
            ::_exit(input == QLatin1String("folder") && e.systemError() == EISDIR ? 0 : 25);
        }
        ::_exit(0);
    }
    int status = 0;
    QCOMPARE(::waitpid(child, &status, 0), child);
    QVERIFY(WIFEXITED(status));
    QCOMPARE(WEXITSTATUS(status), 0); // else the step of the child that went wrong
    QCOMPARE(readFile(out), input == QLatin1String("folder") ? QByteArray() : QByteArray("banana\r\n"));
}

void TestFileHandling::systemReason_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("message");
    QTest::addColumn<int>("systemError");
    QTest::newRow("missing source") << QStringLiteral("missingSource") << QStringLiteral("Unable to open file") << ENOENT;
    QTest::newRow("folder as source") << QStringLiteral("folderSource") << QStringLiteral("Unable to open file") << EISDIR;
    QTest::newRow("source that cannot be read") << QStringLiteral("unreadable") << QStringLiteral("Stream read error") << EIO;
    QTest::newRow("destination folder missing") << QStringLiteral("missingFolder") << QStringLiteral("Unable to create file")
                                                << ENOENT;
    QTest::newRow("folder as destination") << QStringLiteral("folderDest") << QStringLiteral("Unable to create file")
                                           << EISDIR;
    QTest::newRow("FIFO without a reader") << QStringLiteral("fifo") << QStringLiteral("Unable to create file") << ENXIO;
    QTest::newRow("link loop") << QStringLiteral("loop") << QStringLiteral("Unable to create file") << ELOOP;
}

void TestFileHandling::systemReason()
{
    // Beside the message, a failure the system caused carries the system's reason, for the
    // command line to print.
    QFETCH(QString, kind);
    QFETCH(QString, message);
    QFETCH(int, systemError);
    QTemporaryDir dir;
    QString in = dir.filePath(QStringLiteral("in.txt"));
    QString out = dir.filePath(QStringLiteral("out.txt"));
    QVERIFY(writeFile(in, "banana"));
    if (kind == QLatin1String("missingSource")) {
        in = dir.filePath(QStringLiteral("missing.txt"));
    } else if (kind == QLatin1String("folderSource")) {
        in = dir.path();
    } else if (kind == QLatin1String("unreadable")) {
        in = QStringLiteral("/proc/self/mem");
    } else if (kind == QLatin1String("missingFolder")) {
        out = dir.filePath(QStringLiteral("no/out.txt"));
    } else if (kind == QLatin1String("folderDest")) {
        out = dir.path();
    } else if (kind == QLatin1String("fifo")) {
        QCOMPARE(::mkfifo(native(out).constData(), 0600), 0);
    } else if (kind == QLatin1String("loop")) {
        QCOMPARE(::symlink("out.txt", native(out).constData()), 0);
    }
    LineStore meSource;
    LineStore meDest;
    rq54::LineText sTmp;
    rq54::LineText sTmp2;
    try {
        rq54::loadMassageSave(meSource, meDest, FilePath::fromString(in), FilePath::fromString(out), sTmp, sTmp2);
        QFAIL("no failure");
    } catch (const CopyError &e) {
        QVERIFY2(e.message().startsWith(message), qPrintable(e.message()));
        QCOMPARE(e.systemError(), systemError);
    }
}

QTEST_GUILESS_MAIN(TestFileHandling)
#include "tst_filehandling.moc"
