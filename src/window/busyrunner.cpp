// SPDX-License-Identifier: MIT
#include "busyrunner.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSocketNotifier>
#include <QTimer>

#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include <sys/eventfd.h>
#include <unistd.h>

namespace rq54 {

namespace {

// What the user does to windows, none of which may act while the program is busy.
bool isInput(QEvent::Type type) noexcept
{
    switch (type) {
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::Shortcut:
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::NonClientAreaMouseButtonPress:
    case QEvent::NonClientAreaMouseButtonRelease:
    case QEvent::NonClientAreaMouseButtonDblClick:
    case QEvent::NonClientAreaMouseMove:
    case QEvent::HoverEnter:
    case QEvent::HoverLeave:
    case QEvent::HoverMove:
    case QEvent::Wheel:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TouchCancel:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::TabletMove:
    case QEvent::Gesture:
    case QEvent::NativeGesture:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::DragLeave:
    case QEvent::Drop:
    case QEvent::Close:
        return true;
    default:
        return false;
    }
}

} // namespace

// The eventfd is non-blocking, so a read with nothing to take returns at once instead of hanging
// the event loop. A failure to create it is only kept here, errno included, and run returns it.
BusyRunner::BusyRunner(std::function<bool()> inputPassed, QObject *parent)
    : QObject(parent), m_inputPassed(std::move(inputPassed)), m_doneFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
      m_doneFdError(m_doneFd < 0 ? errno : 0)
{
}

BusyRunner::~BusyRunner()
{
    if (m_worker.joinable()) {
        {
            // The flag is set under the mutex; otherwise the worker could check its condition,
            // miss the notification and sleep on, and join would never return.
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_all();
        m_worker.join();
    }
    // Closed only after the join, because serve writes to it.
    if (m_doneFd >= 0)
        ::close(m_doneFd);
}

void BusyRunner::waitForWork() noexcept
{
    std::unique_lock lock(m_mutex);
    m_changed.wait(lock, [this] { return m_work == nullptr; });
}

void BusyRunner::serve() noexcept
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        // Waiting work goes before stopping: with both set, the work is run first and the thread
        // leaves on the next turn.
        m_changed.wait(lock, [this] { return m_stopping || m_work; });
        if (!m_work)
            return;
        // The mutex is free while the work runs, but m_work stays set, which is how waitForWork
        // knows that it has not ended.
        lock.unlock();
        std::exception_ptr failure;
        try {
            (*m_work)();
        } catch (...) {
            // Nothing may escape from this noexcept function, as that would end the program, so
            // the exception travels to run as a pointer.
            failure = std::current_exception();
        }
        lock.lock();
        // Stored under the same lock that clears m_work, so whoever sees the work ended also finds
        // its failure.
        m_failure = std::move(failure);
        m_work = nullptr;
        m_changed.notify_all();
        const quint64 one = 1;
        // Written with the mutex still held: waitForWork cannot return before this count is in the
        // eventfd, so the last read in run can clear it.
        [[maybe_unused]] const ssize_t told = ::write(m_doneFd, &one, sizeof one);
    }
}

std::exception_ptr BusyRunner::run(const std::function<void()> &work, const std::vector<std::function<void()>> &afterwards)
{
    Q_ASSERT(!m_busy);
    if (m_doneFd < 0)
        return std::make_exception_ptr(std::system_error(m_doneFdError, std::generic_category()));
    // std::thread says so when the system has no thread to give, where a thread pool would keep
    // the work queued for a thread that never comes.
    if (!m_worker.joinable()) {
        try {
            m_worker = std::thread([this] { serve(); });
        } catch (const std::system_error &e) {
            return std::make_exception_ptr(
                std::runtime_error(std::string("No thread could be started for the work (") + e.what() + ")"));
        } catch (...) {
            return std::current_exception();
        }
    }
    QEventLoop loop;
    std::exception_ptr failure;
    QSocketNotifier done(qintptr(m_doneFd), QSocketNotifier::Read);
    std::size_t next = 0;
    // Each call runs one step and schedules the next call. With two steps it is called three
    // times, the third ending the loop. The index moves on before the step runs, so one that
    // throws is not repeated and the later ones still run.
    std::function<void()> step = [&] {
        if (next == afterwards.size())
            return loop.quit();
        try {
            afterwards[next++]();
        } catch (...) {
            if (!failure)
                failure = std::current_exception();
        }
        // A timer, not a posted call: posted calls would all run in this same turn.
        QTimer::singleShot(1, &loop, step);
    };
    connect(&done, &QSocketNotifier::activated, &loop, [&] {
        quint64 count = 0;
        if (::read(m_doneFd, &count, sizeof count) != ssize_t(sizeof count))
            return;
        done.setEnabled(false);
        {
            const std::lock_guard lock(m_mutex);
            failure = std::move(m_failure);
        }
        step();
    });
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_busy = true;
    QCoreApplication::instance()->installEventFilter(this);
    {
        const std::lock_guard lock(m_mutex);
        // Only the address is handed over; the caller's function stays valid because run does not
        // return before waitForWork has.
        m_work = &work;
    }
    m_changed.notify_all();
    loop.exec();
    // The loop ends only after work has (the steps follow it), unless something quit every loop.
    waitForWork();
    quint64 count = 0;
    // Takes a count that the notifier did not get to read, which would otherwise signal the end of
    // the next run's work too early. Usually there is none and the read just fails.
    [[maybe_unused]] const ssize_t reset = ::read(m_doneFd, &count, sizeof count);
    {
        const std::lock_guard lock(m_mutex);
        if (!failure)
            failure = std::move(m_failure);
        m_failure = nullptr;
    }
    QCoreApplication::instance()->removeEventFilter(this);
    m_busy = false;
    QGuiApplication::restoreOverrideCursor();
    return failure;
}

bool BusyRunner::eventFilter(QObject *watched, QEvent *event)
{
    // While busy, input goes nowhere.
    if (m_busy && isInput(event->type()) && !m_inputPassed()) {
        // A close event starts out accepted, so swallowing it alone would still let the window
        // close.
        if (event->type() == QEvent::Close)
            event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace rq54
