#pragma once

#include <QWidget>

class QButtonGroup;
class QScrollArea;

// The legal pages: privacy, terms of use and publisher notice. The wording
// comes from the shipped texts (plain text, line breaks kept); headings,
// links and licence documents are the program's.
class LegalView : public QWidget {
    Q_OBJECT
public:
    explicit LegalView(QWidget *parent = nullptr);

    // "privacy", "terms" or "publisher".
    QString page() const { return m_page; }
    void setPage(const QString &page);

    // Copies a licence document to a private file of the cache folder and
    // opens it with the default text application. False when it is missing.
    static bool openLicence(const QString &name);

private:
    void fillPage();

    QString m_page = QStringLiteral("privacy");
    QButtonGroup *m_pages = nullptr;
    QScrollArea *m_scroll = nullptr;
};
