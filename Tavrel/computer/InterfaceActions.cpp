/*
 * Carries out an engine's requests to read and operate the window of another application.
 * inspectApp comes first: it sets the target and numbers its accessible elements in the shared
 * state. click and typeText take one of those numbers, scroll and key rely on the same fresh
 * inspection, and clickPoint needs a fresh screenshot instead. Each action waits for
 * context.approve before it touches the application's controls, and afterwards consumes the
 * snapshot it relied on, so the engine has to look again. A refusal raises CancellationError,
 * other failures mostly BridgeError with a text for the engine.
 */
#include "Tavrel/computer/InterfaceActions.h"

#include "Tavrel/library/AIEngine.h"
#include "Tavrel/platform/BridgeError.h"
#include "Tavrel/platform/Localization.h"
#include "Tavrel/platform/AccessibilityTree.h"
#include "Tavrel/platform/ScreenCapture.h"
#include "Tavrel/platform/SyntheticInput.h"
#include "Tavrel/platform/TextUnits.h"

#include <QJsonValue>
#include <QLocale>
#include <QSet>

#include <chrono>
#include <cmath>
#include <limits>

namespace InterfaceActions {
namespace {

// Applies in both directions: -30 to 30 lines pass, 31 is refused.
constexpr int maxScrollLines = 30;

// The common answer to an outdated snapshot and to arguments that do not fit it, such as an
// unknown element or a point off the display. As it does not return, callers may use their
// optionals right after the check.
[[noreturn]] void throwStale()
{
    throw BridgeError(L("Veuillez relire la fenêtre avant d’agir."));
}

QString actionDone()
{
    return L("Action effectuée. Veuillez relire la fenêtre pour vérifier.");
}

// Missing, empty and not a string all give the same error; a number is not converted to text.
QString requiredText(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    if (!value.isString() || value.toString().isEmpty())
        throw BridgeError(L("Argument manquant : %@", key));
    return value.toString();
}

// Cannot tell a missing value from an empty one or one of another type; requiredText is the
// variant that throws.
QString optionalText(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    return value.isString() ? value.toString() : QString();
}

// 3 and 3.0 are integers, 3.5 is not.
std::optional<qint64> integer(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // The bound lies just below 2^63, about 9.22e18, so the conversion cannot overflow, nor can a
    // later std::abs of the result.
    if (!std::isfinite(number) || std::trunc(number) != number || std::abs(number) >= 9.2e18)
        return std::nullopt;
    // Reads the integer as stored, because a double loses digits above 2^53; the converted double
    // is only the default.
    return value.toInteger(qint64(number));
}

std::optional<double> number(const QJsonObject &args, const QString &key)
{
    const QJsonValue value = args.value(key);
    if (!value.isDouble())
        return std::nullopt;
    return value.toDouble();
}

// The shortest form that reads back to the same value, always with a
// decimal point: 100 is "100.0".
QString decimal(double value)
{
    QString text = QString::number(value, 'g', QLocale::FloatingPointShortest);
    // The letters recognise "1e+20", "nan" and "inf", which must not get a ".0" at the end.
    if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'n') && !text.contains(u'i'))
        text += QStringLiteral(".0");
    return text;
}

// Starts a new limit at each use. click takes one before the dialog and another after it, so the
// time the user needs to answer does not count against the press.
QDeadlineTimer callDeadline(const AccessibilityTree &tree)
{
    return QDeadlineTimer(tree.limits().call);
}

// A refusal is a cancellation and not a BridgeError, so callers can tell it from a failed action.
void throwIfRefused(bool approved)
{
    if (!approved)
        throw CancellationError();
}

// Best effort: without input permission or a running process it does nothing, and the result of
// the activation is dropped. click and typeText can still go on, since they act through the
// accessibility tree.
void activateQuietly(qint32 pid)
{
    SyntheticInput &input = SyntheticInput::shared();
    if (input.permission().allowed && AccessibilityTree::processRuns(pid))
        input.activate(pid);
}

