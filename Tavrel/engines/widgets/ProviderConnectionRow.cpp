/*
 * Shows one provider's connection as a row: header button, key form, model picker, quota block,
 * links and error. The widgets are built once; afterwards refresh() derives their visibility,
 * texts and enabled states from the ProviderConnection, the CredentialPresence cache and the
 * store, whose change signals all lead to it. User input goes the other way: fields and buttons
 * call the ProviderConnection, and the model picker writes to the store and the preferences.
 * Programmatic updates must therefore not be taken for user input, which the choice of signals and
 * the signal blockers ensure.
 */
#include "Tavrel/engines/widgets/ProviderConnectionRow.h"

#include "Tavrel/engines/GoogleOAuthSession.h"
#include "Tavrel/engines/GoogleSignIn.h"
#include "Tavrel/engines/ProviderConnection.h"
#include "Tavrel/engines/widgets/CredentialPresence.h"
#include "Tavrel/engines/widgets/EngineMark.h"
#include "Tavrel/engines/widgets/ExternalLinks.h"
#include "Tavrel/engines/widgets/WindowGlyphs.h"
#include "Tavrel/engines/widgets/WindowText.h"
#include "Tavrel/store/AssistantStore.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/Preferences.h"
#include "Tavrel/platform/TextUnits.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalBlocker>
#include <QVBoxLayout>

namespace {

// One factory for all rows, empty until set. A row that already has its quota block keeps it when
// the factory is replaced.
ProviderConnectionRow::QuotaViewFactory &quotaFactory()
{
    static ProviderConnectionRow::QuotaViewFactory factory;
    return factory;
}

QFrame *divider()
{
    auto *line = new QFrame;
    line->setFrameShape(QFrame::HLine);
    line->setFrameShadow(QFrame::Sunken);
    return line;
}

QWidget *labelled(const QIcon &icon, const QString &text, QWidget *parent = nullptr)
{
    auto *box = new QWidget(parent);
    auto *layout = new QHBoxLayout(box);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);
    auto *image = new QLabel;
    image->setPixmap(icon.pixmap(12, 12));
    layout->addWidget(image);
    layout->addWidget(WindowText::label(text, WindowText::Style::caption));
    layout->addStretch(1);
    return box;
}

} // namespace

ProviderConnectionRow::ProviderConnectionRow(AIEngine provider, bool embedded, AssistantStore *store, QWidget *parent)
    : QWidget(parent), m_provider(provider), m_embedded(embedded), m_store(store)
{
    // The order matters: build() connects widgets to m_connection and copies its project into the
    // field, so both must be in place first. The signals are connected after build() because
    // refresh() uses the widgets it creates.
    m_connection = new ProviderConnection(provider, store, this);
    // The project field opens with the project of the last Google sign-in.
    m_connection->setGoogleProject(Preferences::standard().stringValue(QStringLiteral("geminiOAuthProject")));
    build();

    connect(m_connection, &ProviderConnection::changed, this, &ProviderConnectionRow::refresh);
    // A finished operation may have changed what is stored, so the key is read again; the
    // presence's changed() then refreshes the row a second time with the new answer.
    connect(m_connection, &ProviderConnection::operationFinished, this,
            [this] { CredentialPresence::shared().refresh(m_provider); });
    connect(&CredentialPresence::shared(), &CredentialPresence::changed, this, &ProviderConnectionRow::refresh);
    if (m_store)
        connect(m_store, &AssistantStore::changed, this, &ProviderConnectionRow::refresh);
    refresh();
}

ProviderConnectionRow::~ProviderConnectionRow() = default;

void ProviderConnectionRow::setQuotaViewFactory(QuotaViewFactory factory)
{
    quotaFactory() = std::move(factory);
}

bool ProviderConnectionRow::showsConnected() const
{
    // Without a store the row counts as disconnected.
    return m_store && CredentialPresence::shared().connected(*m_store, m_provider);
}

