// SPDX-License-Identifier: MIT
#include "application.h"
#include "copyerror.h"
#include "filepath.h"
#include "rq054u1.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QCompleter>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileSystemModel>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QContextMenuEvent>
#include <QCursor>
#include <QMenu>
#include <QScrollBar>
#include <QInputMethodEvent>
#include <QPainter>
#include <QWheelEvent>

#include <QThread>

#include <QAccessible>
#include <QSocketNotifier>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// A file that cannot be opened gives a marker text rather than an empty array. An empty file and a
// missing one then compare differently, which matters to the "empty" row of doIt(), where no bytes
// is the right result.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return "<cannot open>";
    return file.readAll();
}

// Opening with WriteOnly cuts an existing file to nothing first, so no old bytes remain behind
// shorter new ones. A partial write counts as failure, since the count must equal the size asked
// for.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

// A FIFO for a destination, open for reading here so that the program's write finds a reader, but
// read only once released: until then a write of more than a pipe holds cannot finish, and "Do it"
// stays busy for as long as a test needs. Once released, whatever comes is read in the event loop,
// whichever loop runs, and a writer that comes again later is read too.
class HeldFifo
{
public:
    // A path that exists already makes mkfifo() fail, and then m_fd stays -1 and isOpen() tells
    // it. O_NONBLOCK lets the open for reading return though no writer has come yet, and lets
    // drain() find the pipe empty without waiting.
    explicit HeldFifo(const QString &path)
    {
        if (::mkfifo(QFile::encodeName(path).constData(), 0600) == 0)
            m_fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    // The notifier goes before the descriptor is closed, so that the event loop does not watch a
    // number that is no longer open. A pending re-enabling timer goes with it, as the notifier is
    // that timer's context. Closing the reading end also frees a writer still blocked on the full
    // pipe.
    ~HeldFifo()
    {
        m_notifier.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // One object owns the descriptor, and a copy would close it a second time. The lambdas in
    // release() hold this object's address as well.
    HeldFifo(const HeldFifo &) = delete;
    HeldFifo &operator=(const HeldFifo &) = delete;

    bool isOpen() const { return m_fd >= 0; }
    // Call it only when isOpen() is true and from a thread with an event loop, for the notifier
    // works through that loop. The notifier is both sender and context of the connection, so
    // dropping it ends the reading.
    void release()
    {
        m_notifier = std::make_unique<QSocketNotifier>(qintptr(m_fd), QSocketNotifier::Read);
        QObject::connect(m_notifier.get(), &QSocketNotifier::activated, m_notifier.get(), [this] {
            if (drain())
                return;
            // No writer: a FIFO then reads as at its end at once; look again a little later.
            m_notifier->setEnabled(false);
            // At its end a FIFO counts as readable all the time, so an enabled notifier would fire
            // without pause and keep the loop spinning. Ten milliseconds off between two looks
            // leaves room for other events and still catches a writer that comes back.
            QTimer::singleShot(10, m_notifier.get(), [this] { m_notifier->setEnabled(true); });
        });
    }
    // Reads what is waiting; false when no writer has it open.
    bool drain()
    {
        // Each read takes up to 65536 bytes, and the loop goes on until the pipe has no more to
        // give, however much a writer put in.
        char buffer[1 << 16];
        for (;;) {
            // Three outcomes: a positive count is data and the loop goes round again; 0 means that
            // no writer has the FIFO open, and drain() returns false; -1, as for a pipe that is
            // empty but still has a writer, returns true.
            const ssize_t got = ::read(m_fd, buffer, sizeof buffer);
            if (got > 0)
                m_received.append(buffer, got);
            else
                return got < 0;
        }
    }
    const QByteArray &received() const { return m_received; }

private:
    // Stays -1 unless both mkfifo() and open() succeed; the destructor closes nothing in that
    // case.
    int m_fd = -1;
    std::unique_ptr<QSocketNotifier> m_notifier;
    QByteArray m_received;
};

// A press as assistive technology makes it, through the button's action interface.
void pressByAction(QAbstractButton *button)
{
    // A button without an accessible interface or without actions is passed over silently, so a
    // test must prove by its own checks that the press had a chance to do something. Qt's press
    // action animates the button and clicks it a moment later, not inside this call.
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(button);
    if (accessible && accessible->actionInterface())
        accessible->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
}

// GCC tells of the address sanitizer by a macro, clang only through __has_feature.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
// __has_feature is asked in an #if of its own because a preprocessor that lacks it could not even
// parse the call, not behind a false && either. The result is a constant rather than a macro, so
// the tests can use it in an ordinary if before QSKIP.
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
// Defined together with the include, so that QtOwnLeaksIgnored calls the leak checker just in the
// builds that have its header.
#define RQ54_LEAK_CHECK_API 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/lsan_interface.h>
#define RQ54_LEAK_CHECK_API 1
#endif
#endif

// A failure thrown from a mouse handler unwinds through QApplication::notify, which Debian's
// QtWidgets and QtGui build without exception support: the unwinding skips the destructors of
// Qt's own copy of the mouse event there, a few hundred bytes once per failed handler (the price
// of reaching the report instead of ending the program), and a guard on the receiver that is never
// let go. The leak checker is told to look away from what that one case allocates, receiver and
// window included, and from nothing else.
struct QtOwnLeaksIgnored
{
#ifdef RQ54_LEAK_CHECK_API
    // Allocations made by this thread between the two calls are left out of the leak report. The
    // calls are counted, so each disable needs its enable; tying them to an object's life keeps
    // them paired when a QVERIFY returns early.
    QtOwnLeaksIgnored() { __lsan_disable(); }
    ~QtOwnLeaksIgnored() { __lsan_enable(); }
#else
    // Needed because the deleted copy constructor below, being a declared constructor, keeps the
    // compiler from supplying a default one; without this line emplace() would not compile in a
    // build without the leak checker.
    QtOwnLeaksIgnored() = default;
#endif
    // A copy would call the enabling function twice for one disabling, and the count would no
    // longer balance.
    QtOwnLeaksIgnored(const QtOwnLeaksIgnored &) = delete;
    QtOwnLeaksIgnored &operator=(const QtOwnLeaksIgnored &) = delete;
};

// The last two lines of a report, shared by the tests of the text function and those of the box,
// which differ in the line breaks they put around them.
const QString OkLine = u"Press OK to ignore and risk data corruption."_s;
const QString CancelLine = u"Press Cancel to kill the program."_s;

// A widget whose handler of one kind fails once when told to, and counts what it handled.
class FailingWidget : public QWidget
{
public:
    // The kind that is to throw next; empty when nothing is to fail. handle() clears it as it
    // throws, so one setting gives one failure.
    QString failIn;
    // Gains an entry for each event that went through. A window system may ask for more paints
    // than a test does, so look for a kind in it rather than count on an exact list.
    QStringList handled;

    // An interval of 0 fires at the next turn of the event loop, not inside this call.
    void startFailingTimer() { m_timer = startTimer(0); }

protected:
    void keyPressEvent(QKeyEvent *) override { handle(u"key"_s); }
    void mousePressEvent(QMouseEvent *) override { handle(u"mouse"_s); }
    void wheelEvent(QWheelEvent *) override { handle(u"wheel"_s); }
    void contextMenuEvent(QContextMenuEvent *) override { handle(u"context menu"_s); }
    void inputMethodEvent(QInputMethodEvent *) override { handle(u"input method"_s); }
    void timerEvent(QTimerEvent *) override
    {
        // Stopped before handle() may throw: left running, a zero timer would fire again at every
        // turn of the loop, and one order from the test would be handled many times.
        killTimer(m_timer);
        handle(u"timer"_s);
    }
    void paintEvent(QPaintEvent *) override
    {
        // A local painter is ended by the unwinding when handle() throws below, so the failure
        // does not leave painting open on the widget.
        QPainter painter(this);
        painter.fillRect(rect(), Qt::white);
        handle(u"paint"_s);
    }

public:
    // Public because the "queued call" kind has no event handler of its own: deliver() posts a
    // lambda that calls this directly.
    void handle(const QString &kind)
    {
        if (failIn == kind) {
            // Cleared before the throw, since nothing after it runs. The second delivery of the
            // same kind then succeeds, and an empty failIn proves to the test that the failure
            // really came from here.
            failIn.clear();
            throw std::runtime_error("failed in a handler");
        }
        handled << kind;
    }

private:
    int m_timer = 0;
};

// The input kinds are handled before this returns, while "timer", "paint" and "queued call" are
// only asked for here and happen in a later turn of the loop. Callers therefore wait with QTRY_
// macros. A kind not listed does nothing, and the wait for it runs out.
void deliver(FailingWidget &widget, const QString &kind)
{
    if (kind == u"key") {
        QTest::keyClick(&widget, Qt::Key_X);
    } else if (kind == u"mouse") {
        QTest::mouseClick(&widget, Qt::LeftButton);
    } else if (kind == u"wheel") {
        // The angle of 120 is one notch of an ordinary wheel; the empty point before it says that
        // no pixel distance is known.
        QWheelEvent wheel(QPointF(5, 5), widget.mapToGlobal(QPointF(5, 5)), QPoint(), QPoint(0, 120), Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        // sendEvent() delivers at once and leaves the event with the caller, so an event on the
        // stack will do here and in the branches below.
        QApplication::sendEvent(&widget, &wheel);
    } else if (kind == u"context menu") {
        QContextMenuEvent menu(QContextMenuEvent::Keyboard, QPoint(5, 5), widget.mapToGlobal(QPoint(5, 5)));
        QApplication::sendEvent(&widget, &menu);
    } else if (kind == u"input method") {
        QInputMethodEvent input;
        input.setCommitString(u"x"_s);
        QApplication::sendEvent(&widget, &input);
    } else if (kind == u"timer") {
        widget.startFailingTimer();
    } else if (kind == u"paint") {
        widget.update();
    } else if (kind == u"queued call") {
        // The widget is also the context of the call, so a call still queued when the widget dies
        // is dropped and the reference in the lambda is not used after its end.
        QMetaObject::invokeMethod(&widget, [&widget] { widget.handle(u"queued call"_s); }, Qt::QueuedConnection);
    }
}

} // namespace

// What one report looked like, as the user would have been shown it.
struct ShownReport
{
    QString caption;
    // Taken from the box, where the lines are parted by \n, while rq54::reportText() gives them
    // parted by \r. Comparing the two needs the replacement made in failuresReachTheReport().
    QString text;
};

class TestWindow : public QObject
{
    Q_OBJECT

private:
    // Owns the window that w points to. Where a test lets Run() finish, the window is gone before
    // cleanup(), and the test sets w to null itself.
    std::unique_ptr<rq54::Application> app;
    TRQ054f1 *w = nullptr;
    std::unique_ptr<QTemporaryDir> dir;
    // Filled by the presenter that init() installs, in the order the reports come; a test that
    // sets a presenter of its own has to fill it if it wants to look here.
    std::vector<ShownReport> reports;
    // Answers for the two dialogs, taken in order; an empty optional is a cancel.
    std::deque<std::optional<QString>> openAnswers, saveAnswers;

    // Builds a path and creates nothing. The name may hold a folder part, as "no such
    // folder/out.txt" does.
    QString file(const QString &name) const { return dir->filePath(name); }
    bool specdSource() const { return w->boSpecdSource; }
    bool specdDest() const { return w->boSpecdDest; }
    // Goes through the two buttons, as a user would, so labels, flags and the lock change
    // together. It relies on the executors from init(), so a test that sets its own must call this
    // first. Neither file has to exist, for choosing opens nothing.
    void makeReady(const QString &source, const QString &dest)
    {
        openAnswers.push_back(source);
        saveAnswers.push_back(dest);
        w->buSpecSource->click();
        w->buDest->click();
    }
    // Runs the window in a child process as the program runs it (report_child.cpp plays the
    // scenario), offscreen, with its settings kept in the case's folder: the file dialogs it makes
    // must leave none.
    void startChild(QProcess &child, const QString &scenario, const QString &files,
                    const QProcessEnvironment &extra = {})
    {
        // Starts from the test's own environment, so that the child finds its libraries as the
        // test does. The call returns once the start is under way; waiting for the child is left
        // to the caller.
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
        // The "config" folder is not made here. reportEndings() later lists it, and a missing
        // folder and an empty one both give the empty list it asks for.
        env.insert(u"XDG_CONFIG_HOME"_s, file(u"config"_s));
        // Put in last, so a variable in extra wins over one of the same name set above.
        env.insert(extra);
        child.setProcessEnvironment(env);
        child.start(QStringLiteral(RQ54_REPORT_CHILD), {scenario, files});
    }
    void showAndActivate()
    {
        w->show();
        w->activateWindow();
        // The focus tests depend on this: QApplication::focusWidget() is null while no window of
        // the program is active. A failed check returns from this helper alone, and the calling
        // test goes on, already marked as failed.
        QVERIFY(QTest::qWaitForWindowActive(w));
    }

private Q_SLOTS:
    void init();
    void cleanup();

    void placement_data();
    void placement();
    void placementOnThePrimaryScreen();
    void creationResults();
    void iconHasEverySize();
    void componentLayout_data();
    void componentLayout();
    void labelsFitTheirTextAndAreCutAtTheEdge();

    void stateMachine_data();
    void stateMachine();
    void pathLabelShowsThePathAsTyped();

    void keys_data();
    void keys();
    void tabVisitsEnabledButtonsOnly_data();
    void tabVisitsEnabledButtonsOnly();
    void enterInTheDestinationBoxDoesNothing();

    void dialogSettings_data();
    void dialogSettings();
    void filterListsNamesWithoutADot();
    void dialogListsFilesMadeWhileItWasClosed();
    void dialogsRememberTheirLastFile();
    void realDialogAcceptsANewNameAndKeepsTheCurrentFolder();
    void typedNameIsTakenAsTyped_data();
    void typedNameIsTakenAsTyped();
    void noCompletionListOutlivesTheDialog();

    void reportText_data();
    void reportText();
    void failureMessage_data();
    void failureMessage();
    void reportBox();
    void okInTheReportGoesOn();
    void failuresReachTheReport_data();
    void failuresReachTheReport();
    void reportEndings_data();
    void reportEndings();
    void failuresAnywhereReachTheReport_data();
    void failuresAnywhereReachTheReport();
    void failureOnAnotherThreadReachesTheReport();
    void endingSignals_data();
    void endingSignals();
    void platformChoice_data();
    void platformChoice();

    void quitAndCloseEndTheLoop_data();
    void quitAndCloseEndTheLoop();

    void doIt_data();
    void doIt();
    void doItTakesNoInputMeanwhile_data();
    void doItTakesNoInputMeanwhile();
    void doItIsBusyForEveryWayIn_data();
    void doItIsBusyForEveryWayIn();
    void endRequestedDuringDoItEndsTheProgramAfterIt_data();
    void endRequestedDuringDoItEndsTheProgramAfterIt();
    void programStartsOrEndsUnderAnAddressSpaceLimit_data();
    void programStartsOrEndsUnderAnAddressSpaceLimit();
};

// Sets up in the order of need: the application object makes the window, and the window owns the
// dialogs that receive their executors at the end. The queues are emptied because they belong to
// the test object, which lives through all rows.
void TestWindow::init()
{
    app = std::make_unique<rq54::Application>();
    w = &app->CreateForm<TRQ054f1>();
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    reports.clear();
    openAnswers.clear();
    saveAnswers.clear();
    // Answers by clicking the default button, OK, so the program goes on after a failure. A test
    // that expects none must check that reports is empty, because a report stops nothing here.
    app->setReportPresenter([this](QMessageBox &box) {
        reports.push_back({box.windowTitle(), box.text()});
        box.defaultButton()->click();
    });
    auto answer = [](std::deque<std::optional<QString>> &answers) {
        // The capture refers to the deque given to answer(), a member of the test, and not to the
        // parameter, so it stays valid after answer() has returned. Answers pushed later are seen,
        // since nothing is copied.
        return [&answers](FileDialog &) -> std::optional<QString> {
            // No answer left and an empty answer at the front both cancel, but only the second is
            // taken off. With the queue {"/a", nullopt} the calls give "/a", a cancel, and from
            // then on a cancel each time.
            if (answers.empty() || !answers.front()) {
                if (!answers.empty())
                    answers.pop_front();
                return std::nullopt;
            }
            // Copied out before pop_front() destroys the element it comes from.
            const QString path = *answers.front();
            answers.pop_front();
            return path;
        };
    };
    w->OpenDialog1->setExecutor(answer(openAnswers));
    w->SaveDialog1->setExecutor(answer(saveAnswers));
}

void TestWindow::cleanup()
{
    // The window goes with its application, w is cleared so that it does not point at freed
    // memory, and the folder is removed last, when no window is left that could be using it.
    app.reset();
    w = nullptr;
    dir.reset();
}

// ---- Creation and placement -------------------------------------------------------------------

void TestWindow::placement_data()
{
    QTest::addColumn<QRect>("screen");
    QTest::addColumn<QSize>("client");
    // The expected corner puts the middle of the client area at half the screen's width and a
    // third of its height, each division rounded down: 1920/2 - 440/2 = 740 and 1080/3 - 264/2 =
    // 360 - 132 = 228.
    QTest::addColumn<QPoint>("corner");
    QTest::newRow("1920x1080") << QRect(0, 0, 1920, 1080) << QSize(440, 264) << QPoint(740, 228);
    QTest::newRow("1280x1024") << QRect(0, 0, 1280, 1024) << QSize(440, 264) << QPoint(420, 209);
    QTest::newRow("1366x768") << QRect(0, 0, 1366, 768) << QSize(440, 264) << QPoint(463, 124);
    // Odd screen sizes round down before the subtraction: 1001/2 = 500 gives 500 - 220 = 280, and
    // 751/3 = 250 gives 250 - 132 = 118.
    QTest::newRow("odd 1001x751") << QRect(0, 0, 1001, 751) << QSize(440, 264) << QPoint(280, 118);
    // Screen and client are halved separately: 441/2 = 220 and 265/2 = 132, so the corner equals
    // that of 440x264. Halving the difference instead, (1920 - 441)/2, would give 739.
    QTest::newRow("odd client 441x265") << QRect(0, 0, 1920, 1080) << QSize(441, 265) << QPoint(740, 228);
    // The corner is not held inside the screen: 300/2 - 220 = -70 and 200/3 - 132 = 66 - 132 =
    // -66.
    QTest::newRow("screen smaller than the window") << QRect(0, 0, 300, 200) << QSize(440, 264) << QPoint(-70, -66);
    QTest::newRow("3840x2160") << QRect(0, 0, 3840, 2160) << QSize(440, 264) << QPoint(1700, 588);
    // The screen's own origin is added to the result: 1280 + 740 = 2020 across, with the height
    // unchanged at 228.
    QTest::newRow("primary right of another screen") << QRect(1280, 0, 1920, 1080) << QSize(440, 264)
                                                     << QPoint(2020, 228);
    // The same for the other axis: 1024 + 1024/3 - 132 = 1024 + 209 = 1233.
    QTest::newRow("primary below another screen") << QRect(0, 1024, 1280, 1024) << QSize(440, 264)
                                                  << QPoint(420, 1233);
}

void TestWindow::placement()
{
    QFETCH(QRect, screen);
    QFETCH(QSize, client);
    QFETCH(QPoint, corner);
    QCOMPARE(formCorner(screen, client), corner);
}

void TestWindow::placementOnThePrimaryScreen()
{
    const QRect screen = QGuiApplication::primaryScreen()->geometry();
    QCOMPARE(w->size(), QSize(440, 264));
    // The position is compared before the window is shown, since a window manager may move it
    // then. After showing, the size alone is asked for again.
    QCOMPARE(w->pos(), formCorner(screen, QSize(440, 264)));
    showAndActivate();
    QCOMPARE(w->size(), QSize(440, 264));
}

// Checks the window as CreateForm() leaves it, before it is shown and before any input.
void TestWindow::creationResults()
{
    QCOMPARE(w->windowTitle(), u"RQ54, version 2 Aug 2011"_s);
    QCOMPARE(app->Title(), u"RQ54"_s);
    // Without a display name of its own Qt gives the application name here. One that had been set
    // would be added to window titles on some desktops and spoil the title checked above.
    QCOMPARE(QGuiApplication::applicationDisplayName(), QCoreApplication::applicationName());
    QCOMPARE(w->laSource->text(), u"(source file not yet specified)"_s);
    QCOMPARE(w->laDest->text(), u"(destination file not yet specified)"_s);
    QCOMPARE(w->laExplainLock->text(),
             u"You must specify source and destination files before you can click \"Do it\"."_s);
    QCOMPARE(w->laInst1->text(), u"A program to copy text from one file to another."_s);
    QCOMPARE(w->laInst2->text(), u"massaging the contents along the way"_s);
    QCOMPARE(w->buDoLoadCopySave->isEnabled(), false);
    QCOMPARE(specdSource(), false);
    QCOMPARE(specdDest(), false);

    QCOMPARE(w->meSource->plainText(), u"meSource"_s);
    QCOMPARE(w->meDest->plainText(), u"meDest"_s);
    QCOMPARE(w->meSource->isReadOnly(), true);
    QCOMPARE(w->meDest->isReadOnly(), false);
    for (TextBox *box : {w->meSource, w->meDest}) {
        QCOMPARE(box->wantReturns(), false);
        QCOMPARE(box->wordWrap(), false);
        QCOMPARE(box->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(box->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // Click focus keeps Tab out of the text boxes, which is why tabVisitsEnabledButtonsOnly()
        // lists buttons and nothing else.
        QCOMPARE(box->focusPolicy(), Qt::ClickFocus);
    }

    // The value 1 means that the letters marked with & are underlined all the time, not just while
    // Alt is held.
    QCOMPARE(w->style()->styleHint(QStyle::SH_UnderlineShortcut, nullptr, w->buDest), 1);
    for (QPushButton *button : {w->buQuit, w->buSpecSource, w->buDest, w->buDoLoadCopySave}) {
        // With neither an automatic nor a fixed default button, Enter pressed in a text box has no
        // button to go to; the "Enter in the ... box" rows of keys() check the effect.
        QCOMPARE(button->autoDefault(), false);
        QCOMPARE(button->isDefault(), false);
    }
    const Qt::WindowFlags flags = w->windowFlags();
    // Either the flag is there, or the window does not customise its frame and gets the usual one
    // from the window system; both leave the menu and the buttons in place.
    QVERIFY(flags.testFlag(Qt::WindowSystemMenuHint) || !flags.testFlag(Qt::CustomizeWindowHint));
    QVERIFY(flags.testFlag(Qt::WindowMinMaxButtonsHint) || !flags.testFlag(Qt::CustomizeWindowHint));
    // Equal minimum and maximum would mean a window of fixed size.
    QVERIFY(w->minimumSize() != w->maximumSize());
    // The components stand at fixed places. A layout would move them and undo the positions
    // checked in componentLayout().
    QCOMPARE(w->layout(), nullptr);

    // The components are created in the table's order; which button a letter presses depends on it.
    QStringList order;
    // children() gives the order in which the children were added. The two dialogs are windows of
    // their own but still widgets and children of this one, so they end the list; children that
    // are not widgets are left out.
    for (QObject *child : w->children()) {
        if (child->isWidgetType())
            order << child->objectName();
    }
    QCOMPARE(order, QStringList({u"buQuit"_s, u"buSpecSource"_s, u"buDest"_s, u"buDoLoadCopySave"_s,
                                 u"laExplainLock"_s, u"laInst2"_s, u"laInst1"_s, u"laDest"_s, u"laSource"_s,
                                 u"meSource"_s, u"meDest"_s, u"OpenDialog1"_s, u"SaveDialog1"_s}));
}

void TestWindow::iconHasEverySize()
{
    const QIcon icon = rq54::mainIcon();
    QList<QSize> sizes = icon.availableSizes();
    // The order in which an icon names its sizes is not something to rely on, so they are sorted
    // first; the width is enough, the expected sizes all being square.
    std::sort(sizes.begin(), sizes.end(), [](QSize a, QSize b) { return a.width() < b.width(); });
    QCOMPARE(sizes, QList<QSize>({{16, 16}, {32, 32}, {48, 48}, {64, 64}, {128, 128}, {256, 256}}));
    for (QSize size : sizes) {
        const QImage image = icon.pixmap(size).toImage();
        // An icon may hand out a smaller picture than asked for, so the size that came back is
        // compared too, not just the list above.
        QCOMPARE(image.size(), size);
        QVERIFY(image.hasAlphaChannel());
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0); // the rounded corner is see-through
    }
}

void TestWindow::componentLayout_data()
{
    QTest::addColumn<QString>("name");
    // A width of -1 marks a label: componentLayout() compares the size only where the width is
    // above 0, since a label's size depends on the font.
    QTest::addColumn<QRect>("geometry");
    // Compared for push buttons alone; for the boxes and labels it is left null and not looked at.
    QTest::addColumn<QString>("caption");
    QTest::newRow("buQuit") << u"buQuit"_s << QRect(344, 13, 75, 25) << u"&Quit"_s;
    QTest::newRow("buSpecSource") << u"buSpecSource"_s << QRect(16, 48, 75, 25) << u"&Source"_s;
    QTest::newRow("buDest") << u"buDest"_s << QRect(16, 76, 75, 25) << u"&Destination"_s;
    // Shares its letter D with "&Destination". Which of the two the letter presses is settled in
    // the rows of keys(): buDest, whether or not this button is enabled.
    QTest::newRow("buDoLoadCopySave") << u"buDoLoadCopySave"_s << QRect(16, 120, 75, 25) << u"&Do it"_s;
    QTest::newRow("meSource") << u"meSource"_s << QRect(18, 152, 198, 90) << QString();
    QTest::newRow("meDest") << u"meDest"_s << QRect(232, 152, 187, 90) << QString();
    // Labels: only the corner is fixed; they size themselves to their text.
    QTest::newRow("laSource") << u"laSource"_s << QRect(104, 52, -1, -1) << QString();
    QTest::newRow("laDest") << u"laDest"_s << QRect(112, 84, -1, -1) << QString();
    QTest::newRow("laInst1") << u"laInst1"_s << QRect(24, 7, -1, -1) << QString();
    QTest::newRow("laInst2") << u"laInst2"_s << QRect(24, 24, -1, -1) << QString();
    QTest::newRow("laExplainLock") << u"laExplainLock"_s << QRect(104, 126, -1, -1) << QString();
}

void TestWindow::componentLayout()
{
    QFETCH(QString, name);
    QFETCH(QRect, geometry);
    QFETCH(QString, caption);
    // Only direct children are searched, because the dialogs below the window have many children
    // with names of their own. It also makes pos() a position within the window, as the table
    // means it.
    auto *widget = w->findChild<QWidget *>(name, Qt::FindDirectChildrenOnly);
    QVERIFY(widget);
    QCOMPARE(widget->pos(), geometry.topLeft());
    if (geometry.width() > 0)
        QCOMPARE(widget->size(), geometry.size());
    if (auto *button = qobject_cast<QPushButton *>(widget))
        QCOMPARE(button->text(), caption);
}

void TestWindow::labelsFitTheirTextAndAreCutAtTheEdge()
{
    for (QLabel *label : {w->laExplainLock, w->laInst2, w->laInst1, w->laDest, w->laSource}) {
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->wordWrap(), false);
        // Equal to the width the label asks for, so it has grown with its text instead of being
        // cut or wrapped at a fixed width.
        QCOMPARE(label->width(), label->sizeHint().width());
    }
    // The explanation runs past the right edge already; so does a long path. The window stays put.
    QVERIFY(w->laExplainLock->geometry().right() > w->width());
    // The path is 305 characters long and names no file; choosing it is enough to change the
    // label, since the source is not opened until "Do it".
    const QString longPath = u"/tmp/"_s + QString(300, u'x');
    openAnswers.push_back(longPath);
    w->buSpecSource->click();
    QCOMPARE(w->laSource->text(), longPath);
    QCOMPARE(w->laSource->width(), w->laSource->sizeHint().width());
    QVERIFY(w->laSource->geometry().right() > w->width());
    QCOMPARE(w->size(), QSize(440, 264));
}

// ---- The "Do it" lock ----------------------------------------------------------------------------

void TestWindow::stateMachine_data()
{
    // Steps: S/D confirm the open/save dialog with a new file, s/d cancel it.
    QTest::addColumn<QString>("steps");
    // This and the next column are the flags after the last step. They tell whether a file was
    // ever confirmed, not how the last dialog ended.
    QTest::addColumn<bool>("source");
    QTest::addColumn<bool>("dest");
    QTest::newRow("nothing chosen") << u""_s << false << false;
    QTest::newRow("source only") << u"S"_s << true << false;
    QTest::newRow("destination only") << u"D"_s << false << true;
    QTest::newRow("source, then destination") << u"SD"_s << true << true;
    QTest::newRow("destination, then source") << u"DS"_s << true << true;
    QTest::newRow("both cancelled") << u"sd"_s << false << false;
    QTest::newRow("source, destination cancelled") << u"Sd"_s << true << false;
    QTest::newRow("cancelled, then chosen") << u"sdSD"_s << true << true;
    // A cancel after a confirmed choice takes nothing back: both flags stay set and the earlier
    // paths stay in the labels.
    QTest::newRow("ready, then both cancelled") << u"SDsd"_s << true << true;
    QTest::newRow("ready, then both chosen again") << u"SDSD"_s << true << true;
}

// Plays the letters one by one and checks both labels after each, so a wrong change in the middle
// shows even if a later step would cover it. Flags, stored paths and the lock are compared at the
// end.
void TestWindow::stateMachine()
{
    QFETCH(QString, steps);
    QFETCH(bool, source);
    QFETCH(bool, dest);
    QString lastSource = u"(source file not yet specified)"_s;
    QString lastDest = u"(destination file not yet specified)"_s;
    int n = 0;
    for (QChar step : steps) {
        // The number rises with cancelled steps too, so no two steps share a path. In "sdSD" the
        // cancels use up file1 and file2, and the window must end with file3 as source and file4
        // as destination.
        const QString path = file(u"file%1"_s.arg(++n));
        if (step == u'S' || step == u's') {
            openAnswers.push_back(step == u'S' ? std::optional(path) : std::nullopt);
            w->buSpecSource->click();
            if (step == u'S')
                lastSource = path;
        } else {
            saveAnswers.push_back(step == u'D' ? std::optional(path) : std::nullopt);
            w->buDest->click();
            if (step == u'D')
                lastDest = path;
        }
        QCOMPARE(w->laSource->text(), lastSource);
        QCOMPARE(w->laDest->text(), lastDest);
    }
    QCOMPARE(specdSource(), source);
    QCOMPARE(specdDest(), dest);
    QCOMPARE(w->buDoLoadCopySave->isEnabled(), source && dest);
    // The stored path is empty until a file is confirmed, while the label shows its "not yet
    // specified" text; the two are not the same string before a choice.
    QCOMPARE(w->sPathNNameSource, source ? lastSource : QString());
    QCOMPARE(w->sPathNNameDest, dest ? lastDest : QString());
    // The explanation stays as it is in every state, even when both files are chosen and "Do it"
    // is enabled.
    QCOMPARE(w->laExplainLock->text(),
             u"You must specify source and destination files before you can click \"Do it\"."_s);
    QCOMPARE(w->meSource->plainText(), u"meSource"_s);
    QCOMPARE(w->meDest->plainText(), u"meDest"_s);
    QVERIFY(reports.empty());
}

void TestWindow::pathLabelShowsThePathAsTyped()
{
    // The name tries what could be taken for markup or a mnemonic. Its "</b>" also holds a slash,
    // so the path runs through a folder that does not exist, which is no matter as nothing opens
    // it here.
    const QString path = file(u"<b>Tom & \"Jerry\"</b> &x.txt"_s);
    openAnswers.push_back(path);
    saveAnswers.push_back(path);
    w->buSpecSource->click();
    w->buDest->click();
    for (QLabel *label : {w->laSource, w->laDest}) {
        QCOMPARE(label->text(), path);
        QCOMPARE(label->textFormat(), Qt::PlainText);
        QCOMPARE(label->buddy(), nullptr); // with a buddy, '&' would turn into a mnemonic
    }
}

// ---- Keys --------------------------------------------------------------------------------------

void TestWindow::keys_data()
{
    QTest::addColumn<QString>("focus");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("mods");
    // The object name of the one button that must be clicked, or empty when the key must click
    // none of the four.
    QTest::addColumn<QString>("pressed");
    const auto none = Qt::KeyboardModifiers();
    const auto alt = Qt::KeyboardModifiers(Qt::AltModifier);
    QTest::newRow("Space on Quit") << u"buQuit"_s << false << int(Qt::Key_Space) << none << u"buQuit"_s;
    QTest::newRow("Enter on Quit") << u"buQuit"_s << false << int(Qt::Key_Return) << none << u"buQuit"_s;
    // The Enter key of the keypad has a key code and a modifier of its own, so it needs a row
    // beside Return.
    QTest::newRow("keypad Enter on Source") << u"buSpecSource"_s << false << int(Qt::Key_Enter)
                                            << Qt::KeyboardModifiers(Qt::KeypadModifier) << u"buSpecSource"_s;
    // The rows on "Do it" need ready to be true: a disabled button cannot take the focus.
    QTest::newRow("Enter on Do it") << u"buDoLoadCopySave"_s << true << int(Qt::Key_Return) << none
                                    << u"buDoLoadCopySave"_s;
    QTest::newRow("Space on Do it") << u"buDoLoadCopySave"_s << true << int(Qt::Key_Space) << none
                                    << u"buDoLoadCopySave"_s;
    QTest::newRow("Q on Quit") << u"buQuit"_s << false << int(Qt::Key_Q) << none << u"buQuit"_s;
    QTest::newRow("Alt+Q on Quit") << u"buQuit"_s << false << int(Qt::Key_Q) << alt << u"buQuit"_s;
    // A letter alone works as a mnemonic while a button has the focus, whichever button it is.
    QTest::newRow("S on Quit") << u"buQuit"_s << false << int(Qt::Key_S) << none << u"buSpecSource"_s;
    QTest::newRow("D on Quit, locked") << u"buQuit"_s << false << int(Qt::Key_D) << none << u"buDest"_s;
    QTest::newRow("D on Quit, ready") << u"buQuit"_s << true << int(Qt::Key_D) << none << u"buDest"_s;
    // The focused button carries the letter D as well, yet the press goes to buDest.
    QTest::newRow("D on Do it, ready") << u"buDoLoadCopySave"_s << true << int(Qt::Key_D) << none << u"buDest"_s;
    // Left to Qt, a mnemonic shared by two enabled buttons is ambiguous: it moves the focus and
    // clicks nothing. Expected here is a real click on buDest.
    QTest::newRow("Alt+D on Do it, ready") << u"buDoLoadCopySave"_s << true << int(Qt::Key_D) << alt
                                           << u"buDest"_s;
    QTest::newRow("Alt+D on Destination, ready") << u"buDest"_s << true << int(Qt::Key_D) << alt << u"buDest"_s;
    QTest::newRow("Shift+D on Source") << u"buSpecSource"_s << false << int(Qt::Key_D)
                                       << Qt::KeyboardModifiers(Qt::ShiftModifier) << u"buDest"_s;
    QTest::newRow("Alt+D in the destination box") << u"meDest"_s << true << int(Qt::Key_D) << alt << u"buDest"_s;
    QTest::newRow("Alt+S in the source box") << u"meSource"_s << false << int(Qt::Key_S) << alt
                                             << u"buSpecSource"_s;
    QTest::newRow("Alt+Q in the destination box") << u"meDest"_s << false << int(Qt::Key_Q) << alt << u"buQuit"_s;
    // In a text box a plain letter is text, or nothing where the box is read-only; only with Alt
    // does it reach a button.
    QTest::newRow("S in the destination box") << u"meDest"_s << false << int(Qt::Key_S) << none << QString();
    QTest::newRow("Q in the source box") << u"meSource"_s << false << int(Qt::Key_Q) << none << QString();
    QTest::newRow("Enter in the destination box") << u"meDest"_s << true << int(Qt::Key_Return) << none
                                                  << QString();
    QTest::newRow("Enter in the source box") << u"meSource"_s << true << int(Qt::Key_Return) << none << QString();
    QTest::newRow("Esc on Quit") << u"buQuit"_s << false << int(Qt::Key_Escape) << none << QString();
    QTest::newRow("Esc in the destination box") << u"meDest"_s << false << int(Qt::Key_Escape) << none
                                                << QString();
    QTest::newRow("X on Quit") << u"buQuit"_s << false << int(Qt::Key_X) << none << QString();
    QTest::newRow("Alt+X on Quit") << u"buQuit"_s << false << int(Qt::Key_X) << alt << QString();
    // Ctrl is not among the modifiers that turn a letter into a press.
    QTest::newRow("Ctrl+Q on Quit") << u"buQuit"_s << false << int(Qt::Key_Q)
                                    << Qt::KeyboardModifiers(Qt::ControlModifier) << QString();
}

void TestWindow::keys()
{
    QFETCH(QString, focus);
    QFETCH(bool, ready);
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, mods);
    QFETCH(QString, pressed);
    if (ready) {
        // The source has to be a real file, because the rows on "Do it" run the whole action, and
        // a missing source would add a report and fail the last check.
        QVERIFY(writeFile(file(u"in"_s), "banana"));
        makeReady(file(u"in"_s), file(u"out"_s));
        QVERIFY(w->buDoLoadCopySave->isEnabled());
    }
    showAndActivate();
    auto *target = w->findChild<QWidget *>(focus);
    QVERIFY(target);
    // Set after the window is active, or focusWidget() would not yet name the target.
    target->setFocus(Qt::OtherFocusReason);
    QCOMPARE(QApplication::focusWidget(), target);
    const QString destBefore = w->meDest->plainText();

    QStringList clicked;
    for (QPushButton *button : {w->buQuit, w->buSpecSource, w->buDest, w->buDoLoadCopySave}) {
        // Listens beside the window's own handlers, which run as well: Source and Destination find
        // the answer queues empty and are cancelled at once.
        connect(button, &QPushButton::clicked, this, [&clicked, button] { clicked << button->objectName(); });
    }
    QTest::keyClick(target, Qt::Key(key), mods);
    // The whole list is compared, so one key that clicks twice, or clicks a second button too,
    // fails as clearly as one that clicks nothing.
    QCOMPARE(clicked, pressed.isEmpty() ? QStringList() : QStringList(pressed));
    if (target == w->meDest && key == Qt::Key_Return)
        QCOMPARE(w->meDest->plainText(), destBefore);
    QVERIFY(reports.empty());
}

void TestWindow::tabVisitsEnabledButtonsOnly_data()
{
    QTest::addColumn<bool>("ready");
    QTest::addColumn<bool>("backwards");
    QTest::addColumn<QStringList>("visited");
    // From Quit the focus goes to Source, Destination, back to Quit past the disabled "Do it", and
    // to Source again; the fourth step shows that the round closes.
    QTest::newRow("locked, Tab") << false << false
                                 << QStringList({u"buSpecSource"_s, u"buDest"_s, u"buQuit"_s, u"buSpecSource"_s});
    QTest::newRow("ready, Tab") << true << false
                                << QStringList({u"buSpecSource"_s, u"buDest"_s, u"buDoLoadCopySave"_s, u"buQuit"_s});
    // The same round the other way: Quit, then "Do it", Destination, Source and Quit again.
    QTest::newRow("ready, Shift+Tab")
        << true << true << QStringList({u"buDoLoadCopySave"_s, u"buDest"_s, u"buSpecSource"_s, u"buQuit"_s});
}

void TestWindow::tabVisitsEnabledButtonsOnly()
{
    QFETCH(bool, ready);
    QFETCH(bool, backwards);
    QFETCH(QStringList, visited);
    // The buttons are clicked by a call, which does not move the focus, so the walk below still
    // starts on Quit.
    if (ready)
        makeReady(file(u"in"_s), file(u"out"_s));
    showAndActivate();
    // Nothing has been touched yet: the focus starts on Quit.
    QCOMPARE(QApplication::focusWidget(), w->buQuit);
    QStringList seen;
    for (qsizetype i = 0; i < visited.size(); ++i) {
        // Each key goes to the widget that has the focus at that moment, as the keyboard's would.
        // Shift+Tab reaches Qt as a key of its own, Key_Backtab, with Shift held.
        QTest::keyClick(QApplication::focusWidget(), backwards ? Qt::Key_Backtab : Qt::Key_Tab,
                        backwards ? Qt::ShiftModifier : Qt::NoModifier);
        seen << QApplication::focusWidget()->objectName();
    }
    QCOMPARE(seen, visited);
}

void TestWindow::enterInTheDestinationBoxDoesNothing()
{
    // Typing goes into the box; Enter neither breaks the line nor reaches a button.
    showAndActivate();
    w->meDest->setFocus(Qt::MouseFocusReason);
    QSignalSpy quit(w->buQuit, &QPushButton::clicked);
    QTest::keyClicks(w->meDest, u"xy"_s);
    // Read back after typing rather than spelled out, so the test does not depend on where in
    // "meDest" the cursor stood.
    const QString typed = w->meDest->plainText();
    QVERIFY(typed.contains(u"xy"_s));
    QTest::keyClick(w->meDest, Qt::Key_Return);
    QTest::keyClick(w->meDest, Qt::Key_Enter, Qt::KeypadModifier);
    QCOMPARE(w->meDest->plainText(), typed);
    QCOMPARE(quit.count(), 0);
    // A text without a line break counts as one line; a second line would mean that one of the two
    // Enter keys had broken it.
    QCOMPARE(w->meDest->Lines().Count(), 1);
}

// ---- File dialogs --------------------------------------------------------------------------------

void TestWindow::dialogSettings_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("title");
    QTest::addColumn<int>("acceptMode");
    // The mode travels as an int, which QtTest can store and print without further declarations.
    QTest::newRow("open") << u"OpenDialog1"_s << u"Open existing file"_s << int(QFileDialog::AcceptOpen);
    QTest::newRow("save") << u"SaveDialog1"_s << u"Save file as"_s << int(QFileDialog::AcceptSave);
}

