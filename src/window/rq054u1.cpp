// SPDX-License-Identifier: MIT
#include "rq054u1.h"

#include "application.h"
#include "copying.h"
#include "dialogkeys.h"
#include "windowaccessible.h"

#include <QGuiApplication>
#include <QLabel>
#include <QScreen>

using namespace Qt::StringLiterals;

TRQ054f1 *RQ054f1 = nullptr;

namespace {

// A label grows to the right to fit its text and never wraps; past the client area's edge it is cut.
void setCaption(QLabel *label, const QString &text)
{
    label->setText(text);
    label->adjustSize();
}

// Both boxes leave their stores to another thread while it lives, and catch up when it goes.
class BoxesFrozen
{
public:
    BoxesFrozen(TextBox *a, TextBox *b) : m_boxes{a, b}
    {
        for (TextBox *box : m_boxes)
            box->setFrozen(true);
    }
    ~BoxesFrozen()
    {
        for (TextBox *box : m_boxes)
            box->setFrozen(false);
    }
    BoxesFrozen(const BoxesFrozen &) = delete;
    BoxesFrozen &operator=(const BoxesFrozen &) = delete;

private:
    TextBox *m_boxes[2];
};

QRect primaryScreenGeometry()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    return screen ? screen->geometry() : QRect();
}

// What a screen reader says of the window's parts beyond their captions: the boxes' names, and
// each file button read with the path it has chosen.
void describeForAssistiveTechnology(TRQ054f1 &w)
{
    w.meSource->setAccessibleName(u"Source text"_s);
    w.meDest->setAccessibleName(u"Massaged text"_s);
    auto *described = new WindowAccessibility(&w, w.findChild<DialogKeys *>()); // owned by the window
    described->relate(w.buSpecSource, w.laSource);
    described->relate(w.buDest, w.laDest);
}

} // namespace

TRQ054f1::TRQ054f1(QWidget *parent) : QWidget(parent)
{
    RQ054f1 = this;
    setupUi(this);
    for (QLabel *label : {laExplainLock, laInst2, laInst1, laDest, laSource})
        label->adjustSize();
    new DialogKeys(this);

    connect(buQuit, &QPushButton::clicked, this, &TRQ054f1::buQuitClick);
    connect(buSpecSource, &QPushButton::clicked, this, &TRQ054f1::buSpecSourceClick);
    connect(buDest, &QPushButton::clicked, this, &TRQ054f1::buDestClick);
    connect(buDoLoadCopySave, &QPushButton::clicked, this, &TRQ054f1::buDoLoadCopySaveClick);

    FormCreate();
}

TRQ054f1::~TRQ054f1()
{
    if (RQ054f1 == this)
        RQ054f1 = nullptr;
}

void TRQ054f1::FormCreate()
{
    move(formCorner(primaryScreenGeometry(), size()));
    rq54::Application::instance().setTitle(u"RQ54"_s);
    setWindowTitle(u"RQ54, version "_s.append(VER));
    setCaption(laSource, u"(source file not yet specified)"_s);
    setCaption(laDest, u"(destination file not yet specified)"_s);
    setCaption(laExplainLock, u"You must specify source and destination files before you can click \"Do it\"."_s);
    buDoLoadCopySave->setEnabled(false);
    boSpecdSource = false;
    boSpecdDest = false;
    for (TextBox *box : {meSource, meDest}) {
        box->setWantReturns(false);
        box->setWordWrap(false);
        box->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        box->setTabStop(false);
    }
    meSource->setReadOnly(true);
    describeForAssistiveTechnology(*this);
}

void TRQ054f1::buSpecSourceClick()
{
    rq54::unlessBusy([this] { chooseFile(*OpenDialog1, sPathNNameSource, laSource, boSpecdSource); });
}

void TRQ054f1::buDestClick()
{
    rq54::unlessBusy([this] { chooseFile(*SaveDialog1, sPathNNameDest, laDest, boSpecdDest); });
}

void TRQ054f1::chooseFile(FileDialog &dialog, QString &path, QLabel *label, bool &chosen)
{
    if (!dialog.Execute())
        return;
    path = dialog.FileName();
    setCaption(label, path);
    if (const auto *described = findChild<WindowAccessibility *>())
        described->labelChanged(label);
    chosen = true;
    if (boSpecdSource && boSpecdDest)
        buDoLoadCopySave->setEnabled(true);
}

void TRQ054f1::buQuitClick()
{
    // Not dropped while busy: the program ends once the action is over.
    rq54::guarded([] { rq54::Application::instance().Terminate(); });
}

void TRQ054f1::buDoLoadCopySaveClick()
{
    // A large file takes seconds; the action runs on a thread of its own so that the window goes on
    // answering the window manager and painting meanwhile, though it takes no input, as before.
    rq54::unlessBusy([this] {
        const BoxesFrozen frozen(meSource, meDest);
        rq54::Application::instance().runBusy(
            [this] {
                rq54::loadMassageSave(meSource->Lines(), meDest->Lines(), rq54::FilePath::fromString(sPathNNameSource),
                                      rq54::FilePath::fromString(sPathNNameDest), sTmp, sTmp2);
            },
            {[this] { meSource->setFrozen(false); }, [this] { meDest->setFrozen(false); }});
    });
}

void TRQ054f1::CopyBetweenMemos()
{
    rq54::massageLines(meSource->Lines(), meDest->Lines(), sTmp, sTmp2);
}
