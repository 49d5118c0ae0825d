#pragma once

#include <QPointer>
#include <QWidget>

class AssistantStore;
class QComboBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QStackedWidget;

// The welcome window's content: three short pages (how to work, what stays
// under the user's control, where the data lives), "Plus tard", "Précédent"
// and the main button ("Continuer", then "Commencer"), which Return
// triggers.
class TavrelWelcomeView : public QWidget {
    Q_OBJECT
public:
    explicit TavrelWelcomeView(AssistantStore *store, QWidget *parent = nullptr);

    int page() const { return m_page; }
    void setPage(int page);
    QPushButton *mainButton() const { return m_main; }
    QPushButton *laterButton() const { return m_later; }
    QPushButton *backButton() const { return m_back; }
    QComboBox *policyPicker() const { return m_policy; }
    QLabel *counter() const { return m_counter; }

    // "Commencer": Auto for the selected conversation when an engine can
    // answer, then the window closes.
    void begin();

    // The window's width, and the height of the tallest page at that width:
    // no page scrolls and none leaves an empty band above the buttons.
    QSize sizeHint() const override;

protected:
    void keyPressEvent(QKeyEvent *event) override;

private:
    QWidget *firstPage();
    QWidget *secondPage();
    QWidget *thirdPage();
    void showPolicyDetail();
    void showAvailability();

    QPointer<AssistantStore> m_store;
    int m_page = 0;
    QStackedWidget *m_pages = nullptr;
    QHBoxLayout *m_header = nullptr;
    QHBoxLayout *m_buttons = nullptr;
    QLabel *m_counter = nullptr;
    QLabel *m_availability = nullptr;
    QComboBox *m_policy = nullptr;
    QLabel *m_policyDetail = nullptr;
    QPushButton *m_later = nullptr;
    QPushButton *m_back = nullptr;
    QPushButton *m_main = nullptr;
};

// The introduction's two ways in: by itself once per installation, and on
// request from the general settings page.
namespace TavrelOnboarding {

// Opens the welcome window when the build carries the shipped identifier,
// the introduction was never closed and the application is not locked.
void presentIfNeeded(AssistantStore *store);
// Opens it (or brings it forward) whatever those say.
void show(AssistantStore *store);
bool completed();

inline constexpr const char *completedKey = "onboardingCompletedV1";

} // namespace TavrelOnboarding