void TestWindow::dialogSettings()
{
    QFETCH(QString, name);
    QFETCH(QString, title);
    QFETCH(int, acceptMode);
    // Looked up through the common base, so one test serves both dialogs.
    auto *dialog = w->findChild<FileDialog *>(name);
    QVERIFY(dialog);
    QCOMPARE(dialog->parentWidget(), w);
    QCOMPARE(dialog->windowTitle(), title);
    QCOMPARE(int(dialog->acceptMode()), acceptMode);
    // AnyFile lets even the open dialog confirm a name that is not there. A missing source is then
    // found by the action, which reports it.
    QCOMPARE(dialog->fileMode(), QFileDialog::AnyFile);
    // Much rests on this: the name field, filter box and file model that the program and these
    // tests look up exist only in Qt's own dialog, not in a desktop's native one.
    QCOMPARE(dialog->testOption(QFileDialog::DontUseNativeDialog), true);
    QCOMPARE(dialog->testOption(QFileDialog::DontConfirmOverwrite), true);
    // Read literally, "*.*" would hide names without a dot; filterListsNamesWithoutADot() checks
    // that they are listed all the same.
    QCOMPARE(dialog->nameFilters(), QStringList(u"All File Types(*.*)"_s));
    QCOMPARE(dialog->isSizeGripEnabled(), true);
}

