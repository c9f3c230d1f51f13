// SPDX-License-Identifier: MIT
#include "temporaryname.h"

#include <QRandomGenerator>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>

#include <fcntl.h>
#include <unistd.h>

namespace rq54 {

namespace {

// Makes up a random name beside a destination, links an unnamed file to it and unlinks it when its
// TemporaryName ends; a name already taken shows up as EEXIST from linkInto().
constexpr char kMark[] = ".rq54-";
constexpr qsizetype kRandomLetters = 6;

} // namespace

QByteArray temporaryNameFor(const QByteArray &destinationName, int folder)
{
    static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const long limit = ::fpathconf(folder, _PC_NAME_MAX);
    const qsizetype most = limit > 0 ? qsizetype(limit) : NAME_MAX;
    // The leading dot, the mark and the letters.
    const qsizetype room = most - 1 - qsizetype(sizeof kMark - 1) - kRandomLetters;
    // With a limit of 255, room is 255 - 1 - 6 - 6 = 242, the most bytes of the destination's name
    // kept.
    qsizetype kept = std::clamp<qsizetype>(room, 0, destinationName.size());
    // destinationName[kept] is the first byte dropped; while it continues a UTF-8 character, the
    // cut moves back.
    while (kept > 0 && kept < destinationName.size() && (uchar(destinationName[kept]) & 0xC0) == 0x80)
        --kept;
    QByteArray name;
    if (kept > 0)
        name = '.' + destinationName.first(kept);
    name += kMark;
    for (qsizetype i = 0; i < kRandomLetters; ++i)
        name += kLetters[QRandomGenerator::global()->bounded(int(sizeof kLetters - 1))];
    return name;
}

bool linkInto(int fd, int folder, const QByteArray &name) noexcept
{
    if (::linkat(fd, "", folder, name.constData(), AT_EMPTY_PATH) == 0)
        return true;
    // linkat() gives ENOENT where AT_EMPTY_PATH lacks its privilege; the /proc route would not
    // cure others, such as EEXIST.
    if (errno != ENOENT && errno != EPERM)
        return false;
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    return ::linkat(AT_FDCWD, self, folder, name.constData(), AT_SYMLINK_FOLLOW) == 0;
}

TemporaryName::~TemporaryName()
{
    if (!m_name.isEmpty())
        ::unlinkat(m_folder, m_name.constData(), 0);
}

void TemporaryName::set(int folder, QByteArray name) noexcept
{
    // The descriptor is borrowed: it must stay open until the destructor has run or forget() was
    // called.
    m_folder = folder;
    m_name = std::move(name);
}

} // namespace rq54
