/*
 * Shows a settings form whose edits live in its own widgets and members until they are saved. The
 * first showing copies the store's values in; save() writes them back together and applies them,
 * while cancel() closes without writing. Language and instructions are linked: default
 * instructions change with the language, edited ones stay. The temperature passes through one
 * setter that keeps slider, number and label in step. Import and export ask replaceable file
 * panels for a path and report failures in the view's error line.
 */
#include "Tavrel/pane/widgets/CustomizationView.h"

#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/library/BehaviorPreset.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/FileError.h"
#include "Tavrel/platform/widgets/FileDialogHistory.h"
#include "Tavrel/settings/ContextFile.h"
#include "Tavrel/shell/widgets/ZefraHostedContent.h"

#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSlider>
#include <QTabWidget>
#include <QVBoxLayout>

#include <cmath>

namespace {

// The slider works in thousandths: continuous enough, and exact at both ends.
constexpr int sliderScale = 1000;

// When localised is true the label is looked up as a translation; otherwise it is shown as
// written, so a language's own name reads the same whatever the interface language.
struct LanguageChoice {
    const char *label;
    const char *code;
    bool localised;
};

const LanguageChoice languageChoices[] = {
    {"Langue de l’ordinateur", "auto", true},
    {"Français", "fr", false},
    {"English", "en", false},
    {"Español", "es", false},
    {"Deutsch", "de", false},
    {"Italiano", "it", false},
};

// Returned without a parent: the layout it is added to gives it one.
QPlainTextEdit *editor(const QString &objectName)
{
    auto *edit = new QPlainTextEdit;
    edit->setObjectName(objectName);
    QFont font = edit->font();
    font.setPointSizeF(10);
    edit->setFont(font);
    // A rounded, faint field around the text, as the other editors have.
    edit->setFrameShape(QFrame::NoFrame);
    edit->setStyleSheet(QStringLiteral("QPlainTextEdit { background: rgba(127, "
                                       "127, 127, 30); border-radius: 12px; "
                                       "padding: 8px; }"));
    return edit;
}

// Rethrows the exception to sort it by type, with the general std::exception last so that it
// cannot hide the more specific texts. Needs a non-null pointer, as current_exception() gives
// inside a catch block.
QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const BridgeError &error) {
        return error.message();
    } catch (const FileError &error) {
        return error.description();
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
}

} // namespace

CustomizationView::Panels CustomizationView::defaultPanels()
{
    Panels panels;
    panels.openContextFile = [](QWidget *parent) -> std::optional<QString> {
        // A named local, so it lasts until the dialog has closed and the lambda returns.
        const FileDialogHistory history;
        const QString path =
            QFileDialog::getOpenFileName(parent, QString(), QDir::homePath(),
                                         L("Texte, JSON ou Markdown (*.txt *.text *.json *.md *.markdown)") +
                                             QStringLiteral(";;") + L("Tous les fichiers (*)"));
        // Qt reports a cancelled dialog as an empty path; callers get nullopt instead.
        if (path.isEmpty())
            return std::nullopt;
        return path;
    };
    panels.saveContextFile = [](QWidget *parent, const QString &suggestedName) -> std::optional<QString> {
        const FileDialogHistory history;
        const QString path = QFileDialog::getSaveFileName(parent, QString(), QDir::home().filePath(suggestedName));
        if (path.isEmpty())
            return std::nullopt;
        return path;
    };
    return panels;
}

CustomizationView::Panels &CustomizationView::panels()
{
    // Made on the first call and handed out by reference, so a panel replaced here serves every
    // view from then on.
    static Panels installed = defaultPanels();
    return installed;
}

// The store may be null: load() then keeps the initial values and save() only closes.
CustomizationView::CustomizationView(AssistantStore *store, std::function<void()> dismiss, QWidget *parent)
    : QWidget(parent), m_store(store), m_dismiss(std::move(dismiss))
{
    build();
}