void ProviderConnectionRow::build()
{
    // Created without a parent; the layouts at the end of this method give it one, directly or
    // inside a group box.
    auto *content = new QWidget;
    m_contentLayout = new QVBoxLayout(content);
    m_contentLayout->setContentsMargins(8, 8, 8, 8);
    m_contentLayout->setSpacing(12);

    // 1. Header.
    auto *header = new QHBoxLayout;
    header->setSpacing(8);
    header->addWidget(new EngineMark(m_provider.rawValue()));
    QLabel *name = WindowText::label(m_provider.name(), WindowText::Style::headline);
    name->setObjectName(QStringLiteral("providerName"));
    header->addWidget(name);
    header->addStretch(1);
    m_headerButton = new QPushButton;
    m_headerButton->setObjectName(QStringLiteral("headerButton"));
    connect(m_headerButton, &QPushButton::clicked, this, &ProviderConnectionRow::pressHeaderButton);
    header->addWidget(m_headerButton);
    m_contentLayout->addLayout(header);

    // 2. Connection form.
    m_form = buildForm();
    m_contentLayout->addWidget(m_form);

    // 3. Model picker.
    m_modelRow = new QWidget;
    auto *modelLayout = new QHBoxLayout(m_modelRow);
    modelLayout->setContentsMargins(0, 0, 0, 0);
    modelLayout->addWidget(WindowText::label(L("Modèle")));
    m_modelPicker = new QComboBox;
    m_modelPicker->setObjectName(QStringLiteral("modelPicker"));
    m_modelPicker->setAccessibleName(L("Modèle"));
    // The item's text is the display name and its data the model identifier; refresh() and
    // chooseModel() work with the data only.
    for (const QString &model : m_provider.models())
        m_modelPicker->addItem(AIEngine::modelName(model), model);
    // activated comes only from a choice by the user, not from setCurrentIndex(), so showing the
    // stored model does not save it again.
    connect(m_modelPicker, &QComboBox::activated, this, &ProviderConnectionRow::chooseModel);
    modelLayout->addWidget(m_modelPicker, 1);
    m_contentLayout->addWidget(m_modelRow);

    // 4. Quota block: placed when the provider is first seen connected.

    // 5. Privacy link.
    QAbstractButton *privacy = WindowText::linkButton(L("Confidentialité du service"), WindowText::Style::caption);
    privacy->setObjectName(QStringLiteral("privacyLink"));
    const QUrl privacyURL = m_provider.privacyURL();
    // The address is captured by value, as the lambda runs long after this method has returned.
    connect(privacy, &QAbstractButton::clicked, this, [privacyURL] { ExternalLinks::open(privacyURL); });
    m_contentLayout->addWidget(privacy, 0, Qt::AlignLeading);

    // 6. Google account mark.
    m_googleAccount = labelled(
        WindowGlyphs::icon(QStringLiteral("tavrel-checkmark-circle"), palette().color(QPalette::PlaceholderText)),
        L("Compte Google"));
    // Built for every provider so that refresh() needs no null test, though it can be visible for
    // Gemini only.
    m_googleAccount->setObjectName(QStringLiteral("googleAccount"));
    WindowText::secondary(m_googleAccount);
    m_contentLayout->addWidget(m_googleAccount);

    // 7. Error.
    m_error = WindowText::label(QString(), WindowText::Style::caption);
    m_error->setObjectName(QStringLiteral("errorText"));
    m_error->setWordWrap(true);
    WindowText::failure(m_error);
    m_contentLayout->addWidget(m_error);

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    // An embedded row goes straight into its parent's surface; a standalone one draws its own
    // group around the same content.
    if (m_embedded) {
        outer->addWidget(content);
    } else {
        QGroupBox *box = WindowText::untitledGroup();
        auto *boxLayout = new QVBoxLayout(box);
        boxLayout->setContentsMargins(0, 0, 0, 0);
        boxLayout->addWidget(content);
        outer->addWidget(box);
    }
}

