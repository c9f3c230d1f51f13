// SPDX-License-Identifier: MIT
#pragma once

// Helpers shared by the copying tests: byte fixtures, files in a temporary folder, and running
// rq54-copy as a child process with limits (file size, address space) or as an unprivileged user.

#include "linestore.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <functional>
#include <memory>
#include <optional>

#include <grp.h>
#include <sys/resource.h>
#include <unistd.h>

namespace testsupport {

// "banana\r\n" written as bytes, with \xNN escapes; for fixtures that hold any byte.
inline QByteArray bytes(const char *text, qsizetype size)
{
    return QByteArray(text, size);
}
#define RQ54_BYTES(literal) testsupport::bytes(literal, qsizetype(sizeof(literal) - 1))

inline QByteArrayList linesOf(const rq54::LineStore &store)
{
    QByteArrayList lines;
    for (qint64 i = 0; i < store.Count(); ++i)
        lines.append(store[i].toByteArray());
    return lines;
}

inline bool writeFile(const QString &path, const QByteArray &content)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(content) == content.size() && f.flush();
}

inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// The names in a folder, so a test can tell that no temporary file was left behind.
inline QStringList entries(const QString &folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
}

// GCC tells of the address sanitizer by a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kAddressSanitizer = true;
#else
inline constexpr bool kAddressSanitizer = false;
#endif
#else
inline constexpr bool kAddressSanitizer = false;
#endif

// For a forked copy of a test: limits its address space to what it has now plus headroom.
// Returns 0, or the exit code that tells what failed (10: size unknown, 11: limit refused).
inline int limitAddressSpace(rlim_t headroom)
{
    QFile status(QStringLiteral("/proc/self/status"));
    qint64 vmSizeKiB = 0;
    if (status.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : status.readAll().split('\n'))
            if (line.startsWith("VmSize:"))
                vmSizeKiB = line.mid(7).trimmed().split(' ').first().toLongLong();
    }
    if (vmSizeKiB <= 0)
        return 10;
    const rlim_t limit = rlim_t(vmSizeKiB) * 1024 + headroom;
    const rlimit r{limit, limit};
    return ::setrlimit(RLIMIT_AS, &r) == 0 ? 0 : 11;
}

inline bool isRoot()
{
    return ::geteuid() == 0;
}

struct ChildLimits
{
    std::optional<rlim_t> fileSize;     // RLIMIT_FSIZE, bytes
    std::optional<rlim_t> addressSpace; // RLIMIT_AS, bytes
    bool unprivileged = false;          // as root: run as nobody, so permissions count
    void (*beforeExec)() = nullptr;     // more set-up in the child, async-signal-safe calls only
    QString preload;                    // a library loaded into the command first (LD_PRELOAD)
    QStringList environment;            // NAME=value entries added to the command's environment
};

inline ChildLimits otherUser()
{
    ChildLimits l;
    l.unprivileged = true;
    return l;
}

inline ChildLimits fileSizeLimit(rlim_t bytes, bool unprivileged = false)
{
    ChildLimits l;
    l.fileSize = bytes;
    l.unprivileged = unprivileged;
    return l;
}

inline ChildLimits addressSpaceLimit(rlim_t bytes)
{
    ChildLimits l;
    l.addressSpace = bytes;
    return l;
}

struct ChildResult
{
    int exitCode = -1;
    bool crashed = false;
    QByteArray out;
    QByteArray err;
};

// A file as another user can reach it. The build folder may sit where only root can reach (a
// clone under /root), so the unprivileged runs use copies in a folder open to everyone.
inline QString reachableCopy(const QString &built, const ChildLimits &limits)
{
    if (!limits.unprivileged || !isRoot())
        return built;
    static QTemporaryDir dir(QDir::tempPath() + QStringLiteral("/rq54-copy-for-others-XXXXXX"));
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup | QFile::ExeGroup |
                      QFile::ReadOther | QFile::ExeOther;
    const QString copy = dir.filePath(QFileInfo(built).fileName());
    if (QFile::exists(copy))
        return copy;
    if (!dir.isValid() || !QFile::setPermissions(dir.path(), open) || !QFile::copy(built, copy) ||
        !QFile::setPermissions(copy, open))
        return built;
    return copy;
}

// Starts rq54-copy with args and the limits; the caller writes its input and waits for it.
inline std::unique_ptr<QProcess> startCopy(const QStringList &args, const ChildLimits &limits = {},
                                           const QString &stdinFile = {}, const QString &stdoutFile = {})
{
    auto p = std::make_unique<QProcess>();
    p->setProgram(reachableCopy(QStringLiteral(RQ54_COPY_PATH), limits));
    p->setArguments(args);
    if (!limits.preload.isEmpty() || !limits.environment.isEmpty()) {
        QStringList environment = QProcess::systemEnvironment() + limits.environment;
        if (!limits.preload.isEmpty())
            environment += QStringLiteral("LD_PRELOAD=") + reachableCopy(limits.preload, limits);
        p->setEnvironment(environment);
    }
    if (!stdinFile.isEmpty())
        p->setStandardInputFile(stdinFile);
    if (!stdoutFile.isEmpty())
        p->setStandardOutputFile(stdoutFile);
    p->setChildProcessModifier([limits] {
        // After fork, before exec: only calls that are safe there.
        std::signal(SIGXFSZ, SIG_IGN);
        if (limits.fileSize) {
            const rlimit r{*limits.fileSize, *limits.fileSize};
            ::setrlimit(RLIMIT_FSIZE, &r);
        }
        if (limits.addressSpace) {
            const rlimit r{*limits.addressSpace, *limits.addressSpace};
            ::setrlimit(RLIMIT_AS, &r);
        }
        if (limits.beforeExec)
            limits.beforeExec();
        if (limits.unprivileged && ::geteuid() == 0) {
            constexpr gid_t kNogroup = 65534;
            constexpr uid_t kNobody = 65534;
            if (::setgroups(0, nullptr) != 0 || ::setgid(kNogroup) != 0 || ::setuid(kNobody) != 0)
                ::_exit(125);
        }
    });
    p->start();
    return p;
}

// Waits for a command startCopy() began and gathers what it did.
inline ChildResult finishCopy(QProcess &p, bool readOutput = true)
{
    ChildResult result;
    if (!p.waitForFinished(120000)) {
        p.kill();
        p.waitForFinished();
        result.crashed = true;
        return result;
    }
    result.crashed = p.exitStatus() != QProcess::NormalExit;
    result.exitCode = p.exitCode();
    if (readOutput)
        result.out = p.readAllStandardOutput();
    result.err = p.readAllStandardError();
    return result;
}

// Runs rq54-copy with args; input goes to its standard input unless stdinFile is given.
inline ChildResult runCopy(const QStringList &args, const ChildLimits &limits = {}, const QByteArray &input = {},
                           const QString &stdinFile = {}, const QString &stdoutFile = {})
{
    const std::unique_ptr<QProcess> p = startCopy(args, limits, stdinFile, stdoutFile);
    if (!p->waitForStarted(10000))
        return ChildResult{};
    if (stdinFile.isEmpty()) {
        p->write(input);
        p->closeWriteChannel();
    }
    return finishCopy(*p, stdoutFile.isEmpty());
}

} // namespace testsupport