void TestWindow::filterListsNamesWithoutADot()
{
    QVERIFY(writeFile(file(u"README"_s), "x"));
    QVERIFY(writeFile(file(u"notes.txt"_s), "x"));
    FileDialog *dialog = w->OpenDialog1;
    dialog->setDirectory(dir->path());
    auto *model = dialog->findChild<QFileSystemModel *>(u"qt_filesystem_model"_s);
    QVERIFY(model);
    const QModelIndex root = model->index(dir->path());
    // Picking the one filter again must not bring "*.*" back; the box tells it as QComboBox does.
    auto *types = dialog->findChild<QComboBox *>(u"fileTypeCombo"_s);
    QVERIFY(types);
    // Sent by hand with both signals, since code may listen to the index or to the text. Taken as
    // a new filter, the choice would leave one file listed instead of two.
    Q_EMIT types->activated(0);
    Q_EMIT types->textActivated(types->itemText(0));
    // The model reads a folder on another thread, so the rows arrive some time after
    // setDirectory(); the test waits for both.
    QTRY_COMPARE(model->rowCount(root), 2);
    QStringList names;
    for (int row = 0; row < model->rowCount(root); ++row)
        names << model->index(row, 0, root).data().toString();
    // The order of the model is not under test. Sorted by character code, capitals come first, so
    // README stands before notes.txt.
    names.sort();
    QCOMPARE(names, QStringList({u"README"_s, u"notes.txt"_s}));
    QCOMPARE(dialog->selectedNameFilter(), u"All File Types(*.*)"_s);
}

