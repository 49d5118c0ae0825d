#pragma once

#include <QColor>
#include <QHash>
#include <QTextBrowser>

// A message's text in the expanded balloon: Markdown without HTML, laid out
// in a document the widget keeps. A streamed reply only grows, so a new
// piece replaces the document's blocks from the first one that differs:
// the paragraphs above keep their layout and are not laid out again.
class CompanionMessageText : public QTextBrowser {
    Q_OBJECT
public:
    explicit CompanionMessageText(QWidget *parent = nullptr);

    void setMarkdown(const QString &markdown, const QColor &link);
    const QString &markdown() const { return m_markdown; }

    // The Markdown as it is shown. A reply is untrusted: its images become
    // their alternative text and nothing is ever loaded from it.
    static void render(const QString &markdown, const QColor &link, QTextDocument &into);

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

Q_SIGNALS:
    void linkActivated(const QString &link);

protected:
    void wheelEvent(QWheelEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void applyFont();

    QString m_markdown;
    QColor m_link;
    // Heights at widths other than the laid-out one, until the text changes.
    mutable QHash<int, int> m_heights;
};
