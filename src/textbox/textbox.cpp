// Placeholder: a bare view, being replaced by the real text box.
#include "textbox.h"

#include <QPainter>

#include <algorithm>

TextBox::TextBox(QWidget *parent) : QAbstractScrollArea(parent)
{
    m_lines.setObserver(this);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
}

TextBox::~TextBox()
{
    m_lines.setObserver(nullptr);
}

void TextBox::Clear()
{
    m_lines.Clear();
}

QString TextBox::plainText() const
{
    QByteArrayView all = m_lines.bytes();
    if (all.endsWith("\r\n"))
        all.chop(2);
    return QString::fromUtf8(all);
}

void TextBox::setPlainText(const QString &text)
{
    m_lines.Clear();
    m_lines.Add(text.toUtf8());
}

void TextBox::setReadOnly(bool readOnly)
{
    m_readOnly = readOnly;
}

void TextBox::linesChanged()
{
    viewport()->update();
}

void TextBox::paintEvent(QPaintEvent *)
{
    m_lines.acknowledgeChanges();
    QPainter p(viewport());
    const int h = fontMetrics().height();
    for (qint64 i = 0; i < m_lines.Count() && i * h < viewport()->height(); ++i)
        p.drawText(2, int(i) * h + fontMetrics().ascent(), QString::fromUtf8(m_lines[i].first(std::min<qsizetype>(200, m_lines[i].size()))));
}