QString CustomizationView::prompt() const
{
    return m_prompt->toPlainText();
}
QString CustomizationView::context() const
{
    return m_context->toPlainText();
}
// Follows the order of the addTab() calls: 0 is behaviour, 1 context, 2 model.
int CustomizationView::tab() const
{
    return m_tabs->currentIndex();
}

QString CustomizationView::temperatureText(double temperature)
{
    // QString::number ignores the locale, so 0.6 gives "0.6" in French too, not "0,6".
    return QString::number(temperature, 'f', 1);
}

void CustomizationView::build()
{
    setFixedWidth(640);
    auto *column = new QVBoxLayout(this);
    column->setContentsMargins(24, 24, 24, 24);
    column->setSpacing(18);

    auto *titleRow = new QHBoxLayout;
    titleRow->addWidget(WindowText::label(L("Personnaliser"), WindowText::Style::title2));
    titleRow->addStretch(1);
    column->addLayout(titleRow);

    auto *languageRow = new QHBoxLayout;
    languageRow->addWidget(WindowText::label(L("Langue")));
    m_languagePicker = new QComboBox;
    m_languagePicker->setObjectName(QStringLiteral("languagePicker"));
    m_languagePicker->setAccessibleName(L("Langue"));
    for (const LanguageChoice &choice : languageChoices)
        m_languagePicker->addItem(choice.localised ? L(choice.label) : QString::fromUtf8(choice.label),
                                  QString::fromLatin1(choice.code));
    // activated is emitted for the user's choices only, not for setCurrentIndex(), so
    // setLanguage() can move the picker without being called again.
    connect(m_languagePicker, &QComboBox::activated, this,
            [this](int index) { setLanguage(m_languagePicker->itemData(index).toString()); });
    languageRow->addWidget(m_languagePicker, 1);
    column->addLayout(languageRow);

    m_tabs = new QTabWidget;
    m_tabs->setObjectName(QStringLiteral("tabs"));
    m_tabs->setFixedHeight(330);

    auto *behaviour = new QWidget;
    auto *behaviourLayout = new QVBoxLayout(behaviour);
    behaviourLayout->setContentsMargins(20, 20, 20, 20);
    behaviourLayout->setSpacing(12);
    behaviourLayout->addWidget(WindowText::label(L("Instructions"), WindowText::Style::headline));
    m_prompt = editor(QStringLiteral("promptEditor"));
    behaviourLayout->addWidget(m_prompt, 1);
    auto *reset = new QPushButton(L("Rétablir le comportement par défaut"));
    reset->setObjectName(QStringLiteral("resetButton"));
    connect(reset, &QPushButton::clicked, this, &CustomizationView::resetInstructions);
    behaviourLayout->addWidget(reset, 0, Qt::AlignLeading);
    m_tabs->addTab(behaviour, WindowGlyphs::icon(QStringLiteral("preferences-system")), L("Comportement"));

    auto *contextTab = new QWidget;
    auto *contextLayout = new QVBoxLayout(contextTab);
    contextLayout->setContentsMargins(20, 20, 20, 20);
    contextLayout->setSpacing(12);
    contextLayout->addWidget(WindowText::label(L("Contexte global"), WindowText::Style::headline));
    m_context = editor(QStringLiteral("contextEditor"));
    contextLayout->addWidget(m_context, 1);
    auto *fileRow = new QHBoxLayout;
    auto *importButton = new QPushButton(L("Importer…"));
    importButton->setObjectName(QStringLiteral("importButton"));
    connect(importButton, &QPushButton::clicked, this, &CustomizationView::importContext);
    auto *exportButton = new QPushButton(L("Exporter…"));
    exportButton->setObjectName(QStringLiteral("exportButton"));
    connect(exportButton, &QPushButton::clicked, this, &CustomizationView::exportContext);
    fileRow->addWidget(importButton);
    fileRow->addWidget(exportButton);
    fileRow->addStretch(1);
    contextLayout->addLayout(fileRow);
    m_tabs->addTab(contextTab, WindowGlyphs::icon(QStringLiteral("user-available")), L("Contexte"));

    auto *model = new QWidget;
    auto *modelLayout = new QFormLayout(model);
    modelLayout->setContentsMargins(20, 20, 20, 20);
    modelLayout->setSpacing(12);
    modelLayout->addRow(WindowText::note(L("Le modèle local conserve ses propres limites.")));
    auto *sliderRow = new QHBoxLayout;
    m_slider = new QSlider(Qt::Horizontal);
    m_slider->setObjectName(QStringLiteral("temperatureSlider"));
    // Gives 100 to 1000. The range is set before valueChanged is connected: raising the slider
    // from 0 to 100 emits that signal, and setTemperature() would then replace the initial 0.6
    // with 0.1 and use a value label that does not exist yet.
    m_slider->setRange(int(std::lround(minimumTemperature * sliderScale)),
                       int(std::lround(maximumTemperature * sliderScale)));
    m_slider->setAccessibleName(L("Créativité"));
    connect(m_slider, &QSlider::valueChanged, this, [this](int value) { setTemperature(double(value) / sliderScale); });
    sliderRow->addWidget(m_slider, 1);
    m_temperatureValue = WindowText::label(QString());
    m_temperatureValue->setObjectName(QStringLiteral("temperatureValue"));
    QFont digits = m_temperatureValue->font();
    digits.setStyleHint(QFont::Monospace);
    digits.setFamilies({QStringLiteral("monospace")});
    m_temperatureValue->setFont(digits);
    sliderRow->addWidget(m_temperatureValue);
    modelLayout->addRow(L("Créativité"), sliderRow);
    m_tabs->addTab(model, WindowGlyphs::icon(QStringLiteral("starred")), L("Modèle"));
    column->addWidget(m_tabs);

    m_errorLabel = WindowText::label(QString(), WindowText::Style::caption);
    m_errorLabel->setObjectName(QStringLiteral("errorText"));
    m_errorLabel->setWordWrap(true);
    WindowText::failure(m_errorLabel);
    m_errorLabel->hide();
    column->addWidget(m_errorLabel);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    auto *cancelButton = new QPushButton(L("Annuler"));
    cancelButton->setObjectName(QStringLiteral("cancelButton"));
    connect(cancelButton, &QPushButton::clicked, this, &CustomizationView::cancel);
    auto *saveButton = new QPushButton(L("Enregistrer"));
    saveButton->setObjectName(QStringLiteral("saveButton"));
    saveButton->setDefault(true);
    connect(saveButton, &QPushButton::clicked, this, &CustomizationView::save);
    buttons->addWidget(cancelButton);
    buttons->addWidget(saveButton);
    column->addLayout(buttons);

    // Needs both the slider and its label, so it comes after they are made: the initial 0.6 puts
    // the slider at 600.
    setTemperature(m_temperature);
    m_languagePicker->setCurrentIndex(m_languagePicker->findData(m_language));
}