void TestWindow::dialogListsFilesMadeWhileItWasClosed()
{
    // A closed dialog does not follow its folder; opened again it shows what is there now.
    QVERIFY(writeFile(file(u"before.txt"_s), "x"));
    FileDialog *dialog = w->SaveDialog1;
    auto *model = dialog->findChild<QFileSystemModel *>(u"qt_filesystem_model"_s);
    QVERIFY(model);
    // Asks the model afresh each time, the root index included, because rows come and go between
    // two calls.
    auto namesShown = [&] {
        QStringList names;
        const QModelIndex root = model->index(dir->path());
        for (int row = 0; row < model->rowCount(root); ++row)
            names << model->index(row, 0, root).data().toString();
        names.sort();
        return names;
    };
    QStringList seen;
    // Stands in for the modal run: shows the dialog, waits until something is listed, notes the
    // names, hides it and confirms a path. If nothing appears within 5 seconds it cancels and
    // leaves seen as it was, so the comparison after the click fails.
    dialog->setExecutor([&](FileDialog &shown) -> std::optional<QString> {
        shown.setDirectory(dir->path());
        shown.show();
        if (!QTest::qWaitFor([&] { return !namesShown().isEmpty(); }, 5000))
            return std::nullopt;
        // The first name may arrive before the rest, and a name that has gone may linger; a tenth
        // of a second lets the list settle before it is noted.
        QTest::qWait(100);
        seen = namesShown();
        shown.hide();
        return file(u"out.txt"_s);
    });
    w->buDest->click();
    QCOMPARE(seen, QStringList({u"before.txt"_s}));
    QVERIFY(writeFile(file(u"made meanwhile.txt"_s), "x"));
    QVERIFY(QFile::remove(file(u"before.txt"_s)));
    QTest::qWait(200);
    w->buDest->click();
    // An old list would still show before.txt, and one merely added to would show both names.
    QCOMPARE(seen, QStringList({u"made meanwhile.txt"_s}));
}

void TestWindow::dialogsRememberTheirLastFile()
{
    // The folders are made because the dialog must be able to enter them. The files a.txt and
    // b.txt are not, so what is remembered cannot come from finding them.
    QVERIFY(QDir(dir->path()).mkpath(u"one"_s));
    QVERIFY(QDir(dir->path()).mkpath(u"two"_s));
    // What the dialog would propose at the moment it opens, noted before it is answered.
    struct Shown
    {
        QString folder;
        QString name;
    };
    std::vector<Shown> openShown, saveShown;
    std::deque<std::optional<QString>> openNext, saveNext;
    auto recorder = [](std::vector<Shown> &shown, std::deque<std::optional<QString>> &next) {
        return [&shown, &next](FileDialog &d) -> std::optional<QString> {
            shown.push_back({d.directory().absolutePath(), d.proposedName()});
            // Takes the front without asking whether there is one: the queue must hold an answer
            // for every click made below, five for the open dialog and two for the save dialog.
            const bool confirmed = next.front().has_value();
            const QString path = confirmed ? *next.front() : QString();
            next.pop_front();
            if (!confirmed)
                return std::nullopt;
            return path;
        };
    };
    w->OpenDialog1->setExecutor(recorder(openShown, openNext));
    w->SaveDialog1->setExecutor(recorder(saveShown, saveNext));
    const QString start = QDir::currentPath();
    const QString a = dir->filePath(u"one/a.txt"_s), b = dir->filePath(u"two/b.txt"_s);

    // Each opening shows the effect of the answer before it. Opening 1 follows a.txt, openings 2
    // and 3 each follow a cancel, and opening 4 follows b.txt; opening 0 has nothing before it.
    openNext = {a, std::nullopt, std::nullopt, b, std::nullopt};
    for (int i = 0; i < 5; ++i)
        w->buSpecSource->click();
    // The first answer is a cancel, so the second opening still starts in the default folder,
    // although the open dialog has been to "one" and "two" by then.
    saveNext = {std::nullopt, b};
    for (int i = 0; i < 2; ++i)
        w->buDest->click();

    const QString one = QFileInfo(a).absolutePath(), two = QFileInfo(b).absolutePath();
    QCOMPARE(openShown.size(), size_t(5));
    QCOMPARE(openShown[0].folder, start); // the first time: the default folder, no name
    QCOMPARE(openShown[0].name, QString());
    QCOMPARE(openShown[1].folder, one); // after a confirmed choice: its folder and its name
    QCOMPARE(openShown[1].name, u"a.txt"_s);
    QCOMPARE(openShown[2].folder, one); // after a cancel: the same folder, no name
    QCOMPARE(openShown[2].name, QString());
    QCOMPARE(openShown[3].folder, one);
    QCOMPARE(openShown[3].name, QString());
    QCOMPARE(openShown[4].folder, two);
    QCOMPARE(openShown[4].name, u"b.txt"_s);
    // The save dialog has a memory of its own: nothing the open dialog saw carries over.
    QCOMPARE(saveShown[0].folder, start);
    QCOMPARE(saveShown[0].name, QString());
    QCOMPARE(saveShown[1].folder, start);
    QCOMPARE(saveShown[1].name, QString());
    QCOMPARE(w->sPathNNameSource, b);
    QCOMPARE(w->sPathNNameDest, b);
    QCOMPARE(QDir::currentPath(), start);
}

