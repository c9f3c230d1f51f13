// SPDX-License-Identifier: MIT
#pragma once

// What the system says of memory, for benchmarks that skip what does not fit or print their peak.
#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>

namespace benchmemory {

// A field of a /proc file given in kB ("MemAvailable:", "VmHWM:"), in KiB; 0 where there is none.
inline qint64 procKiB(const QString &path, QByteArrayView field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

inline qint64 availableBytes()
{
    return procKiB(QStringLiteral("/proc/meminfo"), "MemAvailable:") * 1024;
}

// The process's resident peak (since it started, or since the peak was last reset).
inline qint64 peakResidentBytes()
{
    return procKiB(QStringLiteral("/proc/self/status"), "VmHWM:") * 1024;
}

} // namespace benchmemory