// Input actions on Linux need the display server's help: where it cannot
// be had (Wayland), the reason is worth more to the engine than "read again".
void requireInput()
{
    const InterfacePermission permission = SyntheticInput::shared().permission();
    if (!permission.allowed)
        throw BridgeError(permission.reason());
}

// One input action's events, the desktop's consent dialog aside.
constexpr std::chrono::seconds inputDeadline{10};

// The ten seconds start when this is called, so it belongs after the approval and the settling,
// right where the event is sent.
SyntheticInput::Call inputCall(const InterfaceContext &context)
{
    return {QDeadlineTimer(inputDeadline), context.cancellation};
}

// The state of one inspection, shared by all levels of the recursion. It refers to the caller's
// element map, which has to outlive the walk. inspectApp fills it by position, so a change in the
// order of the fields must be made there too.
struct Walk {
    AccessibilityTree &tree;
    QMap<int, AccessibleElement> &elements;
    QStringList lines;
    QSet<AccessibleElement> visited;
    // The next free number and at the same time the count of elements listed so far.
    int counter = 0;
    QDeadlineTimer deadline;
    Cancellation::Token cancellation;
    bool outOfTime = false;
};

// Walks depth first and lists a parent before its children. The element is taken by value because
// the coroutine is suspended while the application answers.
QCoro::Task<void> visit(Walk &walk, AccessibleElement element, int depth)
{
    // The root has depth 0, so elements at maxDepth itself are still listed.
    if (depth > maxDepth || walk.counter >= maxElements)
        co_return;
    walk.cancellation.throwIfCancelled();
    if (walk.deadline.hasExpired()) {
        walk.outOfTime = true;
        co_return;
    }
    // Guards against an application whose tree lists an element twice or leads back to a parent.
    // The element is marked before it is read, so one that failed to answer is not asked again.
    if (walk.visited.contains(element))
        co_return;
    walk.visited.insert(element);

    const std::optional<AccessibleNode> node = co_await walk.tree.read(element, walk.deadline);
    // An element that does not answer is left out with what it holds: it
    // might be a password field whose role could not be read.
    if (!node || node->secret)
        co_return;
    QStringList texts;
    // The same text often appears in several of these: a name and a description that both say
    // "Save" are shown once.
    for (const QString *text : {&node->name, &node->description, &node->value}) {
        if (text->isEmpty())
            continue;
        const QString kept = TextUnits::graphemePrefix(*text, maxTextLength);
        if (!texts.contains(kept) && !texts.contains(*text))
            texts.append(kept);
    }
    // Numbers start at 0 with the root. Elements left out above use none, so the listing has no
    // gaps. The number in the map and the one in the line must agree, since the engine sends it
    // back to click and typeText.
    const int number = walk.counter++;
    walk.elements.insert(number, element);
    // The role and texts are filled in by a single arg call, so a "%3" in the application's own
    // text is not taken for a placeholder. A line reads like "4 button: Save".
    walk.lines.append(QStringLiteral("%1 %2: %3").arg(number).arg(node->role, texts.join(QStringLiteral(" · "))));

    // Asks for no more children than the element limit still allows.
    const QList<AccessibleElement> children =
        co_await walk.tree.children(element, maxElements - walk.counter, walk.deadline);
    for (const AccessibleElement &child : children) {
        // Once the list is full or the time is up, the remaining siblings are not visited, and
        // each level above stops in the same way.
        if (walk.counter >= maxElements || walk.outOfTime)
            break;
        co_await visit(walk, child, depth + 1);
    }
}

