#include "application.h"

#include "copyerror.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFileInfo>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QSemaphore>
#include <QSettings>
#include <QSocketNotifier>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

#include <fcntl.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace rq54 {

namespace {

Application *g_instance = nullptr;

// Some desktop styles underline a button's marked letter only while Alt is held; the letters work
// without Alt too (while a button has the focus), so they are always shown.
class MarkedLettersShown : public QProxyStyle
{
public:
    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_UnderlineShortcut)
            return 1;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

void runModally(QMessageBox &box)
{
    box.exec();
}

sigset_t endingSignals() noexcept
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
        sigaddset(&set, signal);
    return set;
}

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

// A modal box opened in the middle of a paint would paint the windows again from inside the paint.
bool isPainting(QEvent::Type type) noexcept
{
    return type == QEvent::Paint || type == QEvent::UpdateRequest || type == QEvent::UpdateLater;
}

} // namespace

void holdBackEndingSignals() noexcept
{
    const sigset_t ending = endingSignals();
    ::pthread_sigmask(SIG_BLOCK, &ending, nullptr);
}

QByteArray platformFor(const QByteArray &qpaPlatform, const QByteArray &display, const QByteArray &waylandDisplay)
{
    if (!qpaPlatform.isEmpty())
        return QByteArray();
    if (!display.isEmpty())
        return waylandDisplay.isEmpty() ? QByteArrayLiteral("xcb") : QByteArrayLiteral("xcb;wayland");
    if (!waylandDisplay.isEmpty())
        return QByteArrayLiteral("wayland");
    return QByteArray();
}

QtApplication::QtApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool QtApplication::notify(QObject *receiver, QEvent *event)
{
    const QEvent::Type type = event->type();
    try {
        return QApplication::notify(receiver, event);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        if (!g_instance) {
            // Nobody to report to: as an uncaught failure.
            std::rethrow_exception(failure);
        }
        // A handler of another thread's event cannot show a box; the GUI thread does.
        const bool elsewhere = QThread::currentThread() != thread();
        if (elsewhere || (isPainting(type) && !g_instance->isReporting())) {
            QMetaObject::invokeMethod(
                g_instance, [failure] { g_instance->ShowException(failure); }, Qt::QueuedConnection);
        } else {
            g_instance->ShowException(std::move(failure));
        }
        return false;
    }
}

QString reportText(const QString &message)
{
    QString text = message;
    if (!text.isEmpty() && !text.endsWith(u'.'))
        text += u'.';
    text += u"\r\rPress OK to ignore and risk data corruption.\rPress Cancel to kill the program."_s;
    return text;
}

QString failureMessage(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(std::move(failure));
    } catch (const CopyError &e) {
        return e.message();
    } catch (const std::bad_alloc &) {
        return u"Out of memory"_s;
    } catch (const std::exception &e) {
        return QString::fromLocal8Bit(e.what());
    } catch (...) {
        return QString();
    }
}

std::unique_ptr<QMessageBox> createReportBox(QWidget *owner, const QString &caption, const QString &text)
{
    auto box = std::make_unique<QMessageBox>(owner);
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowTitle(caption);
    box->setIcon(QMessageBox::Critical);
    box->setTextFormat(Qt::PlainText);
    // A label breaks lines at LF only; the text itself keeps its CRs.
    QString shown = text;
    shown.replace(u'\r', u'\n');
    box->setText(shown);
    QPushButton *ok = box->addButton(u"&OK"_s, QMessageBox::AcceptRole);
    QPushButton *cancel = box->addButton(u"Cancel"_s, QMessageBox::RejectRole);
    box->setDefaultButton(ok);
    box->setEscapeButton(cancel);
    return box;
}

QIcon mainIcon()
{
    QIcon icon;
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(u":/icons/rq54-%1.png"_s.arg(size), QSize(size, size));
    return icon;
}

Application::Application() : m_presenter(runModally)
{
    m_worker.setMaxThreadCount(1);
    m_worker.setExpiryTimeout(-1);
    Q_ASSERT(!g_instance);
    g_instance = this;
    // A file-size limit, or a FIFO chosen as destination whose reader has gone, then fails the
    // write, which "Do it" reports like any other failure, instead of killing the program.
    std::signal(SIGXFSZ, SIG_IGN);
    std::signal(SIGPIPE, SIG_IGN);
    // The program keeps no settings, but Qt's file dialog writes its folder history, view and
    // sidebar to the user's settings when it is destroyed and starts from them next time. A folder
    // that can never exist makes those writes fail and the reads come back empty.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, u"/dev/null"_s);
    if (!dynamic_cast<MarkedLettersShown *>(QApplication::style())) {
        auto style = std::make_unique<MarkedLettersShown>();
        style->setParent(QCoreApplication::instance());
        QApplication::setStyle(style.release()); // owned by the application object from here on
    }
    takeEndingSignals();
}

