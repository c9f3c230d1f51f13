// SPDX-License-Identifier: MIT
#include "application.h"
#include "rq054u1.h"
#include "textboxaccessible.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <deque>
#include <memory>
#include <optional>

using namespace Qt::StringLiterals;

namespace {

// The boxes' announcements of text changes, taken before Qt (which drops them unless assistive
// technology listens).
struct Change
{
    QObject *box;
    QString inserted;
};
std::vector<Change> changes;

void recordChange(QAccessibleEvent *event)
{
    if (event->type() == QAccessible::TextUpdated)
        changes.push_back({event->object(), static_cast<QAccessibleTextUpdateEvent *>(event)->textInserted()});
    else if (event->type() == QAccessible::TextInserted || event->type() == QAccessible::TextRemoved)
        changes.push_back({event->object(), u"<an edit>"_s});
}

} // namespace

// The main window as assistive technology reads it: through QAccessible, as AT-SPI passes it on.
class TestWindowAccessible : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<rq54::Application> app;
    TRQ054f1 *w = nullptr;
    std::deque<std::optional<QString>> openAnswers, saveAnswers;
    int dialogsShown = 0;

    QPushButton *button(const QString &name) const { return w->findChild<QPushButton *>(name); }
    static QAccessibleInterface *iface(QObject *o) { return QAccessible::queryAccessibleInterface(o); }
    void makeReady()
    {
        openAnswers.push_back(u"/tmp/in.txt"_s);
        saveAnswers.push_back(u"/tmp/out.txt"_s);
        w->buSpecSource->click();
        w->buDest->click();
        QVERIFY(w->buDoLoadCopySave->isEnabled());
    }

private Q_SLOTS:
    void init();
    void cleanup();
    void boxesAreNamedTexts();
    void buttonsAdvertiseOnlyKeysThatPressThem_data();
    void buttonsAdvertiseOnlyKeysThatPressThem();
    void pathIsReadWithItsButton();
    void pressActionPressesLater();
    void doItTellsEachBoxOnce();
};

void TestWindowAccessible::init()
{
    app = std::make_unique<rq54::Application>();
    app->setReportPresenter([](QMessageBox &box) {
        qWarning("report: %s", qPrintable(box.text()));
        box.defaultButton()->click();
    });
    w = &app->CreateForm<TRQ054f1>();
    openAnswers.clear();
    saveAnswers.clear();
    dialogsShown = 0;
    auto answer = [this](std::deque<std::optional<QString>> &answers) {
        return [this, &answers](FileDialog &) -> std::optional<QString> {
            ++dialogsShown;
            if (answers.empty())
                return std::nullopt;
            const std::optional<QString> path = answers.front();
            answers.pop_front();
            return path;
        };
    };
    w->OpenDialog1->setExecutor(answer(openAnswers));
    w->SaveDialog1->setExecutor(answer(saveAnswers));
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w));
}

void TestWindowAccessible::cleanup()
{
    app.reset();
    w = nullptr;
}

void TestWindowAccessible::boxesAreNamedTexts()
{
    QAccessibleInterface *source = iface(w->meSource);
    QAccessibleInterface *dest = iface(w->meDest);
    QCOMPARE(source->text(QAccessible::Name), u"Source text"_s);
    QCOMPARE(dest->text(QAccessible::Name), u"Massaged text"_s);
    QCOMPARE(source->role(), QAccessible::EditableText);
    QCOMPARE(dest->role(), QAccessible::EditableText);
    QVERIFY(source->state().readOnly);
    QVERIFY(!dest->state().readOnly);
    QVERIFY(!source->editableTextInterface());
    QVERIFY(dest->editableTextInterface());
    QCOMPARE(source->textInterface()->text(0, 100), u"meSource"_s);
}

void TestWindowAccessible::buttonsAdvertiseOnlyKeysThatPressThem_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("ready");
    QTest::addColumn<QString>("key");
    QTest::newRow("Quit") << u"buQuit"_s << false << u"Alt+Q"_s;
    QTest::newRow("Source") << u"buSpecSource"_s << false << u"Alt+S"_s;
    QTest::newRow("Destination") << u"buDest"_s << false << u"Alt+D"_s;
    QTest::newRow("Destination, Do it enabled") << u"buDest"_s << true << u"Alt+D"_s;
    QTest::newRow("Do it, disabled") << u"buDoLoadCopySave"_s << false << QString();
    // Alt+D presses Destination, the first button that marks the letter.
    QTest::newRow("Do it, enabled") << u"buDoLoadCopySave"_s << true << QString();
}