// Builds the form for the row's provider. The Google block and the terms box are created for
// Gemini only, so code elsewhere must test those pointers before use; the key field, the busy bar
// and the connect button exist for every provider.
QWidget *ProviderConnectionRow::buildForm()
{
    auto *form = new QWidget;
    form->setObjectName(QStringLiteral("connectionForm"));
    auto *layout = new QVBoxLayout(form);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);

    if (m_provider == AIEngine::gemini) {
        m_googleBlock = new QWidget;
        auto *google = new QVBoxLayout(m_googleBlock);
        google->setContentsMargins(0, 0, 0, 0);
        google->setSpacing(8);
        m_projectField = new QLineEdit;
        m_projectField->setObjectName(QStringLiteral("projectField"));
        m_projectField->setPlaceholderText(L("Projet Google Cloud"));
        m_projectField->setAccessibleName(L("Projet Google Cloud"));
        m_projectField->setText(m_connection->googleProject());
        // textEdited reports typing but not setText(), so refresh() can write the field without
        // sending the text back to the connection.
        connect(m_projectField, &QLineEdit::textEdited, m_connection, &ProviderConnection::setGoogleProject);
        google->addWidget(m_projectField);
        m_googleButton =
            new QPushButton(WindowGlyphs::icon(QStringLiteral("user-available")), L("Se connecter avec Google"));
        m_googleButton->setObjectName(QStringLiteral("googleButton"));
        connect(m_googleButton, &QPushButton::clicked, m_connection, &ProviderConnection::connectGoogle);
        google->addWidget(m_googleButton, 0, Qt::AlignLeading);
        google->addWidget(WindowText::note(L("Les quotas et la facturation utilisent votre projet Google Cloud.")));
        google->addWidget(divider());
        layout->addWidget(m_googleBlock);
    }
    if (m_provider == AIEngine::gpt)
        layout->addWidget(WindowText::note(L("GPT utilise l’API OpenAI. La connexion Codex se "
                                             "fait avec votre compte ChatGPT.")));
    layout->addWidget(WindowText::note(L("Les messages, le contexte et les résultats d’outils "
                                         "nécessaires sont envoyés directement au service "
                                         "choisi. Ses conditions et sa politique de "
                                         "confidentialité s’appliquent.")));
    if (m_provider == AIEngine::gemini) {
        layout->addWidget(WindowText::note(L("Gemini utilise votre projet API, pas votre abonnement à "
                                             "l’application Gemini. Réservé aux adultes ; "
                                             "dans l’EEE, en Suisse et au Royaume-Uni, Google exige un projet "
                                             "avec facturation active.")));
        m_termsBox = new QCheckBox(L("Je confirme avoir au moins 18 ans et disposer d’un "
                                     "accès Gemini API conforme à ces conditions."));
        m_termsBox->setObjectName(QStringLiteral("termsBox"));
        // Unlike textEdited, toggled is also emitted by setChecked(), which is why refresh()
        // blocks the box's signals while it sets it.
        connect(m_termsBox, &QCheckBox::toggled, m_connection, &ProviderConnection::setGeminiConfirmed);
        layout->addWidget(m_termsBox);
        QAbstractButton *terms = WindowText::linkButton(L("Conditions Gemini API"), WindowText::Style::caption);
        terms->setObjectName(QStringLiteral("termsLink"));
        // The Gemini API terms are the page of Gemini's privacy link.
        const QUrl termsURL = AIEngine(AIEngine::gemini).privacyURL();
        connect(terms, &QAbstractButton::clicked, this, [termsURL] { ExternalLinks::open(termsURL); });
        layout->addWidget(terms, 0, Qt::AlignLeading);
    }

    // A password field: what is typed is masked, and a stored key is never
    // put back into it.
    m_keyField = new QLineEdit;
    m_keyField->setObjectName(QStringLiteral("keyField"));
    m_keyField->setEchoMode(QLineEdit::Password);
    m_keyField->setPlaceholderText(L("Clé API %@", m_provider.name()));
    m_keyField->setAccessibleName(L("Clé API %@", m_provider.name()));
    // Turns input methods off for this field, so the key is not composed through them.
    m_keyField->setAttribute(Qt::WA_InputMethodEnabled, false);
    connect(m_keyField, &QLineEdit::textEdited, m_connection, &ProviderConnection::setKey);
    // Return submits the form, as the button would when it is enabled.
    connect(m_keyField, &QLineEdit::returnPressed, this, [this] {
        // The button is created further down; the lambda reads the member only when Return is
        // pressed, after the form is complete.
        if (m_connectButton->isEnabled())
            m_connectButton->click();
    });
    layout->addWidget(m_keyField);

    auto *actions = new QHBoxLayout;
    QAbstractButton *create = WindowText::linkButton(L("Créer une clé"));
    create->setObjectName(QStringLiteral("createKeyLink"));
    const QUrl keyURL = m_provider.keyURL();
    connect(create, &QAbstractButton::clicked, this, [keyURL] { ExternalLinks::open(keyURL); });
    actions->addWidget(create);
    actions->addStretch(1);
    m_busy = new QProgressBar;
    m_busy->setObjectName(QStringLiteral("busyIndicator"));
    // A range with equal ends makes the bar show activity without a percentage.
    m_busy->setRange(0, 0);
    m_busy->setTextVisible(false);
    m_busy->setFixedSize(48, 8);
    actions->addWidget(m_busy);
    m_connectButton = new QPushButton(L("Connecter"));
    m_connectButton->setObjectName(QStringLiteral("connectButton"));
    connect(m_connectButton, &QPushButton::clicked, m_connection, &ProviderConnection::connect);
    actions->addWidget(m_connectButton);
    layout->addLayout(actions);
    return form;
}

