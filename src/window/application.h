// SPDX-License-Identifier: MIT
#pragma once

#include <QApplication>
#include <QByteArray>
#include <QIcon>
#include <QObject>
#include <QString>

#include <exception>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

class QMessageBox;
class QTimer;
class QWidget;

namespace rq54 {

class BusyRunner;
class EndingSignalWatch;

// Which Qt platform plugin the program asks for, given its environment: an explicit QT_QPA_PLATFORM
// stands (empty result: Qt's own choice); with an X server (DISPLAY, XWayland included) the X11
// plugin, since only there the window is placed where it belongs, falling back to Wayland; on a
// Wayland session without one the Wayland plugin instead of an abort. With neither, Qt decides.
QByteArray platformFor(const QByteArray &qpaPlatform, const QByteArray &display, const QByteArray &waylandDisplay);

// Qt's application object, made first in main, before the program's own Application. Every event
// of the program passes through its notify(), so that is the one boundary a failure stops at,
// whichever handler threw it (keys, mouse, input methods, paint, timers, queued calls): Qt's own
// code is not built to be unwound, so nothing goes past here, and the failure goes to the
// Application's error report.
class EventBoundary : public QApplication
{
    Q_OBJECT

public:
    EventBoundary(int &argc, char **argv);
    bool notify(QObject *receiver, QEvent *event) override;
};

// The report's text for a failure's message: the message with a full stop unless it is empty or has
// one, then CR CR, the OK line, CR and the Cancel line. The breaks are carriage returns only.
QString reportText(const QString &message);

// What a failure says: a CopyError's own message, "Out of memory" for std::bad_alloc, what() of any
// other std::exception, and nothing for anything else.
QString failureMessage(std::exception_ptr failure);

// The report box, not yet shown: caption, text as plain text with its carriage returns shown as line
// breaks, the error icon, "&OK" (the default) and "Cancel" (also taken by Esc and the close box).
std::unique_ptr<QMessageBox> createReportBox(QWidget *owner, const QString &caption, const QString &text);

// The program's icon in all its sizes.
QIcon mainIcon();

// The application object: the title, the one main window it owns, the event loop, the ending of the
// program and the error report. Exactly one exists while it lives; handlers reach it by instance().
class Application : public QObject
{
    Q_OBJECT

public:
    Application();
    ~Application() override;

    static Application &instance() noexcept;

    // Empty until set; while empty the executable's file name without its extension stands in.
    QString Title() const;
    void setTitle(const QString &title);

    // Creates a window owned by the application; its constructor runs its creation handler. The
    // first one made is the main window.
    template <class Form>
    Form &CreateForm()
    {
        auto form = std::make_unique<Form>();
        Form &created = *form;
        adoptForm(std::move(form));
        return created;
    }
    QWidget *MainForm() const noexcept { return m_forms.empty() ? nullptr : m_forms.front().get(); }

    // Shows the main window and runs the event loop until Terminate; then destroys the window
    // without asking it.
    void Run();
    // Ends the event loop once the events already waiting have been handled; closes nothing. While
    // busy, once the work is over, or at once as an ending signal does (endOnSignal).
    void Terminate();
    bool Terminated() const noexcept { return m_terminated; }

    // The error report for a failure caught at a handler's boundary. Returns when the user chose OK;
    // otherwise, or when a report is already being handled, the program ends here with exit code 0.
    void ShowException(std::exception_ptr failure) noexcept;

    // How the report box is put in front of the user; the default runs it modally. A test may answer
    // it instead (press one of its buttons) and look at what it shows.
    using ReportPresenter = std::function<void(QMessageBox &box)>;
    void setReportPresenter(ReportPresenter presenter);
    bool isReporting() const noexcept { return m_reporting; }

    // Runs work on a thread of its own, then the steps afterwards, with all input dropped meanwhile
    // (BusyRunner). Returns once they have ended; a failure of work is thrown here, a thread that
    // cannot start among them. An end asked for meanwhile (Quit, an ending signal) ends the program
    // once work is over, its failure unsaid.
    void runBusy(const std::function<void()> &work, const std::vector<std::function<void()>> &afterwards = {});
    bool isBusy() const noexcept;

    // What an ending signal (SIGINT, SIGTERM, SIGHUP, SIGQUIT) does: while idle, end the program
    // as Quit does; while busy, the same once the work is over, or at once while the work writes
    // where an end harms nothing (EndingHarmless), as into a FIFO that may never be read.
    void endOnSignal();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void adoptForm(std::unique_ptr<QWidget> form);
    void destroyForms() noexcept;
    [[noreturn]] void endAtOnce() noexcept;
    void endLoop();
    void endAfterWork();
    [[noreturn]] void endAtOnceDuringWork() noexcept;

    QString m_title;
    std::vector<std::unique_ptr<QWidget>> m_forms;
    ReportPresenter m_presenter;
    BusyRunner *m_runner = nullptr;               // a child of this object
    EndingSignalWatch *m_endingSignals = nullptr; // a child of this object
    QTimer *m_endWatch = nullptr;                 // a child of this object
    bool m_terminated = false;
    bool m_reporting = false;
    bool m_ending = false;
    bool m_endRequested = false;
};

// Runs the handler of a press that reached a button, unless the program is busy: whatever reaches a
// button while work runs (assistive technology's press, a queued call, a call) is dropped, as the
// busy runner drops the user's own input.
template <class Body>
void unlessBusy(Body &&body) noexcept;

// Runs one handler's body. A failure must not travel on through Qt's signal and event machinery, so
// it stops here: the rest of the body is skipped and the failure goes to the error report.
template <class Body>
void guarded(Body &&body) noexcept
{
    try {
        std::forward<Body>(body)();
    } catch (...) {
        Application::instance().ShowException(std::current_exception());
    }
}

template <class Body>
void unlessBusy(Body &&body) noexcept
{
    if (!Application::instance().isBusy())
        guarded(std::forward<Body>(body));
}

} // namespace rq54
