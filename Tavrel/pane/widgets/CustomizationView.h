#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <optional>

class AssistantStore;
class QComboBox;
class QLabel;
class QPlainTextEdit;
class QSlider;
class QTabWidget;

// One view, headed "Personnaliser", that edits four settings of the store
// together: the interface language, the instructions, the global personal
// context and the creativity (temperature). Edits stay in the view until
// "Enregistrer" writes them all; "Annuler" drops them. The "Contexte" tab
// imports and exports the context file. No menu or window of the
// application presents it.
class CustomizationView : public QWidget {
    Q_OBJECT
public:
    // The file panels of the import and export; tests give preset answers.
    // Nothing: the user cancelled.
    struct Panels {
        std::function<std::optional<QString>(QWidget *parent)> openContextFile;
        std::function<std::optional<QString>(QWidget *parent, const QString &suggestedName)> saveContextFile;
    };
    static Panels &panels();
    static Panels defaultPanels();

    // `dismiss` empty: closes the managed window showing the view, if any.
    explicit CustomizationView(AssistantStore *store, std::function<void()> dismiss = {}, QWidget *parent = nullptr);

    QString language() const { return m_language; }
    QString prompt() const;
    QString context() const;
    double temperature() const { return m_temperature; }
    int tab() const;
    std::optional<QString> error() const { return m_error; }

    // Picks a language as the picker does (the instructions follow it when
    // they are the default of the previous language).
    void setLanguage(const QString &code);
    void resetInstructions();
    void importContext();
    void exportContext();
    void save();
    void cancel();

    static constexpr double minimumTemperature = 0.1;
    static constexpr double maximumTemperature = 1.0;
    // "%.1f", the same in every language.
    static QString temperatureText(double temperature);

protected:
    void showEvent(QShowEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;

private:
    void build();
    void load();
    void setTemperature(double temperature);
    void setError(const QString &message);
    void dismiss();

    QPointer<AssistantStore> m_store;
    std::function<void()> m_dismiss;
    QString m_language = QStringLiteral("auto");
    double m_temperature = 0.6;
    std::optional<QString> m_error;
    bool m_loaded = false;

    QComboBox *m_languagePicker = nullptr;
    QTabWidget *m_tabs = nullptr;
    QPlainTextEdit *m_prompt = nullptr;
    QPlainTextEdit *m_context = nullptr;
    QSlider *m_slider = nullptr;
    QLabel *m_temperatureValue = nullptr;
    QLabel *m_errorLabel = nullptr;
};