// The checks shared by click and typeText, before any dialog.
AccessibleElement numberedElement(const InterfaceState &state, const QJsonObject &args, const InterfaceContext &context,
                                  int &numberOut)
{
    // Both the permission and the age of the inspection are checked again, as either can have
    // changed since the engine read the window.
    if (!AccessibilityTree::shared().permission().allowed || !state.inspectionFresh(context.currentDate()))
        throwStale();
    const auto number = integer(args, QStringLiteral("element"));
    // The range is tested before the cast: 4294967296 would otherwise wrap to 0 and select the
    // root element.
    if (!number || *number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max() ||
        !state.elements.contains(int(*number)) || !state.targetPID)
        throwStale();
    numberOut = int(*number);
    return state.elements.value(numberOut);
}

} // namespace

// Works by exclusion: a provider name that is not listed counts as seeing images. clickPoint
// depends on it, because its coordinates are read from a screenshot.
bool providerSeesImages(const QString &provider)
{
    return provider != AIEngine(AIEngine::localModel).name() && provider != AIEngine(AIEngine::codex).name() &&
           provider != QLatin1String("Apple");
}

// This and the next functions ask the shared platform objects at each call and keep no answer
// here.
InterfacePermission accessibilityPermission()
{
    return AccessibilityTree::shared().permission();
}
InterfacePermission inputPermission()
{
    return SyntheticInput::shared().permission();
}
bool inputAsksDesktopConsent()
{
    return SyntheticInput::shared().asksDesktopConsent();
}
InterfacePermission screenPermission()
{
    return ScreenCapture::shared().permission();
}
bool accessibilityAllowed()
{
    return accessibilityPermission().allowed;
}
bool screenAllowed()
{
    return screenPermission().allowed;
}
void requestAccessibility()
{
    AccessibilityTree::shared().requestPermission();
}

