// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>

namespace rq54 {

// A name for a new file beside the destination: hidden, and after the destination's own name
// (".dest.txt.rq54-XXXXXX"), so that one a kill left behind tells which file it was to become. The
// destination's name is cut, between two characters, where the whole would pass the folder's limit
// on a name's length.
QByteArray temporaryNameFor(const QByteArray &destinationName, int folder);

// Gives an unnamed file the name in the folder (the file system's own linking by descriptor, or the
// process's link to it where that needs a privilege). False with errno set.
bool linkInto(int fd, int folder, const QByteArray &name) noexcept;

// The name a new file has beside the destination until it takes the destination's place; removed
// with it, whatever ends the writer (a constructor that throws included).
class TemporaryName
{
public:
    TemporaryName() = default;
    TemporaryName(const TemporaryName &) = delete;
    TemporaryName &operator=(const TemporaryName &) = delete;
    ~TemporaryName();

    void set(int folder, QByteArray name) noexcept;
    // Once the file has taken the destination's place under that name, or was never made.
    void forget() noexcept { m_name.clear(); }
    bool isSet() const noexcept { return !m_name.isEmpty(); }
    const QByteArray &name() const noexcept { return m_name; }

private:
    int m_folder = -1;
    QByteArray m_name;
};

} // namespace rq54
