// SPDX-License-Identifier: MIT
#include "windowaccessible.h"

#include "dialogkeys.h"
#include "textbox.h"
#include "textboxaccessible.h"

#include <QKeySequence>
#include <QLabel>
#include <QMetaMethod>
#include <QPushButton>

WindowAccessibility::WindowAccessibility(QWidget *window, const DialogKeys *keys) : QObject(window), m_keys(keys)
{
    TextBoxAccessible::install();
    QAccessible::installFactory(&WindowAccessibility::factory); // once; a second install is ignored
    // An interface Qt made for a button or a box before these were installed would be kept in
    // Qt's cache.
    for (QObject *child : window->children()) {
        const bool button = qobject_cast<QPushButton *>(child) != nullptr;
        if (!button && !qobject_cast<TextBox *>(child))
            continue;
        QAccessibleInterface *iface = QAccessible::queryAccessibleInterface(child);
        const bool ours = button ? dynamic_cast<ButtonAccessible *>(iface) != nullptr
                                 : dynamic_cast<TextBoxAccessible *>(iface) != nullptr;
        if (iface && !ours) {
            QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(iface));
            QAccessible::queryAccessibleInterface(child);
        }
    }
}

QAccessibleInterface *WindowAccessibility::factory(const QString &, QObject *object)
{
    auto *button = qobject_cast<QPushButton *>(object);
    if (!button || !of(button))
        return nullptr;
    return new ButtonAccessible(button); // owned by Qt's accessibility cache
}

const WindowAccessibility *WindowAccessibility::of(const QPushButton *button)
{
    const QWidget *window = button->parentWidget();
    return window ? window->findChild<WindowAccessibility *>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

void WindowAccessibility::relate(QPushButton *button, QLabel *label)
{
    m_related.emplace_back(button, label);
}

QLabel *WindowAccessibility::labelOf(const QPushButton *button) const
{
    for (const auto &[b, label] : m_related) {
        if (b == button)
            return label;
    }
    return nullptr;
}

void WindowAccessibility::labelChanged(QLabel *label) const
{
    for (const auto &[button, l] : m_related) {
        if (l == label && button) {
            QAccessibleEvent ev(button.data(), QAccessible::DescriptionChanged);
            QAccessible::updateAccessibility(&ev);
        }
    }
}

namespace {

// A caption as it reads: each single '&' dropped, "&&" as one '&'.
QString withoutMarks(const QString &caption)
{
    QString text;
    text.reserve(caption.size());
    for (qsizetype i = 0; i < caption.size(); ++i) {
        if (caption[i] == u'&' && i + 1 < caption.size())
            ++i;
        text += caption[i];
    }
    return text;
}

} // namespace

ButtonAccessible::ButtonAccessible(QPushButton *button) : QAccessibleWidget(button, QAccessible::Button)
{
    // As Qt's own button: it controls its window (the relation "controller for").
    addControllingSignal(QString::fromLatin1(QMetaMethod::fromSignal(&QAbstractButton::clicked).methodSignature()));
}

QPushButton *ButtonAccessible::button() const
{
    return static_cast<QPushButton *>(widget());
}

QString ButtonAccessible::workingKey() const
{
    const WindowAccessibility *window = WindowAccessibility::of(button());
    const QKeySequence mnemonic = QKeySequence::mnemonic(button()->text());
    if (!window || !window->keys() || mnemonic.isEmpty() || !button()->isEnabled())
        return {};
    const int key = mnemonic[0].key();
    if (key <= 0 || key > 0xffff || window->keys()->buttonForLetter(QChar(char16_t(key))) != button())
        return {};
    return mnemonic.toString(QKeySequence::NativeText);
}

QAccessible::State ButtonAccessible::state() const
{
    QAccessible::State s = QAccessibleWidget::state();
    if (button()->isDown())
        s.pressed = true;
    if (button()->isDefault())
        s.defaultButton = true;
    return s;
}

QString ButtonAccessible::text(QAccessible::Text t) const
{
    switch (t) {
    case QAccessible::Name:
        return button()->accessibleName().isEmpty() ? withoutMarks(button()->text()) : button()->accessibleName();
    case QAccessible::Accelerator:
        return workingKey();
    case QAccessible::Description:
        if (const WindowAccessibility *window = WindowAccessibility::of(button())) {
            if (QLabel *label = window->labelOf(button()))
                return label->text();
        }
        break;
    default:
        break;
    }
    return QAccessibleWidget::text(t);
}

QStringList ButtonAccessible::actionNames() const
{
    QStringList names;
    if (button()->isEnabled())
        names << pressAction();
    return names + QAccessibleWidget::actionNames();
}

void ButtonAccessible::doAction(const QString &actionName)
{
    if (!button()->isEnabled())
        return;
    // Later, as Qt's own button does: a dialog the press opens must not hold up the answer to
    // the assistive technology that asked for it.
    if (actionName == pressAction())
        button()->animateClick();
    else
        QAccessibleWidget::doAction(actionName);
}

QStringList ButtonAccessible::keyBindingsForAction(const QString &actionName) const
{
    // Never an empty list: AT-SPI would fill it in with the accelerator, which moves no focus.
    if (actionName == pressAction())
        return {workingKey()};
    return {QString()};
}