// The arguments and context are taken by value because the coroutine outlives the call expression.
// The state is a reference and has to exist until the task is finished.
QCoro::Task<ComputerToolResult> inspectApp(InterfaceState &state, QJsonObject args, InterfaceContext context)
{
    AccessibilityTree &tree = AccessibilityTree::shared();
    const QDeadlineTimer checkDeadline(tree.limits().inspection);
    const InterfacePermission permission = co_await tree.checkPermission(checkDeadline);
    if (!permission.allowed)
        throw BridgeError(permission.reason());
    const QString identifier = requiredText(args, QStringLiteral("bundleID"));
    // Looked up before the dialog, which shows the application's name. It gets its own time limit,
    // apart from that of the permission check.
    const auto application = co_await tree.application(identifier, QDeadlineTimer(tree.limits().inspection));
    if (!application)
        throw BridgeError(L("Application introuvable."));

    const QString shownName = application->name.isEmpty() ? L("Application") : application->name;
    // The remembered answer is made from both the application and the provider. Its label falls
    // back to the identifier when the application has no name, while the dialog says
    // "Application".
    const auto rule =
        RememberedPermission::rule(QStringLiteral("readApp"), identifier, context.provider,
                                   L("Lire %@", application->name.isEmpty() ? identifier : application->name));
    // Nothing of the window's text is collected before this answer, and the state is still
    // untouched, so a refusal leaves the previous inspection as it was.
    throwIfRefused(co_await context.approve(
        ComputerAction::inspectApp, L("Lire une application"),
        L("Le texte accessible de %@ sera transmis à %@.", shownName, context.provider), rule));

    // The numbers start again at 0, so elements of an earlier inspection must go or an old number
    // could point into another window.
    state.elements.clear();
    state.setTarget(application->pid, identifier, application->name);
    // The deadline is created here, after the dialog, so the user's thinking time does not shorten
    // the inspection.
    Walk walk{tree,
              state.elements,
              {QStringLiteral("Application: ") + identifier},
              {},
              0,
              QDeadlineTimer(tree.limits().inspection),
              context.cancellation,
              false};
    co_await visit(walk, application->root, 0);
    // Tells the engine that the listing is partial; the elements found so far keep their numbers
    // and can be used.
    if (walk.outOfTime)
        walk.lines.append(QStringLiteral("(Inspection stopped: the application answered too slowly.)"));
    // Taken after the walk, so a slow inspection does not use up its own freshness.
    state.lastSnapshot = context.currentDate();
    co_return ComputerToolResult{walk.lines.join(u'\n'), std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> click(InterfaceState &state, QJsonObject args, InterfaceContext context)
{
    int number = 0;
    const AccessibleElement element = numberedElement(state, args, context, number);
    AccessibilityTree &tree = AccessibilityTree::shared();
    // Reads the element again to name it in the dialog. If it does not answer, the question shows
    // only the number.
    const auto node = co_await tree.read(element, callDeadline(tree));
    const QString title = node ? node->name : QString();
    throwIfRefused(co_await context.approve(ComputerAction::click, L("Cliquer dans une application"),
                                            QStringLiteral("Element %1: %2").arg(number).arg(title),
                                            state.controlRule(context.provider)));
    if (state.targetPID)
        activateQuietly(*state.targetPID);
    const bool accepted = co_await tree.press(element, callDeadline(tree));
    // Consumed before the result is checked: a press that was not accepted also calls for a new
    // inspection.
    state.consumeInspection();
    if (!accepted)
        throw BridgeError(L("L’application n’a pas accepté cette action."));
    co_return ComputerToolResult{actionDone(), std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> typeText(InterfaceState &state, QJsonObject args, InterfaceContext context)
{
    int number = 0;
    const AccessibleElement element = numberedElement(state, args, context, number);
    // The text to be written is part of the question, so the user sees what will go into the
    // element.
    throwIfRefused(co_await context.approve(
        ComputerAction::typeText, L("Écrire dans une application"),
        QStringLiteral("Element %1: %2").arg(number).arg(optionalText(args, QStringLiteral("text"))),
        state.controlRule(context.provider)));
    if (state.targetPID)
        activateQuietly(*state.targetPID);
    const QString text = requiredText(args, QStringLiteral("text"));
    AccessibilityTree &tree = AccessibilityTree::shared();
    const bool accepted = co_await tree.setText(element, text, callDeadline(tree));
    state.consumeInspection();
    if (!accepted)
        throw BridgeError(L("L’application n’a pas accepté cette action."));
    co_return ComputerToolResult{actionDone(), std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> clickPoint(InterfaceState &state, QJsonObject args, InterfaceContext context)
{
    // Comes first so that the engine learns why input is impossible, instead of being told to read
    // the window again.
    requireInput();
    if (!state.screenshotFresh(context.currentDate()) || !state.targetPID || !providerSeesImages(context.provider))
        throwStale();
    const auto x = number(args, QStringLiteral("x"));
    const auto y = number(args, QStringLiteral("y"));
    if (!x || !y)
        throwStale();
    ScreenCapture &screen = ScreenCapture::shared();
    // On a display that starts at 0 and is 1920 wide, x = 1919.5 is accepted and x = 1920 is
    // refused.
    const auto bounds = screen.mainDisplayBounds();
    // Origin included, far edges excluded.
    if (!bounds || *x < bounds->left() || *y < bounds->top() || *x >= bounds->left() + bounds->width() ||
        *y >= bounds->top() + bounds->height())
        throwStale();
    // Only the exact string "right" selects the right button; a missing or different value means
    // left.
    const bool right = args.value(QStringLiteral("button")) == QJsonValue(QStringLiteral("right"));
    throwIfRefused(co_await context.approve(
        ComputerAction::clickPoint, L("Cliquer dans une application"),
        QStringLiteral("x: %1, y: %2, %3")
            .arg(decimal(*x), decimal(*y), right ? QStringLiteral("right") : QStringLiteral("left")),
        state.controlRule(context.provider)));

    const qint32 pid = *state.targetPID;
    SyntheticInput &input = SyntheticInput::shared();
    // Stricter than activateQuietly: a click at a position reaches whatever window lies there, so
    // it is not sent unless the target could be activated.
    if (!AccessibilityTree::processRuns(pid) || !input.activate(pid))
        throw BridgeError(L("Application introuvable."));
    co_await context.settle();
    // The display in the same pixels as the point: the portal's pointer
    // positions are scaled from that grid.
    const QPoint displayStart = screen.nativePoint(bounds->topLeft());
    // The size is the difference of the two corners. A QRect built from both points would count
    // the last pixel as well: corners at 0 and 1920 give a width of 1920 here, but 1921 that way.
    const QPoint displayEnd = screen.nativePoint(bounds->bottomRight());
    const SyntheticInput::ScreenPoint point{screen.nativePoint(QPointF(*x, *y)),
                                            QRect(displayStart, QSize(displayEnd.x() - displayStart.x(),
                                                                      displayEnd.y() - displayStart.y()))};
    auto clickTask =
        input.click(pid, point, right ? SyntheticInput::Button::right : SyntheticInput::Button::left, inputCall(context));
    const auto outcome = co_await std::move(clickTask);
    // Both snapshots are consumed before the outcome is looked at, since activating the window may
    // already have changed the screen even if no click was sent.
    state.consumeScreenshot();
    state.consumeInspection();
    if (outcome != SyntheticInput::Outcome::sent)
        throwStale();
    co_return ComputerToolResult{actionDone(), std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> scroll(InterfaceState &state, QJsonObject args, InterfaceContext context)
{
    requireInput();
    if (!state.targetPID || !state.inspectionFresh(context.currentDate()))
        throwStale();
    const auto lines = integer(args, QStringLiteral("lines"));
    // Limited before the dialog, which also guarantees that the later cast to int keeps the value.
    // Zero and negative numbers pass.
    if (!lines || std::abs(*lines) > maxScrollLines)
        throwStale();
    throwIfRefused(co_await context.approve(ComputerAction::scroll, L("Faire défiler une application"),
                                            QString::number(*lines), state.controlRule(context.provider)));

    const qint32 pid = *state.targetPID;
    // The result of the activation is not known here; the outcome of the scroll call decides, and
    // anything but sent ends as a stale window.
    activateQuietly(pid);
    co_await context.settle();
    auto scrollTask = SyntheticInput::shared().scroll(pid, int(*lines), inputCall(context));
    const auto outcome = co_await std::move(scrollTask);
    state.consumeScreenshot();
    state.consumeInspection();
    if (outcome != SyntheticInput::Outcome::sent)
        throwStale();
    co_return ComputerToolResult{actionDone(), std::nullopt, std::nullopt};
}

QCoro::Task<ComputerToolResult> key(InterfaceState &state, QJsonObject args, InterfaceContext context)
{
    requireInput();
    if (!state.targetPID || !state.inspectionFresh(context.currentDate()))
        throwStale();
    const QString name = requiredText(args, QStringLiteral("key"));
    // The name is resolved before the dialog, so the user is not asked about a key that cannot be
    // sent.
    const auto key = SyntheticInput::keyNamed(name);
    if (!key)
        throw BridgeError(L("Touche non prise en charge."));
    throwIfRefused(
        co_await context.approve(ComputerAction::key, L("Envoyer une touche"), name, state.controlRule(context.provider)));

    // A key goes to whatever has the focus: the target is brought to the
    // front first and the key is sent only if it got there.
    const qint32 pid = *state.targetPID;
    activateQuietly(pid);
    co_await context.settle();
    auto keyTask = SyntheticInput::shared().key(pid, *key, inputCall(context));
    const auto outcome = co_await std::move(keyTask);
    // This outcome is reported before the inspection is consumed, so the engine can try again on
    // the same one. Any other outcome uses it up, also when the key was not sent.
    if (outcome == SyntheticInput::Outcome::failed)
        throw BridgeError(L("Impossible d’envoyer la touche."));
    state.consumeInspection();
    if (outcome != SyntheticInput::Outcome::sent)
        throwStale();
    co_return ComputerToolResult{actionDone(), std::nullopt, std::nullopt};
}

} // namespace InterfaceActions