// Brings the whole row in line with the current state. It may run at any moment, several times for
// one change, so it sets every state anew rather than toggling, and adds a widget only once.
// Without a store it leaves the row as it is.
void ProviderConnectionRow::refresh()
{
    if (!m_store)
        return;
    CredentialPresence &presence = CredentialPresence::shared();
    const ProviderConnection &state = *m_connection;
    const bool connected = showsConnected();
    const bool connecting = state.connecting();
    // Unknown counts as absent here, while connected() counts it as present. A provider that is
    // turned on and not yet looked up thus has connected true and credential false, and shows
    // "Déconnecter" because connected is tested first.
    const bool credential = presence.credential(m_provider).value_or(false);

    // 1. Header button.
    if (connected) {
        // The action is stored together with the text, so a click does what the button said even
        // if the credential changed since the last refresh.
        m_headerAction = HeaderAction::disconnect;
        m_headerButton->setText(L("Déconnecter"));
        m_headerButton->setEnabled(!connecting);
    } else if (credential) {
        m_headerAction = HeaderAction::activate;
        m_headerButton->setText(L("Activer"));
        m_headerButton->setEnabled(!connecting);
    } else {
        m_headerAction = HeaderAction::toggleForm;
        m_headerButton->setText(L("Se connecter"));
        // Stays enabled during an attempt: it only folds or unfolds the form and starts no
        // operation.
        m_headerButton->setEnabled(true);
    }

    // 2. Form.
    const bool formShown = state.expanded() && !connected;
    m_form->setVisible(formShown);
    if (m_googleBlock) {
        m_googleBlock->setVisible(GoogleSignIn::current().configured());
        // Written only when different: setText() moves the cursor to the end, which would disturb
        // typing in the middle, since each edit can lead back here.
        if (m_projectField->text() != state.googleProject())
            m_projectField->setText(state.googleProject());
        // The project is trimmed before the test, so spaces around a valid one do not disable the
        // button.
        m_googleButton->setEnabled(!connecting &&
                                   GoogleOAuthSession::validProject(TextUnits::trimmed(state.googleProject())));
    }
    // Providers other than Gemini have no terms to confirm and count as confirmed.
    const bool confirmed = m_provider != AIEngine::gemini || state.geminiConfirmed();
    if (m_termsBox) {
        const QSignalBlocker blocker(m_termsBox);
        m_termsBox->setChecked(state.geminiConfirmed());
    }
    // The same guard as for the project field; it also empties the field once the connection has
    // dropped its key.
    if (m_keyField->text() != state.key())
        m_keyField->setText(state.key());
    // A typed key or a stored one will do. With only spaces typed and no known stored key the
    // button stays disabled; a Google sign-in does not count, because apiKey() is asked and not
    // credential().
    const bool hasCandidate = !TextUnits::trimmed(state.key()).isEmpty() || presence.apiKey(m_provider).value_or(false);
    m_connectButton->setEnabled(hasCandidate && !connecting && confirmed);
    m_busy->setVisible(connecting);

    // 3. Model picker.
    m_modelRow->setVisible(state.expanded() || connected);
    {
        const QSignalBlocker blocker(m_modelPicker);
        // A stored model that the list does not contain gives index -1, so the picker shows no
        // selection instead of a wrong one.
        m_modelPicker->setCurrentIndex(m_modelPicker->findData(m_store->model(m_provider)));
    }

    // 4. Quota block.
    if (connected && !m_quota && quotaFactory()) {
        // Created on the first connected refresh, so a provider that is never connected costs no
        // quota view. A null result leaves m_quota empty, and the next connected refresh asks the
        // factory again.
        m_quota = quotaFactory()(m_provider);
        if (m_quota) {
            m_quota->setObjectName(QStringLiteral("quotaBlock"));
            // The position is computed from the model row: with the header at 0, the form at 1 and
            // the model row at 2, the block goes to 3, just before the privacy link.
            m_contentLayout->insertWidget(m_contentLayout->indexOf(m_modelRow) + 1, m_quota);
        }
    }
    if (m_quota)
        m_quota->setVisible(connected);

    // 6. Google account mark.
    GoogleSignIn &google = GoogleSignIn::current();
    // The mark needs both a connected provider and a stored sign-in, so Gemini connected by key
    // alone does not show it.
    m_googleAccount->setVisible(m_provider == AIEngine::gemini && connected && google.configured() &&
                                google.hasStoredCredential());

    // 7. Error.
    m_error->setText(state.error().value_or(QString()));
    m_error->setVisible(state.error().has_value());
}

