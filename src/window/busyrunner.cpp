#include "busyrunner.h"

#include <QCoreApplication>
#include <QCursor>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QSemaphore>
#include <QTimer>

#include <utility>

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

BusyRunner::BusyRunner(std::function<bool()> inputPassed, QObject *parent)
    : QObject(parent), m_inputPassed(std::move(inputPassed))
{
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
}

BusyRunner::~BusyRunner()
{
    m_worker.waitForDone();
}

void BusyRunner::waitForWork() noexcept
{
    m_worker.waitForDone();
}

std::exception_ptr BusyRunner::run(const std::function<void()> &work, const std::vector<std::function<void()>> &afterwards)
{
    Q_ASSERT(!m_busy);
    QEventLoop loop;
    std::exception_ptr failure;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_busy = true;
    QCoreApplication::instance()->installEventFilter(this);
    QSemaphore done;
    std::size_t next = 0;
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
    bool started = false;
    try {
        m_worker.start([&failure, &work, &loop, &done, &step] {
            try {
                work();
            } catch (...) {
                failure = std::current_exception();
            }
            // Posted, so that it also ends the loop when work is done before the loop runs.
            QMetaObject::invokeMethod(&loop, step, Qt::QueuedConnection);
            done.release();
        });
        started = true;
    } catch (...) {
        failure = std::current_exception();
    }
    if (started) {
        loop.exec();
        done.acquire();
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
        if (event->type() == QEvent::Close)
            event->ignore();
        return true;
    }
    return QObject::eventFilter(watched, event);
}

} // namespace rq54