void TestWindow::realDialogAcceptsANewNameAndKeepsTheCurrentFolder()
{
    // The dialogs as the user gets them: shown modally and answered through their own buttons.
    w->OpenDialog1->setExecutor({});
    // With an empty function in place of the queued answers, each dialog runs itself, modally.
    w->SaveDialog1->setExecutor({});
    QVERIFY(writeFile(file(u"existing.txt"_s), "old"));
    const QString start = QDir::currentPath();
    showAndActivate();

    auto answerWith = [this](FileDialog *dialog, const QString &name) {
        // Must be queued before the button is clicked: the click does not return until the dialog
        // is closed, so the answer has to come from the event loop that runs inside it.
        QTimer::singleShot(0, dialog, [this, dialog, name] {
            QTRY_VERIFY(dialog->isVisible());
            QCOMPARE(QApplication::activeModalWidget(), dialog);
            dialog->setDirectory(dir->path());
            dialog->selectFile(name);
            // The accept button is a different standard button in each mode, Open or Save, so it
            // is looked up by the dialog's mode.
            auto *accept = dialog->findChild<QDialogButtonBox *>()->button(
                dialog->acceptMode() == QFileDialog::AcceptOpen ? QDialogButtonBox::Open : QDialogButtonBox::Save);
            QVERIFY(accept);
            accept->click();
            // An overwrite question would be a further modal box; it must not come.
            QTimer::singleShot(200, dialog, [dialog] {
                if (QApplication::activeModalWidget() != nullptr && QApplication::activeModalWidget() != dialog)
                    QApplication::activeModalWidget()->close();
            });
        });
    };
    answerWith(w->OpenDialog1, u"not there yet.txt"_s);
    w->buSpecSource->click();
    // A name that does not exist is accepted as source.
    QCOMPARE(w->sPathNNameSource, file(u"not there yet.txt"_s));
    answerWith(w->SaveDialog1, u"existing.txt"_s);
    w->buDest->click();
    QCOMPARE(w->sPathNNameDest, file(u"existing.txt"_s));
    QCOMPARE(w->buDoLoadCopySave->isEnabled(), true);
    QCOMPARE(QDir::currentPath(), start);
    // Choosing a destination leaves the file alone; its content is replaced by "Do it", not by the
    // dialog.
    QCOMPARE(readAll(file(u"existing.txt"_s)), QByteArray("old"));

    // Cancelled by its own button: nothing changes.
    QTimer::singleShot(0, w->OpenDialog1, [this] {
        QTRY_VERIFY(w->OpenDialog1->isVisible());
        w->OpenDialog1->reject();
    });
    w->buSpecSource->click();
    // A cancel keeps the earlier choice, both in the stored path and in the label.
    QCOMPARE(w->sPathNNameSource, file(u"not there yet.txt"_s));
    QCOMPARE(w->laSource->text(), file(u"not there yet.txt"_s));
}

void TestWindow::typedNameIsTakenAsTyped_data()
{
    // A name typed into the real dialog and confirmed by its button; a quote is a character of it.
    QTest::addColumn<bool>("save");
    QTest::addColumn<QString>("typed");
    // Whether the whole path is typed instead of the bare name; the expected result is the path in
    // the test's folder either way.
    QTest::addColumn<bool>("absolute");
    QTest::addColumn<bool>("exists");
    // Choosing the one filter in its list before confirming: a save dialog gives a typed name the
    // extension of the chosen filter, and that of "*.*" is "*".
    QTest::addColumn<bool>("pickFilter");
    QTest::newRow("open, plain new name") << false << u"plain.txt"_s << false << false << false;
    // Qt's dialog uses quotes to part several names in its field, so a name that contains them is
    // where reading and typing can differ.
    QTest::newRow("open, existing name with quotes") << false << u"say \"hi\".txt"_s << false << true << false;
    QTest::newRow("open, new name with quotes") << false << u"new \"x\" y.txt"_s << false << false << false;
    QTest::newRow("save, existing name with quotes") << true << u"say \"hi\".txt"_s << false << true << false;
    // A lone quote has no partner, which tries the case where a split at pairs of quotes finds
    // none.
    QTest::newRow("save, new name with one quote") << true << u"a \"b.txt"_s << false << false << false;
    QTest::newRow("save, whole path with quotes") << true << u"\"q\" & <b>.txt"_s << true << false << false;
    QTest::newRow("open, filter picked") << false << u"out.txt"_s << false << false << true;
    QTest::newRow("save, filter picked") << true << u"out.txt"_s << false << false << true;
    QTest::newRow("save, filter picked, two dots") << true << u"a.b.c"_s << false << true << true;
    QTest::newRow("save, filter picked, no dot") << true << u"noext"_s << false << false << true;
}

void TestWindow::typedNameIsTakenAsTyped()
{
    QFETCH(bool, save);
    QFETCH(QString, typed);
    QFETCH(bool, absolute);
    QFETCH(bool, exists);
    QFETCH(bool, pickFilter);
    const QString expected = file(typed);
    if (exists)
        QVERIFY(writeFile(expected, "x"));
    // A bait: if say "hi".txt were read by its quoted part, the result would be this existing
    // file, and the comparison of paths would catch it.
    QVERIFY(writeFile(file(u"hi"_s), "a file named like the quoted part"));
    FileDialog *dialog = save ? static_cast<FileDialog *>(w->SaveDialog1) : w->OpenDialog1;
    dialog->setExecutor({});
    showAndActivate();
    QTimer::singleShot(0, dialog, [this, dialog, typed, absolute, expected, pickFilter] {
        QTRY_VERIFY(dialog->isVisible());
        // The name field can hold the focus only in an active window, and the keys typed below
        // need it there.
        QVERIFY(QTest::qWaitForWindowActive(dialog));
        dialog->setDirectory(dir->path());
        auto *edit = dialog->findChild<QLineEdit *>(u"fileNameEdit"_s);
        QVERIFY(edit);
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        edit->clear();
        // Typed key by key, so that whatever reacts to each change of the field, such as its
        // completer, takes part as it does for a user.
        QTest::keyClicks(edit, absolute ? expected : typed);
        QCOMPARE(edit->text(), absolute ? expected : typed);
        if (pickFilter) {
            auto *types = dialog->findChild<QComboBox *>(u"fileTypeCombo"_s);
            QVERIFY(types);
            // As the box tells a choice made in its list.
            Q_EMIT types->activated(0);
            Q_EMIT types->textActivated(types->itemText(0));
            // The rows that pick the filter all type a bare name, so the field is compared with
            // typed. An extension changed by the filter would show here, before the name is
            // confirmed.
            QCOMPARE(edit->text(), typed);
        }
        auto *accept = dialog->findChild<QDialogButtonBox *>()->button(
            dialog->acceptMode() == QFileDialog::AcceptOpen ? QDialogButtonBox::Open : QDialogButtonBox::Save);
        QVERIFY(accept);
        accept->click();
    });
    // Should the dialog not close, the test fails instead of hanging; longer than the waits above
    // may take on a loaded machine.
    QTimer::singleShot(60000, dialog, [dialog] { dialog->reject(); });
    (save ? w->buDest : w->buSpecSource)->click();
    // The name must arrive unchanged in three places: the window's stored path, its label and the
    // dialog's own FileName().
    QCOMPARE(save ? w->sPathNNameDest : w->sPathNNameSource, expected);
    QCOMPARE((save ? w->laDest : w->laSource)->text(), expected);
    QCOMPARE(dialog->FileName(), expected);
}

void TestWindow::noCompletionListOutlivesTheDialog()
{
    // The completer's list of the name field must not stay up, nor come up, once its dialog is gone:
    // it would take the keyboard from the window, and Alt+D would only close it.
    showAndActivate();
    auto *edit = w->OpenDialog1->findChild<QLineEdit *>(u"fileNameEdit"_s);
    QVERIFY(edit && edit->completer());
    QWidget *list = edit->completer()->popup();
    const QString chosen = file(u"notes.txt"_s);
    // Shows the list while the dialog is being answered, then confirms, so the check after the
    // click sees whether the closing took the list down.
    w->OpenDialog1->setExecutor([list, chosen](FileDialog &) {
        list->show(); // up as the name is confirmed
        return std::optional(chosen);
    });
    w->buSpecSource->click();
    QCOMPARE(w->sPathNNameSource, chosen);
    QCOMPARE(list->isVisible(), false);
    list->show(); // up once the folder has been read, after the dialog closed
    // Waited for, because the list comes up after the dialog has closed and may be hidden in a
    // later turn of the event loop.
    QTRY_COMPARE(list->isVisible(), false);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    QSignalSpy dest(w->buDest, &QPushButton::clicked);
    // Sent to whatever holds the focus, as the keyboard would. Destination's own dialog finds no
    // queued answer and is cancelled, so the one click has no further effect.
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_D, Qt::AltModifier);
    QCOMPARE(dest.count(), 1);
}

// ---- The error report ------------------------------------------------------------------------

void TestWindow::reportText_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("text");
    // An empty line, then the two fixed lines, all parted by a bare carriage return. A full stop
    // goes before it when the message is neither empty nor ends in one.
    const QString tail = u"\r\r"_s + OkLine + u"\r"_s + CancelLine;
    // Nothing to end, so no full stop: the report starts with the empty line.
    QTest::newRow("empty") << QString() << tail;
    QTest::newRow("no full stop") << u"Stream write error"_s << u"Stream write error."_s + tail;
    QTest::newRow("ends in a full stop") << u"Out of memory."_s << u"Out of memory."_s + tail;
    // One final dot is enough for the text to count as ended, so three stay three.
    QTest::newRow("ends in three dots") << u"Wait..."_s << u"Wait..."_s + tail;
    QTest::newRow("path with a quote and an ampersand")
        << u"Unable to open file \"/tmp/Tom & \"Jerry\".txt\""_s
        << u"Unable to open file \"/tmp/Tom & \"Jerry\".txt\"."_s + tail;
    QTest::newRow("full stop inside, not at the end") << u"a.b c"_s << u"a.b c."_s + tail;
    // A space is not empty and does not end in a full stop, so it gets one; the message is not
    // trimmed first.
    QTest::newRow("a lone space") << u" "_s << u" ."_s + tail;
}

void TestWindow::reportText()
{
    QFETCH(QString, message);
    QFETCH(QString, text);
    QCOMPARE(rq54::reportText(message), text);
    QVERIFY(!rq54::reportText(message).contains(u'\n'));
}

void TestWindow::failureMessage_data()
{
    // Chooses the throw in the switch of failureMessage(), since an exception itself is awkward to
    // carry in a table.
    QTest::addColumn<int>("kind");
    QTest::addColumn<QString>("message");
    QTest::newRow("copy error") << 0 << u"Unable to create file \"/x\""_s;
    // std::bad_alloc is a std::exception too, so it has to be told apart before the general case,
    // or its what() would be shown instead of this text.
    QTest::newRow("out of memory") << 1 << u"Out of memory"_s;
    QTest::newRow("standard exception") << 2 << u"boom"_s;
    // Something thrown that is no exception class has no message to offer, and the report is then
    // just its two fixed lines.
    QTest::newRow("anything else") << 3 << QString();
}

