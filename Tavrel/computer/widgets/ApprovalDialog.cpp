/*
 * Builds the approval window from a request and records which button was pressed. The constructor
 * lays out the texts from top to bottom and creates some widgets only when the request carries the
 * matching part, so their pointers can stay null. The buttons all lead to answer(), which stores
 * the response and then closes the dialog; the caller reads response() afterwards.
 */
#include "Tavrel/computer/widgets/ApprovalDialog.h"

#include "Tavrel/platform/Localization.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Wraps long text and lets the user select it with the mouse, for example to copy it.
QLabel *plainLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    // Texts come from engines and files: never rich text.
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setTextInteractionFlags(Qt::TextSelectableByMouse);
    return label;
}

QPlainTextEdit *readOnlyText(const QString &text, bool monospaced, QWidget *parent)
{
    auto *view = new QPlainTextEdit(parent);
    view->setReadOnly(true);
    view->setPlainText(text);
    if (monospaced) {
        QFont font = QFontDatabase::systemFont(QFontDatabase::FixedFont);
        font.setPointSize(11);
        view->setFont(font);
        // Without wrapping, each line shown is one line of the previewed text; long ones are
        // reached with the horizontal scroll bar.
        view->setLineWrapMode(QPlainTextEdit::NoWrap);
    }
    view->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    view->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    return view;
}

} // namespace

ApprovalDialog::ApprovalDialog(const ApprovalRequest &request, QWidget *parent) : QDialog(parent)
{
    // Runs of two conversations may ask one after the other: each dialog
    // says whose it is.
    setWindowTitle(request.conversation.isEmpty() ? request.title : L("%@ · %@", request.title, request.conversation));
    // Blocks input to the parent window and its ancestors only, so other top-level windows stay
    // usable.
    setWindowModality(Qt::WindowModal);
    auto *layout = new QVBoxLayout(this);

    auto *title = plainLabel(request.title, this);
    QFont titleFont = title->font();
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);
    if (!request.conversation.isEmpty()) {
        QLabel *conversation = plainLabel(L("Conversation : %@", request.conversation), this);
        conversation->setObjectName(QStringLiteral("approvalConversation"));
        layout->addWidget(conversation);
    }

    m_details = readOnlyText(request.details, false, this);
    m_details->setObjectName(QStringLiteral("approvalDetails"));
    m_details->setMinimumSize(520, 110);
    // The stretch of 1, shared with the preview views below, gives spare height to the scrolling
    // texts rather than to the labels.
    layout->addWidget(m_details, 1);

    if (request.scope)
        layout->addWidget(plainLabel(*request.scope, this));

    if (request.previewNote) {
        // A sentence, not file content: wrapped and whole, never cut off in
        // a box that does not wrap.
        QLabel *note = plainLabel(*request.previewNote, this);
        note->setObjectName(QStringLiteral("previewNote"));
        layout->addWidget(note);
    }
    // Independent of the note above: a request may bring a note, a preview, both or neither.
    if (request.preview) {
        const std::pair<QString, QString> sides[] = {{L("Avant"), request.preview->first},
                                                     {L("Après"), request.preview->second}};
        for (const auto &[heading, text] : sides) {
            // With a note, an empty "before" side is dropped together with its heading; an empty
            // "after" side is still shown. The sides are told apart by their heading text, so the
            // translations of the two headings must differ.
            if (heading == sides[0].first && request.previewNote && text.isEmpty())
                continue;
            layout->addWidget(plainLabel(heading, this));
            QPlainTextEdit *view = readOnlyText(text, true, this);
            view->setObjectName(heading == sides[0].first ? QStringLiteral("previewBefore")
                                                          : QStringLiteral("previewAfter"));
            view->setMinimumSize(640, 130);
            layout->addWidget(view, 1);
        }
    }

    // The check box depends on the scope, as does the button for similar requests further down.
    // Without a scope both pointers stay null, and users of rememberBox() and similarButton() must
    // expect that.
    if (request.scope) {
        m_remember = new QCheckBox(L("Mémoriser cette autorisation sur cet ordinateur"), this);
        m_remember->setChecked(false);
        layout->addWidget(m_remember);
    }

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_approve = new QPushButton(request.approvalButton, this);
    m_cancel = new QPushButton(L("Annuler"), this);
    buttons->addWidget(m_approve);
    buttons->addWidget(m_cancel);
    if (request.scope) {
        m_similar = new QPushButton(L("Autoriser les demandes similaires"), this);
        buttons->addWidget(m_similar);
        connect(m_similar, &QPushButton::clicked, this, [this] { answer(ApprovalResponse::Button::approveSimilar); });
    }
    layout->addLayout(buttons);
    // Return must not approve by accident: the safe answer is the default.
    m_approve->setAutoDefault(false);
    // Cancel also takes Return when the focus is on a widget that does not handle the key itself.
    m_cancel->setDefault(true);
    connect(m_approve, &QPushButton::clicked, this, [this] { answer(ApprovalResponse::Button::approveOnce); });
    connect(m_cancel, &QPushButton::clicked, this, [this] { answer(ApprovalResponse::Button::cancel); });
}

// The response is filled in before accept() or reject(), because these emit finished() and a
// listener may read it from then on. Escape reaches reject() without passing here, which leaves
// the initial response in place. The check box state is copied for every button, cancel included,
// so rememberPermanently has meaning only together with the button.
void ApprovalDialog::answer(ApprovalResponse::Button button)
{
    m_response.button = button;
    m_response.rememberPermanently = m_remember && m_remember->isChecked();
    if (button == ApprovalResponse::Button::cancel)
        reject();
    else
        accept();
}
