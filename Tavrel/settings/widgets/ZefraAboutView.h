#pragma once

#include <QWidget>

#include <functional>

// The about page: icon, name, version, publisher, tagline, disclaimer, the
// buttons that open the release notes and the legal pages in windows of
// their own ("Tavrel.ChangelogView", "Tavrel.LegalView"), and the
// publisher's mail link. A new page starts with both windows unwanted, which
// closes any that an earlier page opened.
class ZefraAboutView : public QWidget {
    Q_OBJECT
public:
    explicit ZefraAboutView(QWidget *parent = nullptr);

    static constexpr const char *legalIdentifier = "Tavrel.LegalView";
    static constexpr const char *changelogIdentifier = "Tavrel.ChangelogView";

    bool legal() const { return m_legal; }
    bool changelog() const { return m_changelog; }
    void setLegal(bool wanted);
    void setChangelog(bool wanted);

private:
    void setWindowWanted(bool ZefraAboutView::*flag, bool wanted, const char *identifierName,
                         std::function<QWidget *()> make);

    bool m_legal = false;
    bool m_changelog = false;
};