void TestWindow::failureMessage()
{
    QFETCH(int, kind);
    QFETCH(QString, message);
    // Holds the exception beyond the catch block, in the form in which failureMessage() takes it.
    std::exception_ptr failure;
    try {
        switch (kind) {
        case 0: throw rq54::CopyError::unableToCreate(rq54::FilePath::fromString(u"/x"_s));
        case 1: throw std::bad_alloc();
        case 2: throw std::runtime_error("boom");
        default: throw 42;
        }
    } catch (...) {
        failure = std::current_exception();
    }
    QCOMPARE(rq54::failureMessage(failure), message);
}

void TestWindow::reportBox()
{
    const QString text = rq54::reportText(u"Stream read error"_s);
    std::unique_ptr<QMessageBox> box = rq54::createReportBox(w, u"RQ54"_s, text);
    QCOMPARE(box->windowTitle(), u"RQ54"_s);
    QCOMPARE(box->icon(), QMessageBox::Critical);
    QCOMPARE(box->textFormat(), Qt::PlainText);
    // The text went in with \r between the lines and stands in the box with \n, which Qt shows as
    // a line break.
    QCOMPARE(box->text(), u"Stream read error.\n\n"_s + OkLine + u"\n"_s + CancelLine);
    QCOMPARE(box->windowModality(), Qt::ApplicationModal);
    QCOMPARE(box->parentWidget(), w);
    QStringList buttons;
    for (QAbstractButton *button : box->buttons())
        buttons << button->text();
    QCOMPARE(buttons, QStringList({u"&OK"_s, u"Cancel"_s}));
    QCOMPARE(box->defaultButton()->text(), u"&OK"_s);
    QCOMPARE(box->buttonRole(box->defaultButton()), QMessageBox::AcceptRole);
    // Esc and the close button of the frame both act as this button, so leaving the box without
    // choosing counts as Cancel, the answer that ends the program.
    QCOMPARE(box->escapeButton()->text(), u"Cancel"_s);
}

void TestWindow::okInTheReportGoesOn()
{
    // The real box, shown modally over the window; Enter takes its default, OK.
    app->setReportPresenter({});
    // gone.txt is not created, so the action fails on opening its source, before the destination
    // is touched.
    const QString source = file(u"gone.txt"_s), dest = file(u"out.txt"_s);
    QVERIFY(writeFile(dest, "untouched"));
    makeReady(source, dest);
    showAndActivate();
    int shown = 0;
    // Answered from the event loop once the box is up, without waiting inside that turn of the loop:
    // "Do it" runs its own loop until the action is over, and only then the report comes.
    QTimer answerer;
    answerer.setInterval(10);
    connect(&answerer, &QTimer::timeout, w, [this, &shown, &answerer] {
        // Null when there is no modal window or when it is of another kind; the timer then simply
        // looks again 10 ms later.
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        // Stopped before the answer, so that no further tick counts the same box twice. The second
        // press of "Do it" starts it again through answerOk().
        answerer.stop();
        ++shown;
        QCOMPARE(box->windowTitle(), u"RQ54"_s);
        QCOMPARE(box->text(), u"Unable to open file \"%1\".\n\n"_s.arg(file(u"gone.txt"_s)) + OkLine + u"\n"_s
                                  + CancelLine);
        QCOMPARE(box->parentWidget(), w);
        QTest::keyClick(box, Qt::Key_Return);
    });
    auto answerOk = [&answerer] { answerer.start(); };
    answerOk();
    w->buDoLoadCopySave->click();
    QCOMPARE(shown, 1);
    // The window as the failure left it; "Do it" still works and fails the same way again.
    QCOMPARE(w->buDoLoadCopySave->isEnabled(), true);
    QCOMPARE(w->meSource->plainText(), u"meSource"_s);
    QCOMPARE(w->meDest->plainText(), u"meDest"_s);
    QCOMPARE(w->laSource->text(), source);
    // The destination is still whole because the source is read before the destination is opened
    // for writing.
    QCOMPARE(readAll(dest), QByteArray("untouched"));
    answerOk();
    w->buDoLoadCopySave->click();
    QCOMPARE(shown, 2);
    QVERIFY(w->isVisible());
}

void TestWindow::failuresReachTheReport_data()
{
    QTest::addColumn<bool>("sourceThere");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("sourceBox");
    QTest::addColumn<QString>("destBox");
    // Fails at the first step, so both boxes still hold the texts they were created with.
    QTest::newRow("source missing") << false << u"Unable to open file \"%1\"."_s << u"meSource"_s << u"meDest"_s;
    // Reading and changing are done before the destination is created: "banana" loses its a's and
    // becomes "bnn", then each n becomes X, giving "bXX" in the second box.
    QTest::newRow("destination folder missing")
        << true << u"Unable to create file \"%1\"."_s << u"banana"_s << u"bXX"_s;
}

void TestWindow::failuresReachTheReport()
{
    // The action stops where it fails; what it did before stays done, and the report says why.
    QFETCH(bool, sourceThere);
    QFETCH(QString, message);
    QFETCH(QString, sourceBox);
    QFETCH(QString, destBox);
    const QString source = file(u"in \"quoted\" & more.txt"_s);
    const QString dest = sourceThere ? file(u"no such folder/out.txt"_s) : file(u"out.txt"_s);
    if (sourceThere)
        QVERIFY(writeFile(source, "banana"));
    makeReady(source, dest);
    w->buDoLoadCopySave->click();
    QCOMPARE(reports.size(), size_t(1));
    QCOMPARE(reports[0].caption, u"RQ54"_s);
    // The message in the table already ends in a full stop, so reportText() adds none; the path is
    // put in for %1 before that.
    QString shown = rq54::reportText(message.arg(sourceThere ? dest : source));
    shown.replace(u'\r', u'\n');
    QCOMPARE(reports[0].text, shown);
    QCOMPARE(w->meSource->plainText(), sourceBox);
    QCOMPARE(w->meDest->plainText(), destBox);
    QCOMPARE(w->buDoLoadCopySave->isEnabled(), true);
    // Neither failure may leave a destination behind, not even an empty one.
    QCOMPARE(QFile::exists(dest), false);
}

void TestWindow::reportEndings_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<bool>("goesOn");
    QTest::newRow("OK") << u"ok"_s << true;
    QTest::newRow("Cancel") << u"cancel"_s << false;
    QTest::newRow("Esc") << u"escape"_s << false;
    QTest::newRow("close box") << u"close"_s << false;
    // A second failure while the first report is still up ends the program without another box;
    // the check for "second report" below makes sure of it.
    QTest::newRow("failure while the report is up") << u"again"_s << false;
    QTest::newRow("destination past the file-size limit, then OK") << u"toolarge"_s << true;
    QTest::newRow("no thread can start for the action, then OK") << u"nothread"_s << true;
    // Not a button's handler: the text box's own key handling runs out of memory.
    QTest::newRow("out of memory deleting 256 MiB in the destination box, then OK") << u"deleteall"_s << true;
}

void TestWindow::reportEndings()
{
    // Ending the program can only be watched from outside: a child process runs the window.
    QFETCH(QString, scenario);
    QFETCH(bool, goesOn);
    // These two scenarios depend on the process running short of address space, which cannot be
    // arranged under the sanitizer.
    if ((scenario == u"deleteall" || scenario == u"nothread") && kAddressSanitizer)
        QSKIP("the address sanitizer reserves more address space than any limit leaves");
    QProcess child;
    startChild(child, scenario, dir->path());
    QVERIFY(child.waitForFinished(30000));
    const QByteArray out = child.readAllStandardOutput();
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    // Every ending here is an orderly one, Cancel included: exit code 0 and, by the line checked
    // further down, the window destroyed on the way out.
    QCOMPARE(child.exitCode(), 0);
    QVERIFY2(out.contains("report shown"), out.constData());
    QCOMPARE(out.contains("went on\n"), goesOn);
    if (scenario == u"deleteall")
        QVERIFY2(out.contains("report shown: out of memory\n"), out.constData());
    QCOMPARE(out.contains("second report"), false);
    QCOMPARE(out.contains("window destroyed\n"), true);
    // Hidden entries are listed too, so a settings file with a leading dot would be found as well.
    QCOMPARE(QDir(file(u"config"_s)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
}

void TestWindow::failuresAnywhereReachTheReport_data()
{
    // The names are the ones deliver() and FailingWidget::handle() compare with, so a kind added
    // here has to be added there too.
    QTest::addColumn<QString>("kind");
    for (const char *kind : {"key", "mouse", "wheel", "context menu", "input method", "timer", "paint", "queued call"})
        QTest::newRow(kind) << QString::fromLatin1(kind);
}

void TestWindow::failuresAnywhereReachTheReport()
{
    // No handler of any kind may end the program: its failure reaches the one report, and after OK
    // the same handler works again.
    QFETCH(QString, kind);
    // Declared before the widget so that it is destroyed after it: all the widget allocates, and
    // its end, fall within the guarded time.
    std::optional<QtOwnLeaksIgnored> ignored;
    if (kind == u"mouse")
        ignored.emplace();
    FailingWidget widget;
    widget.resize(100, 100);
    widget.show();
    QVERIFY(QTest::qWaitForWindowExposed(&widget));
    // Set once the window is exposed, so the paints of its first showing are not the ones that
    // fail.
    widget.failIn = kind;
    deliver(widget, kind);
    QTRY_COMPARE(reports.size(), size_t(1));
    QCOMPARE(reports[0].caption, u"RQ54"_s);
    QCOMPARE(reports[0].text, u"failed in a handler.\n\n"_s + OkLine + u"\n"_s + CancelLine);
    QCOMPARE(widget.failIn, QString());
    // Earlier paints may already be in the list; emptied, it shows just what the second delivery
    // brings.
    widget.handled.clear();
    deliver(widget, kind);
    QTRY_VERIFY(widget.handled.contains(kind));
    QCOMPARE(reports.size(), size_t(1));
}

void TestWindow::failureOnAnotherThreadReachesTheReport()
{
    // A box can only be shown by the GUI thread; a failure in an event of another thread gets there.
    QThread thread;
    QObject worker;
    worker.moveToThread(&thread);
    thread.start();
    // Atomic, because the presenter would write it from the wrong thread in the very case the test
    // is there to catch.
    std::atomic<bool> reportOnGuiThread = false;
    app->setReportPresenter([this, &reportOnGuiThread](QMessageBox &box) {
        reportOnGuiThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        reports.push_back({box.windowTitle(), box.text()});
        box.defaultButton()->click();
    });
    // Queued to an object that lives in the other thread, so the lambda runs and throws inside
    // that thread's event loop.
    QMetaObject::invokeMethod(&worker, [] { throw std::runtime_error("failed on a thread"); }, Qt::QueuedConnection);
    QTRY_COMPARE(reports.size(), size_t(1));
    QCOMPARE(reportOnGuiThread.load(), true);
    QCOMPARE(reports[0].text, u"failed on a thread.\n\n"_s + OkLine + u"\n"_s + CancelLine);
    std::atomic<bool> ranAgain = false;
    // Shows that the other thread's loop outlived the failure: a second call queued to the same
    // object still runs.
    QMetaObject::invokeMethod(&worker, [&ranAgain] { ranAgain = true; }, Qt::QueuedConnection);
    QTRY_VERIFY(ranAgain.load());
    thread.quit();
    // The thread must have ended before the locals are destroyed, as a QThread may not be
    // destroyed while it runs.
    QVERIFY(thread.wait(10000));
}

void TestWindow::endingSignals_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<int>("signal");
    QTest::newRow("SIGTERM while idle") << u"idle"_s << SIGTERM;
    QTest::newRow("SIGINT while idle") << u"idle"_s << SIGINT;
    QTest::newRow("SIGHUP while idle") << u"idle"_s << SIGHUP;
    QTest::newRow("SIGQUIT while idle") << u"idle"_s << SIGQUIT;
    QTest::newRow("SIGTERM during a save") << u"save"_s << SIGTERM;
    QTest::newRow("SIGINT during a save") << u"save"_s << SIGINT;
    // Nothing of ours stands beside a FIFO, so nothing is left half done by ending at once.
    QTest::newRow("SIGTERM while writing into a FIFO nobody reads") << u"fifo"_s << SIGTERM;
    QTest::newRow("SIGHUP while writing into a FIFO nobody reads") << u"fifo"_s << SIGHUP;
}

void TestWindow::endingSignals()
{
    // The window has threads of Qt's besides its own; whichever the kernel hands a signal to, it
    // ends the program as Quit does, and during a save only once the save is done.
    QFETCH(QString, scenario);
    QFETCH(int, signal);
    // A folder of its own, because the child's settings folder lies beside it and the list of
    // files is compared exactly at the end.
    const QString files = file(u"files"_s);
    QVERIFY(QDir().mkpath(files));
    QProcessEnvironment inSync;
    if (scenario == u"save") {
        inSync.insert(u"LD_PRELOAD"_s, QStringLiteral(RQ54_ENDING_IN_SYNC));
        inSync.insert(u"RQ54_TEST_NAMED_TEMPORARY"_s, u"1"_s);
        // In the "save" scenario the test sends no signal itself. The number goes to the child in
        // its environment, for the preloaded library to use at the chosen moment.
        inSync.insert(u"RQ54_TEST_SIGNAL_IN_SYNC"_s, QString::number(signal));
        // A sanitizer build wants its runtime first; the hook only wraps a few calls of libc.
        inSync.insert(u"ASAN_OPTIONS"_s, u"verify_asan_link_order=0"_s);
    }
    std::optional<HeldFifo> fifo;
    if (scenario == u"fifo") {
        // Made before the child starts, so that its open for writing finds a reader. release() is
        // not called, so nothing is ever read and the write stays stuck.
        fifo.emplace(files + u"/dest"_s);
        QVERIFY(fifo->isOpen());
    }
    QProcess child;
    startChild(child, scenario, files, inSync);
    QVERIFY(child.waitForStarted(30000));
    QByteArray out;
    if (scenario == u"fifo") {
        // Once the pipe holds what it can, the write waits for a reader that never reads.
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("doing it\n") ||
                                     child.state() == QProcess::NotRunning,
                                 30000);
        QTest::qWait(200);
        QCOMPARE(child.state(), QProcess::Running);
        QCOMPARE(::kill(pid_t(child.processId()), signal), 0);
        const bool ended = child.waitForFinished(5000);
        // Closing the reading end breaks the pipe, so a child still stuck in its write is let go
        // before the test reports the failure.
        fifo.reset(); // the reader goes, should the program still wait for it
        QVERIFY2(ended, "the program went on waiting for the reader");
    }
    if (scenario == u"idle") {
        QTRY_VERIFY_WITH_TIMEOUT((out += child.readAllStandardOutput()).contains("idle\n") ||
                                     child.state() == QProcess::NotRunning,
                                 30000);
        QVERIFY(out.contains("idle\n"));
        QCOMPARE(::kill(pid_t(child.processId()), signal), 0);
    }
    // waitForFinished() returns false for a process that has already ended, so it is asked only
    // while the child still runs.
    if (child.state() != QProcess::NotRunning)
        QVERIFY(child.waitForFinished(30000));
    out += child.readAllStandardOutput();
    // A process killed by the signal itself would be a crash exit here; a normal exit with code 0
    // means that it caught the signal and ended on its own.
    QCOMPARE(child.exitStatus(), QProcess::NormalExit);
    QCOMPARE(child.exitCode(), 0);
    if (scenario != u"fifo") // ended in the middle of the action, which still has the boxes' stores
        QVERIFY2(out.contains("window destroyed\n"), out.constData());
    QCOMPARE(out.contains("report shown"), false);
    QCOMPARE(out.contains("not ended by the signal"), false);
    if (scenario == u"save") {
        QVERIFY2(out.contains("went on\n"), out.constData());
        // The save was completed although the signal came in the middle: 65536 characters and the
        // line end, 65538 bytes in all.
        QCOMPARE(readAll(files + u"/dest"_s), QByteArray(64 * 1024, 'x') + "\r\n");
        // No temporary file is left beside the two, hidden ones included.
        QCOMPARE(QDir(files).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList({u"dest"_s, u"source"_s}));
    }
}

