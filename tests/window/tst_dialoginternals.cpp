// SPDX-License-Identifier: MIT
// What the file dialogs take from inside Qt's own dialog: children found by their object names and
// a private slot taken off by its name. Qt promises none of them, and the dialogs go on without a
// word where one is missing, having lost what they do with it (every file listed, a typed name kept
// as typed, no completion list left behind, no name proposed after a cancel). A Qt release that
// renames one fails here instead.
#include "filedialog.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QCompleter>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QRegularExpression>
#include <QTest>

#include <memory>

using namespace Qt::StringLiterals;

class TestDialogInternals : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void childrenFoundByName_data();
    void childrenFoundByName();
    void nameFilterSlotTakenOff_data();
    void nameFilterSlotTakenOff();
};

namespace {

std::unique_ptr<FileDialog> makeDialog(bool save)
{
    if (save)
        return std::make_unique<SaveDialog>();
    return std::make_unique<OpenDialog>();
}

void addDialogColumn()
{
    QTest::addColumn<bool>("save");
}

const char *kindName(bool save)
{
    return save ? "save" : "open";
}

} // namespace

void TestDialogInternals::childrenFoundByName_data()
{
    addDialogColumn();
    QTest::addColumn<QString>("objectName");
    QTest::addColumn<QByteArray>("className");
    struct Child
    {
        const char *objectName;
        const char *className;
    };
    const Child children[] = {
        {"fileNameEdit", "QLineEdit"},
        {"fileTypeCombo", "QComboBox"},
        {"qt_filesystem_model", "QFileSystemModel"},
        {"listView", "QAbstractItemView"},
        {"treeView", "QAbstractItemView"},
    };
    for (const bool save : {false, true}) {
        for (const Child &child : children)
            QTest::addRow("%s: %s", kindName(save), child.objectName)
                << save << QString::fromLatin1(child.objectName) << QByteArray(child.className);
    }
}

void TestDialogInternals::childrenFoundByName()
{
    QFETCH(bool, save);
    QFETCH(QString, objectName);
    QFETCH(QByteArray, className);
    const std::unique_ptr<FileDialog> dialog = makeDialog(save);
    const QList<QObject *> found = dialog->findChildren<QObject *>(objectName);
    QCOMPARE(found.size(), 1);
    QVERIFY2(found.first()->inherits(className.constData()), found.first()->metaObject()->className());
    // The stray completion list is found through the name field.
    if (objectName == u"fileNameEdit") {
        auto *edit = qobject_cast<QLineEdit *>(found.first());
        QVERIFY(edit->completer());
        QVERIFY(edit->completer()->popup());
    }
}

void TestDialogInternals::nameFilterSlotTakenOff_data()
{
    addDialogColumn();
    for (const bool save : {false, true})
        QTest::newRow(kindName(save)) << save;
}

void TestDialogInternals::nameFilterSlotTakenOff()
{
    // Qt's own dialog connects the filter box to its private slot by that slot's name...
    QFileDialog plain;
    plain.setOption(QFileDialog::DontUseNativeDialog);
    auto *plainTypes = plain.findChild<QComboBox *>(u"fileTypeCombo"_s);
    QVERIFY(plainTypes);
    QVERIFY(QObject::disconnect(plainTypes, SIGNAL(activated(int)), &plain, SLOT(_q_useNameFilter(int))));

    // ...and ours takes that connection off again, without Qt's warning of a name it does not know.
    QFETCH(bool, save);
    QTest::failOnWarning(QRegularExpression(u"QObject::disconnect"_s));
    const std::unique_ptr<FileDialog> dialog = makeDialog(save);
    auto *types = dialog->findChild<QComboBox *>(u"fileTypeCombo"_s);
    QVERIFY(types);
    QVERIFY(!QObject::disconnect(types, SIGNAL(activated(int)), dialog.get(), SLOT(_q_useNameFilter(int))));
}

QTEST_MAIN(TestDialogInternals)
#include "tst_dialoginternals.moc"