Application::~Application()
{
    m_worker.waitForDone();
    destroyForms();
    if (m_signalFd >= 0)
        ::close(m_signalFd);
    g_instance = nullptr;
}

void Application::takeEndingSignals()
{
    // Only where they are held back (holdBackEndingSignals) do they wait for the event loop;
    // elsewhere (a test's process) their default action stands.
    sigset_t held;
    if (::pthread_sigmask(SIG_BLOCK, nullptr, &held) != 0)
        return;
    const sigset_t ending = endingSignals();
    for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        if (sigismember(&held, signal) != 1 || sigismember(&ending, signal) != 1)
            return;
    }
    m_signalFd = ::signalfd(-1, &ending, SFD_NONBLOCK | SFD_CLOEXEC);
    if (m_signalFd < 0)
        return;
    m_signalNotifier = new QSocketNotifier(qintptr(m_signalFd), QSocketNotifier::Read, this);
    connect(m_signalNotifier, &QSocketNotifier::activated, this, [this] {
        signalfd_siginfo info;
        bool arrived = false;
        while (::read(m_signalFd, &info, sizeof info) == ssize_t(sizeof info))
            arrived = true;
        if (arrived)
            endOnSignal();
    });
}

void Application::endOnSignal()
{
    if (m_busy)
        m_endRequested = true;
    else
        Terminate();
}

void Application::runBusy(const std::function<void()> &work, const std::vector<std::function<void()>> &afterwards)
{
    Q_ASSERT(!m_busy);
    QEventLoop loop;
    std::exception_ptr failure;
    QGuiApplication::setOverrideCursor(Qt::WaitCursor);
    m_busy = true;
    m_endRequested = false;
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
    if (m_endRequested) {
        Terminate();
        return;
    }
    if (failure)
        std::rethrow_exception(failure);
}

void Application::destroyForms() noexcept
{
    // The main window last, as it was made first.
    while (!m_forms.empty())
        m_forms.pop_back();
}

Application &Application::instance() noexcept
{
    Q_ASSERT(g_instance);
    return *g_instance;
}

QString Application::Title() const
{
    if (!m_title.isEmpty())
        return m_title;
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

void Application::setTitle(const QString &title)
{
    m_title = title;
}

void Application::adoptForm(std::unique_ptr<QWidget> form)
{
    m_forms.push_back(std::move(form));
    if (m_forms.size() == 1)
        m_forms.front()->installEventFilter(this);
}

void Application::Run()
{
    if (QWidget *main = MainForm(); main && !m_terminated) {
        main->show();
        QCoreApplication::exec();
    }
    destroyForms();
}

void Application::Terminate()
{
    m_terminated = true;
    // Queued behind what is already waiting, like a message posted to the loop.
    QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
}

bool Application::eventFilter(QObject *watched, QEvent *event)
{
    // While busy, input goes nowhere; the error report, when one is up, takes its own.
    if (m_busy && !m_reporting && isInput(event->type())) {
        if (event->type() == QEvent::Close)
            event->ignore();
        return true;
    }
    // Closing the main window by the close box, Alt+F4 or the window menu ends the program as Quit does.
    if (watched == MainForm() && event->type() == QEvent::Close)
        Terminate();
    return QObject::eventFilter(watched, event);
}

void Application::setReportPresenter(ReportPresenter presenter)
{
    m_presenter = presenter ? std::move(presenter) : ReportPresenter(runModally);
}

void Application::ShowException(std::exception_ptr failure) noexcept
{
    if (m_reporting)
        endAtOnce();
    m_reporting = true;
    bool goOn = false;
    try {
        QWidget *owner = QApplication::activeWindow();
        if (!owner)
            owner = MainForm();
        std::unique_ptr<QMessageBox> box = createReportBox(owner, Title(), reportText(failureMessage(failure)));
        m_presenter(*box);
        QAbstractButton *clicked = box->clickedButton();
        goOn = clicked && box->buttonRole(clicked) == QMessageBox::AcceptRole;
    } catch (...) {
        endAtOnce();
    }
    m_reporting = false;
    if (!goOn)
        endAtOnce();
}

void Application::endAtOnce() noexcept
{
    // As at the normal end: the window goes without being asked, then the process, with 0. Nothing
    // returns from here, so no frame still running a handler of the window is resumed.
    if (!m_ending) {
        m_ending = true;
        // Work still running may be writing a file: ending in its middle would leave it half done.
        m_worker.waitForDone();
        destroyForms();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace rq54