void CustomizationView::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // A view is shown again each time its window is reopened or restored; loading a second time
    // would overwrite edits not yet saved.
    if (!m_loaded) {
        m_loaded = true;
        load();
    }
}

void CustomizationView::load()
{
    if (!m_store)
        return;
    // Must come before the setLanguage() call below, which compares the editor's text with the
    // default instructions.
    m_prompt->setPlainText(m_store->instructions());
    m_context->setPlainText(m_store->globalContext());
    setTemperature(m_store->temperature());
    // Counts as a change from "auto" to the stored language, so that stored
    // default instructions follow it.
    setLanguage(m_store->interfaceLanguage());
}

// Moves the picker and, where the instructions are untouched, swaps them. Going from "auto" to
// "fr", a text equal to the "auto" preset becomes the "fr" preset; a text that differs by one
// character is kept.
void CustomizationView::setLanguage(const QString &code)
{
    const QString previous = m_language;
    m_language = code;
    // A code that is not in the list gives -1: the picker keeps its entry, while m_language takes
    // the code all the same.
    const int index = m_languagePicker->findData(code);
    if (index >= 0)
        m_languagePicker->setCurrentIndex(index);
    if (previous != code && prompt() == BehaviorPreset::instructions(previous))
        m_prompt->setPlainText(BehaviorPreset::instructions(code));
}

