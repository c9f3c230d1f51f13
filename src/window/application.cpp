// SPDX-License-Identifier: MIT
#include "application.h"

#include "busyrunner.h"
#include "copyerror.h"
#include "endingsignals.h"
#include "endingsignalwatch.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCoreApplication>
#include <QEvent>
#include <QFileInfo>
#include <QMessageBox>
#include <QProxyStyle>
#include <QPushButton>
#include <QSettings>
#include <QThread>
#include <QTimer>
#include <QWidget>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <new>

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

// A modal box opened in the middle of a paint would paint the windows again from inside the paint.
bool isPainting(QEvent::Type type) noexcept
{
    return type == QEvent::Paint || type == QEvent::UpdateRequest || type == QEvent::UpdateLater;
}

} // namespace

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

EventBoundary::EventBoundary(int &argc, char **argv) : QApplication(argc, argv) {}

bool EventBoundary::notify(QObject *receiver, QEvent *event)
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
    // While the error report is up during work, it takes its own input.
    m_runner = new BusyRunner([this] { return m_reporting; }, this);
    m_endingSignals = new EndingSignalWatch(this);
    connect(m_endingSignals, &EndingSignalWatch::arrived, this, &Application::endOnSignal);
}

Application::~Application()
{
    m_runner->waitForWork();
    destroyForms();
    g_instance = nullptr;
}

bool Application::isBusy() const noexcept
{
    return m_runner->isBusy();
}

void Application::endOnSignal()
{
    if (isBusy())
        endAfterWork();
    else
        Terminate();
}

void Application::endLoop()
{
    // Qt's quit asks every window whether it may close, which the busy runner refuses for it.
    if (isBusy())
        endAfterWork();
    else
        QCoreApplication::quit();
}

void Application::endAfterWork()
{
    m_endRequested = true;
    // A write that waits on a reader may wait for ever, and where nothing of ours would be left half
    // done the user's end need not wait for it.
    if (EndingHarmless::now())
        endAtOnceDuringWork();
    if (!m_endWatch) {
        m_endWatch = new QTimer(this);
        connect(m_endWatch, &QTimer::timeout, this, [this] {
            if (EndingHarmless::now())
                endAtOnceDuringWork();
        });
    }
    m_endWatch->start(100);
}

void Application::endAtOnceDuringWork() noexcept
{
    // Work still holds the boxes' stores, so the window is not destroyed under it.
    std::fflush(nullptr);
    std::_Exit(0);
}

void Application::runBusy(const std::function<void()> &work, const std::vector<std::function<void()>> &afterwards)
{
    const std::exception_ptr failure = m_runner->run(work, afterwards);
    if (m_endWatch)
        m_endWatch->stop();
    if (m_endRequested) {
        m_endRequested = false;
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
    QMetaObject::invokeMethod(this, &Application::endLoop, Qt::QueuedConnection);
}

bool Application::eventFilter(QObject *watched, QEvent *event)
{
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
        m_runner->waitForWork();
        destroyForms();
    }
    std::fflush(nullptr);
    std::_Exit(0);
}

} // namespace rq54