void ProviderConnectionRow::pressHeaderButton()
{
    switch (m_headerAction) {
    case HeaderAction::disconnect:
        m_connection->disconnect();
        break;
    case HeaderAction::activate:
        m_connection->activate();
        break;
    case HeaderAction::toggleForm:
        m_connection->setExpanded(!m_connection->expanded());
        break;
    }
    // Updates the row at once, whether or not the action has emitted changed() yet.
    refresh();
}

void ProviderConnectionRow::chooseModel(int index)
{
    // An index of -1 means no item and must not be saved as an empty model.
    if (!m_store || index < 0)
        return;
    const QString model = m_modelPicker->itemData(index).toString();
    Preferences &preferences = Preferences::standard();
    // The gpt model has its own store field and its own preference; the other providers share one
    // map.
    if (m_provider == AIEngine::gpt) {
        m_store->setGptModel(model);
        preferences.set(QStringLiteral("gptModel"), model);
        return;
    }
    // Works on a copy of the whole map and replaces one entry, so the other providers' choices
    // survive.
    QMap<QString, QString> models = m_store->providerModels();
    models.insert(m_provider.rawValue(), model);
    m_store->setProviderModels(models);
    // The preference holds all providers in one object, so it is written whole; storing only this
    // entry would erase the others.
    QJsonObject stored;
    for (auto it = models.cbegin(); it != models.cend(); ++it)
        stored.insert(it.key(), it.value());
    preferences.set(QStringLiteral("providerModels"), stored);
}
