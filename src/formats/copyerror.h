// SPDX-License-Identifier: MIT
#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <new>

namespace rq54 {

class FilePath;

// A failure of loading, massaging or saving. It carries the text the user is shown, as it stands,
// and, where a system call's failure is the cause, that call's errno.
class CopyError : public std::exception
{
public:
    explicit CopyError(QString message, int systemError = 0)
        : m_message(std::move(message)), m_utf8(m_message.toUtf8()), m_systemError(systemError)
    {
    }
    // A message whose bytes are given as they are to be printed (a command-line path need not be
    // valid UTF-8); message() is their best reading as text.
    explicit CopyError(QByteArray bytes, int systemError = 0)
        : m_message(QString::fromUtf8(bytes)), m_utf8(std::move(bytes)), m_systemError(systemError)
    {
    }

    const QString &message() const noexcept { return m_message; }
    // The message's bytes: UTF-8, or a command-line path's bytes as given.
    const char *what() const noexcept override { return m_utf8.constData(); }
    const QByteArray &bytes() const noexcept { return m_utf8; }
    // The errno of the system call whose failure this is, or of the call a check of ours spared
    // (a folder where a file was wanted: EISDIR; past the file-size limit: EFBIG); 0 where no call
    // is the cause (a rule of ours refused, or memory ran out). The message never includes it; a
    // caller may add it.
    int systemError() const noexcept { return m_systemError; }

    static CopyError unableToOpen(const FilePath &path, int systemError = 0);
    static CopyError unableToCreate(const FilePath &path, int systemError = 0);
    static CopyError streamWrite(int systemError = 0);
    static CopyError streamRead(int systemError = 0);
    static CopyError outOfMemory();

private:
    QString m_message;
    QByteArray m_utf8;
    int m_systemError = 0;
};

// Runs f with memory exhaustion turned into the failure the user is shown, "Out of memory".
template <typename F> decltype(auto) withOutOfMemoryReported(F &&f)
{
    try {
        return f();
    } catch (const std::bad_alloc &) {
        throw CopyError::outOfMemory();
    }
}

} // namespace rq54
