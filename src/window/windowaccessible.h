// SPDX-License-Identifier: MIT
#pragma once

#include <QAccessibleWidget>
#include <QObject>
#include <QPointer>

#include <vector>

class DialogKeys;
class QLabel;
class QPushButton;

// What assistive technology learns of a window's push buttons beyond what Qt tells by itself: a
// button's key only where that key presses it (two buttons may mark one letter, and only the
// first enabled one is pressed), and what a file button has chosen, read after the button's name
// as its description. Nothing labels a file button with its path: a screen reader reads a
// labelling object first, the path before the name. The path labels keep no buddy, which would
// turn an '&' in a path into a mnemonic.
class WindowAccessibility : public QObject
{
    Q_OBJECT

public:
    // Takes over the accessible interfaces of the push buttons that are children of window;
    // keys decides which button a letter presses.
    WindowAccessibility(QWidget *window, const DialogKeys *keys);

    // label shows what button has chosen.
    void relate(QPushButton *button, QLabel *label);
    // Tells assistive technology that the label related to a button shows something new.
    void labelChanged(QLabel *label) const;

    QLabel *labelOf(const QPushButton *button) const;
    const DialogKeys *keys() const noexcept { return m_keys; }

    // The window's announcer of a button, if the button belongs to a window that has one.
    static const WindowAccessibility *of(const QPushButton *button);

private:
    static QAccessibleInterface *factory(const QString &className, QObject *object);

    const DialogKeys *m_keys;
    std::vector<std::pair<QPointer<QPushButton>, QPointer<QLabel>>> m_related;
};

// A push button as Qt's own interface shows it, with the key and the description above.
class ButtonAccessible : public QAccessibleWidget
{
public:
    explicit ButtonAccessible(QPushButton *button);

    QAccessible::State state() const override;
    QString text(QAccessible::Text t) const override;
    QStringList actionNames() const override;
    void doAction(const QString &actionName) override;
    QStringList keyBindingsForAction(const QString &actionName) const override;

private:
    QPushButton *button() const;
    // "Alt+D" where that key presses this button, else empty.
    QString workingKey() const;
};
