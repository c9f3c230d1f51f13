// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

namespace rq54 {

// A file as the action names it: a path, kept both as the bytes the system takes and as text for
// messages, or (for the command line's "-") the standard input or output.
class FilePath
{
public:
    // A path as the window holds it. "-" here is a file of that name, not a stream.
    static FilePath fromString(const QString &path);
    // A path as the command line gave it, byte for byte: a name need not be valid UTF-8.
    static FilePath fromNative(QByteArray native);
    // Standard input when read, standard output when written.
    static FilePath standardStream();

    bool isStandardStream() const noexcept { return m_stream; }
    // The bytes the system takes (NUL-terminated, as QByteArray always is).
    const QByteArray &native() const noexcept { return m_native; }
    // The path as it stands in messages: exactly the text given, or the command line's bytes.
    const QByteArray &shownUtf8() const noexcept { return m_shownUtf8; }

private:
    QByteArray m_native;
    QByteArray m_shownUtf8;
    bool m_stream = false;
};

} // namespace rq54
