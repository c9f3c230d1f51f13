// SPDX-License-Identifier: MIT
#include "dialogkeys.h"

#include <QAbstractScrollArea>
#include <QKeyEvent>
#include <QKeySequence>
#include <QPushButton>
#include <QWidget>

namespace {

// The letter after the first single '&' of a caption; "&&" stands for an ampersand itself.
QChar markedLetter(const QString &caption)
{
    // Stopping one short of the end means a trailing '&' marks nothing. In "Save && &Exit" the
    // pair is stepped over as a whole and E is returned.
    for (qsizetype i = 0; i + 1 < caption.size(); ++i) {
        if (caption[i] != u'&')
            continue;
        if (caption[i + 1] == u'&') {
            ++i;
            continue;
        }
        return caption[i + 1].toUpper();
    }
    return QChar();
}

// The letter a key stands for, upper case, or a null QChar for anything but a letter.
QChar letterOf(const QKeyEvent &event)
{
    const int key = event.key();
    // Qt numbers keys without a character, such as Escape (0x01000000), above this range; cut to
    // 16 bits they could pass for characters.
    if (key <= 0 || key > 0xffff)
        return QChar();
    const QChar c{char16_t(key)};
    // Digits count as well as letters.
    return c.isLetterOrNumber() ? c.toUpper() : QChar();
}

bool isEnter(const QKeyEvent &event)
{
    return event.key() == Qt::Key_Return || event.key() == Qt::Key_Enter;
}

} // namespace

DialogKeys::DialogKeys(QWidget *window) : QObject(window), m_window(window)
{
    m_window->installEventFilter(this);
    for (QObject *child : m_window->children()) {
        if (auto *button = qobject_cast<QPushButton *>(child)) {
            // Setting a button's text sets its mnemonic shortcut again, so captions have to be in
            // place before this runs.
            button->setShortcut(QKeySequence());
            button->installEventFilter(this);
        } else if (auto *box = qobject_cast<QAbstractScrollArea *>(child)) {
            box->installEventFilter(this);
        }
    }
}

QPushButton *DialogKeys::buttonForLetter(QChar letter) const
{
    if (letter.isNull())
        return nullptr;
    for (QObject *child : m_window->children()) {
        auto *button = qobject_cast<QPushButton *>(child);
        // A disabled button is passed over, leaving its letter to a later one that marks it too.
        if (button && button->isEnabled() && markedLetter(button->text()) == letter.toUpper())
            return button;
    }
    return nullptr;
}

bool DialogKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() != QEvent::KeyPress)
        return QObject::eventFilter(watched, event);
    const auto &key = *static_cast<QKeyEvent *>(event);
    // Shift and the keypad flag do not count, so a capital letter and the keypad's Enter work like
    // the plain keys.
    const Qt::KeyboardModifiers mods = key.modifiers() & ~(Qt::ShiftModifier | Qt::KeypadModifier);
    auto *button = qobject_cast<QPushButton *>(watched);
    const bool inBox = qobject_cast<QAbstractScrollArea *>(watched) != nullptr;

    if (isEnter(key) && mods == Qt::NoModifier) {
        if (button) {
            // A held Enter presses the button once; its repeats are swallowed.
            if (!key.isAutoRepeat())
                button->click();
            return true;
        }
        return inBox; // a box has no use for Enter, and nor does anything behind it
    }

    const bool withAlt = mods == Qt::AltModifier;
    const bool alone = mods == Qt::NoModifier;
    // Ctrl combinations match neither case, and a letter that no button marks falls through to the
    // usual handling.
    if (withAlt || (alone && button)) {
        if (QPushButton *target = buttonForLetter(letterOf(key))) {
            target->click();
            return true;
        }
    }
    return QObject::eventFilter(watched, event);
}
