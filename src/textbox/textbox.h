#pragma once

#include "linestore.h"

#include <QAbstractScrollArea>

// A multi-line text box over a line store: lines never wrap, both scroll bars, read-only or
// editable. The store is the one place the box's text lives; every edit goes into it at once.
class TextBox : public QAbstractScrollArea, private rq54::LineStoreObserver
{
    Q_OBJECT
    Q_PROPERTY(QString plainText READ plainText WRITE setPlainText)
    Q_PROPERTY(bool readOnly READ isReadOnly WRITE setReadOnly)

public:
    explicit TextBox(QWidget *parent = nullptr);
    ~TextBox() override;

    rq54::LineStore &Lines() noexcept { return m_lines; }
    const rq54::LineStore &Lines() const noexcept { return m_lines; }
    void Clear();

    // The whole text, lines joined by CR LF; for tests and small texts.
    QString plainText() const;
    void setPlainText(const QString &text);

    bool isReadOnly() const noexcept { return m_readOnly; }
    void setReadOnly(bool readOnly);

protected:
    void paintEvent(QPaintEvent *event) override;

private:
    void linesChanged() override;

    rq54::LineStore m_lines;
    bool m_readOnly = false;
};