void CustomizationView::resetInstructions()
{
    // Changes the editor only; the store keeps its instructions until save().
    m_prompt->setPlainText(BehaviorPreset::instructions(m_language));
}

// Takes values from the slider and from the store alike, and clamps them: 1.4 becomes 1.0, at
// position 1000. When the slider is the caller it already stands at the position, so it is not set
// again.
void CustomizationView::setTemperature(double temperature)
{
    m_temperature = std::clamp(temperature, minimumTemperature, maximumTemperature);
    const int position = int(std::lround(m_temperature * sliderScale));
    if (m_slider->value() != position) {
        // Without the blocker the slider would call back with its rounded value: a stored 0.1234
        // stands at 123, and would come back as 0.123.
        const QSignalBlocker blocker(m_slider);
        m_slider->setValue(position);
    }
    m_temperatureValue->setText(temperatureText(m_temperature));
}

void CustomizationView::setError(const QString &message)
{
    m_error = message;
    m_errorLabel->setText(message);
    m_errorLabel->show();
}

void CustomizationView::importContext()
{
    // Calling an empty std::function throws, so a missing panel makes the import do nothing.
    if (!panels().openContextFile)
        return;
    const std::optional<QString> path = panels().openContextFile(this);
    if (!path)
        return;
    try {
        // The whole file is read before an editor is touched, so a failed read leaves both texts
        // as they were.
        const ContextFile::Contents contents = ContextFile::read(*path);
        // A part absent from the file leaves its editor unchanged. What is imported still waits
        // for save() like a typed edit.
        if (contents.instructions)
            m_prompt->setPlainText(*contents.instructions);
        if (contents.context)
            m_context->setPlainText(*contents.context);
    } catch (...) {
        setError(failureText(std::current_exception()));
    }
}

void CustomizationView::exportContext()
{
    if (!panels().saveContextFile)
        return;
    const std::optional<QString> path = panels().saveContextFile(this, ContextFile::defaultFileName());
    if (!path)
        return;
    try {
        // Writes what the editors show now, unsaved edits included, not the store's values.
        ContextFile::write(*path, prompt(), context());
    } catch (...) {
        setError(failureText(std::current_exception()));
    }
}

void CustomizationView::save()
{
    if (!m_store)
        return dismiss();
    // Taken first: a change of language rebuilds the window's content.
    const QString language = m_language;
    const QString instructions = prompt();
    const QString globalContext = context();
    const double temperature = m_temperature;
    // Found while this view is still in its window. dismiss() needs the view itself, which may be
    // gone after the language change, so the closing step below relies on locals alone.
    QPointer<ZefraHostedContent> host = ZefraHostedContent::of(this);
    // A copy, since the member would go with the view.
    std::function<void()> close = m_dismiss;
    QPointer<AssistantStore> store = m_store;

    store->setInterfaceLanguage(language, true);
    store->setInstructions(instructions);
    store->setGlobalContext(globalContext);
    store->setTemperature(temperature);
    // Comes after the four setters, so that one call applies all the new values.
    store->applySettings(true);
    // Makes the same choice as dismiss(): the callback if there is one, else the hosting window. A
    // host that is absent or already destroyed is null here, and nothing is closed.
    if (close)
        close();
    else if (host)
        host->dismiss();
}

void CustomizationView::cancel()
{
    dismiss();
}

void CustomizationView::dismiss()
{
    // A callback replaces the default closing; it does not add to it.
    if (m_dismiss)
        m_dismiss();
    else
        zefraDismiss(this);
}

void CustomizationView::keyPressEvent(QKeyEvent *event)
{
    // Reached only when no child took the key: editors keep their Return.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        cancel();
        return;
    }
    // Enter on the number pad carries KeypadModifier, which is masked out so that it saves too.
    // With Shift, Ctrl or Alt held the key goes on to the base class.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        save();
        return;
    }
    QWidget::keyPressEvent(event);
}