void TestWindow::platformChoice_data()
{
    QTest::addColumn<QByteArray>("qpaPlatform");
    QTest::addColumn<QByteArray>("display");
    QTest::addColumn<QByteArray>("waylandDisplay");
    // Empty means that platformFor() names no platform and leaves the matter as it stands.
    QTest::addColumn<QByteArray>("chosen");
    QTest::newRow("the user's choice stands") << QByteArray("wayland") << QByteArray(":0") << QByteArray()
                                              << QByteArray();
    QTest::newRow("the user's choice stands over Wayland")
        << QByteArray("offscreen") << QByteArray() << QByteArray("wayland-0") << QByteArray();
    QTest::newRow("X11 desktop") << QByteArray() << QByteArray(":0") << QByteArray() << QByteArray("xcb");
    // Qt reads a list parted by semicolons as platforms to try in turn, so X11 comes first and
    // Wayland is the fallback.
    QTest::newRow("Wayland with XWayland")
        << QByteArray() << QByteArray(":0") << QByteArray("wayland-0") << QByteArray("xcb;wayland");
    QTest::newRow("Wayland without an X server")
        << QByteArray() << QByteArray() << QByteArray("wayland-0") << QByteArray("wayland");
    QTest::newRow("no display at all") << QByteArray() << QByteArray() << QByteArray() << QByteArray();
}

void TestWindow::platformChoice()
{
    QFETCH(QByteArray, qpaPlatform);
    QFETCH(QByteArray, display);
    QFETCH(QByteArray, waylandDisplay);
    QFETCH(QByteArray, chosen);
    // The three values are handed in rather than read from the environment, so every desktop can
    // be tried from any one.
    QCOMPARE(rq54::platformFor(qpaPlatform, display, waylandDisplay), chosen);
}

// ---- Ending ------------------------------------------------------------------------------------

void TestWindow::quitAndCloseEndTheLoop_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("Quit clicked") << u"click"_s;
    QTest::newRow("Q pressed") << u"Q"_s;
    QTest::newRow("close box") << u"close"_s;
}

void TestWindow::quitAndCloseEndTheLoop()
{
    QFETCH(QString, how);
    // Turns null by itself when the window is destroyed, while w would go on pointing at freed
    // memory.
    QPointer<TRQ054f1> window = w;
    // Queued first, because Run() does not return until the loop ends; the timer fires at the
    // loop's first turns.
    QTimer::singleShot(0, w, [this, how] {
        if (how == u"click")
            w->buQuit->click();
        else if (how == u"Q")
            QTest::keyClick(w->buQuit, Qt::Key_Q);
        else
            w->close();
    });
    app->Run();
    QVERIFY(app->Terminated());
    QVERIFY(window.isNull()); // destroyed without being asked
    QCOMPARE(app->MainForm(), nullptr);
    // Run() has destroyed the window, so the pointer must not be used again.
    w = nullptr;
}

// ---- The whole action --------------------------------------------------------------------------

void TestWindow::doIt_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<bool>("sameFile");
    QTest::addColumn<QByteArray>("dest");
    QTest::addColumn<QString>("destBox");
    // Lower-case a is removed and n becomes X, while the capital A stays: "Anna" gives "AXX". The
    // last line had no line end in the source but gets one in the file, though not in the box.
    QTest::newRow("banana") << QByteArray("banana\r\nAnna") << false << QByteArray("bXX\r\nAXX\r\n") << u"bXX\r\nAXX"_s;
    // No lines in, no lines out: an empty source gives an empty file, not a lone line end.
    QTest::newRow("empty") << QByteArray() << false << QByteArray() << QString();
    // Source and destination are one file, which must be read completely before it is replaced:
    // "nan" gives "XX".
    QTest::newRow("same file") << QByteArray("nan\r\n") << true << QByteArray("XX\r\n") << u"XX"_s;
}

void TestWindow::doIt()
{
    QFETCH(QByteArray, source);
    QFETCH(bool, sameFile);
    QFETCH(QByteArray, dest);
    QFETCH(QString, destBox);
    const QString in = file(u"in & out.txt"_s), out = sameFile ? in : file(u"out.txt"_s);
    QVERIFY(writeFile(in, source));
    if (!sameFile)
        QVERIFY(writeFile(out, "to be replaced, and longer than what replaces it"));
    makeReady(in, out);
    // Typing into the destination box is allowed; "Do it" discards it.
    w->meDest->setPlainText(u"typed"_s);
    w->buDoLoadCopySave->click();
    QVERIFY(reports.empty());
    QCOMPARE(readAll(out), dest);
    QCOMPARE(w->meDest->plainText(), destBox);
    if (!sameFile)
        QCOMPARE(w->meSource->plainText(), QString::fromUtf8(source));
    QCOMPARE(w->buDoLoadCopySave->isEnabled(), true);
    QCOMPARE(w->laSource->text(), in);
    QCOMPARE(w->laDest->text(), out);
    // Each press reads the source afresh.
    if (!sameFile) {
        // "n" gives "X" and a line end. The shorter text also shows that nothing of the earlier,
        // longer result stays in the file.
        QVERIFY(writeFile(in, "n"));
        w->buDoLoadCopySave->click();
        QCOMPARE(readAll(out), QByteArray("X\r\n"));
    }
}

void TestWindow::doItTakesNoInputMeanwhile_data()
{
    QTest::addColumn<QString>("input");
    // Each text is compared word for word in the test's chain of ifs. One changed here alone would
    // match none of them, send no input, and let the row pass without testing anything.
    for (const char *input : {"Alt+Q", "Quit clicked", "Source clicked", "D posted to Quit", "typed into the destination box",
                              "wheel on the source box", "context menu on the destination box", "window closed"})
        QTest::newRow(input) << QString::fromLatin1(input);
}

void TestWindow::doItTakesNoInputMeanwhile()
{
    // The window goes on painting during a long "Do it", but what the user does meanwhile is
    // dropped, not done then and not done afterwards; the action ends as it always did.
    QFETCH(QString, input);
    QByteArray source;
    // At least 16 MiB, so that the action lasts long enough for the timer below to fire inside it.
    // The running number makes the lines differ, so a line lost or out of place shows in the
    // comparison.
    for (int i = 0; source.size() < 16 * 1024 * 1024; ++i)
        source += "banana " + QByteArray::number(i) + " Anna\r\n";
    QByteArray expected = source;
    expected.replace('a', "").replace('n', "X");
    const QString in = file(u"in.txt"_s), out = file(u"out.txt"_s);
    QVERIFY(writeFile(in, source));
    makeReady(in, out);
    showAndActivate();
    int dialogs = 0;
    // Set after makeReady(), which needed the queued answers. From here on a dialog that opens is
    // counted and cancelled.
    w->OpenDialog1->setExecutor([&dialogs](FileDialog &) { ++dialogs; return std::optional<QString>(); });
    w->SaveDialog1->setExecutor([&dialogs](FileDialog &) { ++dialogs; return std::optional<QString>(); });

    bool sentDuringTheAction = false;
    // Queued before the click below, so it fires in the event loop that "Do it" runs while it
    // works. The references stay good because the click returns only after the action.
    QTimer::singleShot(0, w, [&] {
        sentDuringTheAction = app->isBusy() && w->meSource->isFrozen() && w->meDest->isFrozen() &&
                              QGuiApplication::overrideCursor() &&
                              QGuiApplication::overrideCursor()->shape() == Qt::WaitCursor;
        if (input == u"Alt+Q") {
            QTest::keyClick(w, Qt::Key_Q, Qt::AltModifier);
        } else if (input == u"Quit clicked") {
            QTest::mouseClick(w->buQuit, Qt::LeftButton);
        } else if (input == u"Source clicked") {
            QTest::mouseClick(w->buSpecSource, Qt::LeftButton);
        } else if (input == u"D posted to Quit") {
            // Posted events belong to Qt, which deletes them after delivery, hence new. They
            // arrive in a later turn of the loop, unlike the input that the other branches send at
            // once.
            QCoreApplication::postEvent(w->buQuit, new QKeyEvent(QEvent::KeyPress, Qt::Key_D, Qt::NoModifier, u"d"_s));
            QCoreApplication::postEvent(w->buQuit, new QKeyEvent(QEvent::KeyRelease, Qt::Key_D, Qt::NoModifier, u"d"_s));
        } else if (input == u"typed into the destination box") {
            QTest::mouseClick(w->meDest->viewport(), Qt::LeftButton);
            QTest::keyClicks(w->meDest, u"xyz"_s);
        } else if (input == u"wheel on the source box") {
            const QPointF at(20, 20);
            // Five notches downwards at 120 each; a box that took them would no longer stand at 0,
            // the value checked at the end.
            QWheelEvent wheel(at, w->meSource->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -600), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(w->meSource->viewport(), &wheel);
        } else if (input == u"context menu on the destination box") {
            const QPoint at(20, 20);
            QContextMenuEvent menu(QContextMenuEvent::Mouse, at, w->meDest->viewport()->mapToGlobal(at));
            QApplication::sendEvent(w->meDest->viewport(), &menu);
        } else if (input == u"window closed") {
            w->close();
        }
    });
    w->buDoLoadCopySave->click();
    // Were this false, the input would have come before or after the action, and the checks below
    // would prove nothing.
    QVERIFY(sentDuringTheAction);
    QTest::qWait(50); // whatever was queued would run now

    QCOMPARE(app->Terminated(), false);
    QVERIFY(w->isVisible());
    QCOMPARE(dialogs, 0);
    QCOMPARE(QApplication::activePopupWidget(), nullptr);
    QCOMPARE(w->meSource->verticalScrollBar()->value(), 0);
    QCOMPARE(w->meSource->isFrozen(), false);
    QCOMPARE(w->meDest->isFrozen(), false);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
    QVERIFY(reports.empty());
    QCOMPARE(readAll(out), expected);
    QCOMPARE(w->meDest->Lines().bytes().toByteArray(), expected);
    // Every line ends in a line break, and the last of these does not begin another line, so the
    // lines are as many as the \n characters.
    QCOMPARE(w->meSource->Lines().Count(), qint64(source.count('\n')));
}