// Each action's key, and the accelerator AT-SPI falls back on, name a key only where it presses
// that very button; the key advertised is then tried.
void TestWindowAccessible::buttonsAdvertiseOnlyKeysThatPressThem()
{
    QFETCH(QString, name);
    QFETCH(bool, ready);
    QFETCH(QString, key);
    if (ready)
        makeReady();
    QPushButton *b = button(name);
    QAccessibleInterface *i = iface(b);
    QCOMPARE(i->role(), QAccessible::Button);
    QCOMPARE(i->text(QAccessible::Accelerator), key);
    QAccessibleActionInterface *actions = i->actionInterface();
    QVERIFY(actions);
    QStringList advertised;
    for (const QString &action : actions->actionNames()) {
        const QStringList keys = actions->keyBindingsForAction(action);
        QVERIFY2(!keys.isEmpty(), qPrintable(action)); // an empty list lets AT-SPI put the accelerator there
        advertised += keys;
    }
    advertised.removeAll(QString());
    QCOMPARE(advertised, key.isEmpty() ? QStringList() : QStringList{key});
    QCOMPARE(actions->actionNames().contains(QAccessibleActionInterface::pressAction()), b->isEnabled());

    if (key.isEmpty() || name == u"buQuit")
        return;
    QSignalSpy clicked(b, &QPushButton::clicked);
    QTest::keyClick(w->buQuit, Qt::Key(key.back().unicode()), Qt::AltModifier);
    QCOMPARE(clicked.size(), 1);
}

// Tab to a file button reads the button, then the path it chose, as a stock button described by
// that path reads: the path is the description, and nothing labels the button with it (a screen
// reader reads a labelling object before the button's name). The path shows character for
// character (no buddy, so '&' stays).
void TestWindowAccessible::pathIsReadWithItsButton()
{
    const QString path = u"/tmp/Tom & Jerry/&x.txt"_s;
    openAnswers.push_back(path);
    saveAnswers.push_back(path + u"2"_s);
    w->buSpecSource->click();
    w->buDest->click();
    const struct
    {
        QPushButton *button;
        QLabel *label;
        QString shown;
    } pairs[] = {{w->buSpecSource, w->laSource, path}, {w->buDest, w->laDest, path + u"2"_s}};
    for (const auto &[b, label, shown] : pairs) {
        QPushButton stock(b->text(), w);
        stock.setAccessibleDescription(shown);
        QAccessibleInterface *i = iface(b);
        QAccessibleInterface *peer = iface(&stock);
        QCOMPARE(label->text(), shown);
        QCOMPARE(label->buddy(), nullptr);
        QCOMPARE(i->text(QAccessible::Name), peer->text(QAccessible::Name));
        QCOMPARE(i->text(QAccessible::Description), shown);
        QCOMPARE(i->relations(QAccessible::Label).size(), peer->relations(QAccessible::Label).size());
    }
    QCOMPARE(iface(w->buDoLoadCopySave)->relations(QAccessible::Label).size(), 0);
    QCOMPARE(iface(w->buQuit)->text(QAccessible::Description), QString());
}

// As Qt's own buttons: a press from assistive technology clicks on the next turns of the event
// loop, so a dialog it opens does not hold up the answer.
void TestWindowAccessible::pressActionPressesLater()
{
    openAnswers.push_back(u"/tmp/chosen.txt"_s);
    iface(w->buSpecSource)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QCOMPARE(dialogsShown, 0);
    QTRY_COMPARE(dialogsShown, 1);
    QCOMPARE(w->laSource->text(), u"/tmp/chosen.txt"_s);
    iface(w->buDoLoadCopySave)->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    QTest::qWait(300);
    QCOMPARE(dialogsShown, 1); // disabled: nothing
}

// However many lines "Do it" brings, each box tells assistive technology once that its text was
// replaced, and what it now reads.
void TestWindowAccessible::doItTellsEachBoxOnce()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString source = dir.filePath(u"in.txt"_s);
    const QString dest = dir.filePath(u"out.txt"_s);
    QByteArray data;
    for (int i = 0; i < 200000; ++i)
        data += "a line, n and a\r\n";
    {
        QFile f(source);
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(data), data.size());
    }
    openAnswers.push_back(source);
    saveAnswers.push_back(dest);
    w->buSpecSource->click();
    w->buDest->click();
    QAccessibleTextInterface *left = iface(w->meSource)->textInterface();
    QAccessibleTextInterface *right = iface(w->meDest)->textInterface();
    QCoreApplication::processEvents();
    changes.clear();
    TextBoxAccessibleEvents::setSink(&recordChange);
    TextBoxAccessibleEvents::attach(w->meSource); // Qt made their interfaces while nobody listened
    TextBoxAccessibleEvents::attach(w->meDest);
    w->buDoLoadCopySave->click();
    QTRY_COMPARE(QFileInfo(dest).size(), qint64(data.size() - 3 * 200000));
    QTRY_COMPARE(changes.size(), size_t(2));
    QTest::qWait(100);
    TextBoxAccessibleEvents::setSink(nullptr);
    QCOMPARE(changes.size(), size_t(2));
    for (QObject *box : {static_cast<QObject *>(w->meSource), static_cast<QObject *>(w->meDest)}) {
        const auto told = std::count_if(changes.begin(), changes.end(), [box](const Change &c) { return c.box == box; });
        QCOMPARE(told, 1);
    }
    for (const Change &c : changes) {
        QAccessibleTextInterface *text = c.box == w->meSource ? left : right;
        QCOMPARE(c.inserted, text->text(0, text->characterCount()));
    }
    QCOMPARE(left->text(0, 16), u"a line, n and a\n"_s);
    QCOMPARE(right->text(0, 13), u" liXe, X Xd \n"_s);
}

QTEST_MAIN(TestWindowAccessible)
#include "tst_window_accessible.moc"