void TestWindow::doItIsBusyForEveryWayIn_data()
{
    QTest::addColumn<QString>("way");
    // The test goes by how these texts begin and end: the beginning picks the button, with "Do it"
    // for whatever is neither Source nor Destination, and the ending picks the way of pressing.
    for (const char *way : {"Source pressed through its accessible action", "Destination pressed through its accessible action",
                            "Do it pressed through its accessible action", "Source clicked by a queued call",
                            "Do it clicked by a queued call", "Do it clicked by a call",
                            "text inserted into the destination box through its accessible editable text"})
        QTest::newRow(way) << QString::fromLatin1(way);
}

void TestWindow::doItIsBusyForEveryWayIn()
{
    // Not only the user's input: a press that reaches a button while "Do it" runs, whichever way
    // it comes (assistive technology's action, a queued call, a call), is dropped as a click is:
    // no dialog opens and no second action runs inside the first.
    QFETCH(QString, way);
    // One line of 1 MiB makes the result too large for the pipe: 1048576 X's, a line end, "bXX"
    // and a line end, 1048583 bytes. The action therefore waits until the FIFO is read.
    const QByteArray source = QByteArray(1 << 20, 'n') + "\r\nbanana\r\n";
    QByteArray expected = source;
    expected.replace('a', "").replace('n', "X");
    const QString in = file(u"in.txt"_s), out = file(u"fifo"_s);
    QVERIFY(writeFile(in, source));
    // Has to exist and be open for reading before "Do it" opens it for writing.
    HeldFifo fifo(out);
    QVERIFY(fifo.isOpen());
    makeReady(in, out);
    showAndActivate();
    int dialogs = 0;
    w->OpenDialog1->setExecutor([&dialogs](FileDialog &) { ++dialogs; return std::optional<QString>(); });
    w->SaveDialog1->setExecutor([&dialogs](FileDialog &) { ++dialogs; return std::optional<QString>(); });

    bool busyThroughout = false;
    bool editOffered = false;
    QTimer::singleShot(0, w, [&] {
        // The action cannot end before the FIFO is read, however the press went.
        QTimer::singleShot(1000, w, [&fifo] { fifo.release(); });
        if (way.startsWith(u"text inserted")) {
            // A frozen box takes no edit; what offers one is taken at its word by assistive technology.
            QAccessibleInterface *box = QAccessible::queryAccessibleInterface(w->meDest);
            if (QAccessibleEditableTextInterface *editable = box ? box->editableTextInterface() : nullptr) {
                editOffered = true;
                editable->insertText(0, u"typed"_s);
            }
            QTest::qWait(300);
            // The box must also tell assistive technology that it is not editable, besides
            // offering no interface for editing.
            busyThroughout = app->isBusy() && box && !box->state().editable;
            return;
        }
        QAbstractButton *button = way.startsWith(u"Source") ? static_cast<QAbstractButton *>(w->buSpecSource)
            : way.startsWith(u"Destination")                ? static_cast<QAbstractButton *>(w->buDest)
                                                            : static_cast<QAbstractButton *>(w->buDoLoadCopySave);
        if (way.endsWith(u"accessible action"))
            pressByAction(button);
        else if (way.endsWith(u"queued call"))
            QMetaObject::invokeMethod(button, &QAbstractButton::click, Qt::QueuedConnection);
        else
            button->click();
        QTest::qWait(300); // the action's press clicks a moment later, as a button pressed and let go
        // Asked after 300 ms, well before the release at 1000 ms, so the action must still be
        // running. A second action inside the first would upset these states or the bytes compared
        // below.
        busyThroughout = app->isBusy() && w->meDest->isFrozen() && QGuiApplication::overrideCursor();
    });
    w->buDoLoadCopySave->click();
    // The last bytes may still wait in the pipe when the action returns and the event loop stops
    // turning, so they are fetched here before the comparison.
    fifo.drain();
    QVERIFY(busyThroughout);
    QCOMPARE(editOffered, false);
    QCOMPARE(w->meDest->Lines().bytes().toByteArray(), expected);
    QCOMPARE(dialogs, 0);
    QVERIFY(reports.empty());
    QCOMPARE(app->Terminated(), false);
    // The sizes come first, because two numbers say more in a failure than the start of a megabyte
    // of X's.
    QCOMPARE(fifo.received().size(), expected.size());
    QCOMPARE(fifo.received(), expected);
    QCOMPARE(QGuiApplication::overrideCursor(), nullptr);
}

void TestWindow::endRequestedDuringDoItEndsTheProgramAfterIt_data()
{
    QTest::addColumn<QString>("way");
    for (const char *way : {"Quit pressed through its accessible action", "Quit clicked by a queued call",
                            "ending signal, then Do it pressed through its accessible action",
                            "ending signal, then Do it clicked by a queued call"})
        QTest::newRow(way) << QString::fromLatin1(way);
}

void TestWindow::endRequestedDuringDoItEndsTheProgramAfterIt()
{
    // Quit, or an ending signal, while "Do it" runs: the action ends whole, then the program, as
    // the loop's end is asked for; no window is asked whether it may close, and no press that comes
    // meanwhile takes the request back. (A file that is replaced: into a FIFO an end request would
    // end this very process at once.)
    QFETCH(QString, way);
    QByteArray source;
    for (int i = 0; source.size() < 16 * 1024 * 1024; ++i)
        source += "banana " + QByteArray::number(i) + " Anna\r\n";
    // The changes are made on the bytes alone; every line already ends in a line break, so none
    // has to be added for the file.
    QByteArray expected = source;
    expected.replace('a', "").replace('n', "X");
    const QString in = file(u"in.txt"_s), out = file(u"out.txt"_s);
    QVERIFY(writeFile(in, source));
    makeReady(in, out);
    QPointer<TRQ054f1> window = w;
    bool duringTheAction = false;
    // Two zero timers fire in the order they were made: this one starts the action, and the next
    // fires in the loop that the action runs. duringTheAction confirms it.
    QTimer::singleShot(0, w, [this] { w->buDoLoadCopySave->click(); });
    QTimer::singleShot(0, w, [&] {
        duringTheAction = app->isBusy();
        if (way.startsWith(u"Quit")) {
            if (way.endsWith(u"accessible action"))
                pressByAction(w->buQuit);
            else
                QMetaObject::invokeMethod(w->buQuit, &QAbstractButton::click, Qt::QueuedConnection);
            return;
        }
        app->endOnSignal(); // as the signal's watch does when one arrives
        if (way.endsWith(u"accessible action"))
            pressByAction(w->buDoLoadCopySave);
        else
            QMetaObject::invokeMethod(w->buDoLoadCopySave, &QAbstractButton::click, Qt::QueuedConnection);
    });
    bool endedByTheTest = false;
    QTimer stopper;
    stopper.setSingleShot(true);
    // The way out for a program that does not end: after 20 seconds the loop is stopped from here,
    // and the flag turns that into a failure instead of a hang.
    connect(&stopper, &QTimer::timeout, [&endedByTheTest] {
        endedByTheTest = true;
        QCoreApplication::exit(0);
    });
    stopper.start(20000);
    app->Run();
    // Cleared before the checks, since any of them may return early and leave w pointing at a
    // destroyed window.
    w = nullptr;
    QVERIFY(duringTheAction);
    QVERIFY2(!endedByTheTest, "the program was still running long after the action");
    QVERIFY(app->Terminated());
    QVERIFY(window.isNull());
    QVERIFY(reports.empty());
    // The file is complete, so the end waited for the whole action and did not cut it short.
    QCOMPARE(readAll(out), expected);
}

void TestWindow::programStartsOrEndsUnderAnAddressSpaceLimit_data()
{
    // Limits at which threads of Qt's own, the painting's among them, can no longer start.
    QTest::addColumn<int>("megabytes");
    for (int megabytes : {100, 110, 120, 130, 250})
        QTest::addRow("%d MB", megabytes) << megabytes;
}

void TestWindow::programStartsOrEndsUnderAnAddressSpaceLimit()
{
    // The program as started under "prlimit --as": it either runs, and then ends on SIGTERM, or
    // ends by itself saying why; it never waits for a thread that did not start.
    QFETCH(int, megabytes);
    if (kAddressSanitizer)
        QSKIP("the address sanitizer reserves more address space than any of these limits leaves");
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(u"QT_QPA_PLATFORM"_s, u"offscreen"_s);
    env.insert(u"XDG_CONFIG_HOME"_s, file(u"config"_s));
    program.setProcessEnvironment(env);
    // Megabytes of 1048576 bytes: 100 becomes 104857600.
    const rlim_t limit = rlim_t(megabytes) << 20;
    // Runs in the child between fork and exec, where little more than plain system calls may be
    // made; the limit is therefore worked out beforehand and captured by value. It stays in force
    // for the program started afterwards.
    program.setChildProcessModifier([limit] {
        // The hard limit is set to the same value, so the program cannot raise its own limit
        // again.
        const rlimit r{limit, limit};
        ::setrlimit(RLIMIT_AS, &r);
    });
    program.start(QStringLiteral(RQ54_PROGRAM), {});
    QVERIFY(program.waitForStarted(30000));
    // Time to come up, paint and settle, or to end.
    if (!program.waitForFinished(3000)) {
        // Still running after 3 seconds: the program came up within the limit, and now it has to
        // end when told to.
        QCOMPARE(::kill(pid_t(program.processId()), SIGTERM), 0);
        const bool ended = program.waitForFinished(10000);
        if (!ended) {
            // Ended by force before the check fails, so that no stuck process outlives the test.
            program.kill();
            program.waitForFinished();
        }
        QVERIFY2(ended, "SIGTERM did not end the program");
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        return;
    }
    // Here the program ended by itself. Its exit code is left open, but it must not have crashed,
    // and it must have written its reason to standard error.
    QCOMPARE(program.exitStatus(), QProcess::NormalExit);
    QVERIFY2(!program.readAllStandardError().trimmed().isEmpty(), "ended without saying why");
}

// As QTEST_MAIN, but with the program's own application object, whose event boundary is under test.
int main(int argc, char **argv)
{
    // Takes the place of the QApplication and lives as long as the tests do; the rq54::Application
    // that init() makes for each row comes and goes inside its life.
    rq54::EventBoundary qtApplication(argc, argv);
    // With a fixed 96 dots per inch, font sizes in points give the same pixels whatever screen is
    // attached.
    qtApplication.setAttribute(Qt::AA_Use96Dpi, true);
    TestWindow test;
    // Part of what QTEST_MAIN does as well: it tells QtTest where the sources of the test are, for
    // finding test data.
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_window.moc"
