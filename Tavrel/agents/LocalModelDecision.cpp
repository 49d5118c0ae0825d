/*
 * Bridges the flat, typed record that the on-device model fills in and the ComputerDecision that
 * an action run works with. The schema functions describe the record to the model, fromGenerated
 * checks what came back and fills the struct, and decision() then picks the fields that belong to
 * the chosen action and packs them into one JSON text. A new parameter therefore has to be added
 * in the schema, in fromGenerated and in the switch of decision(), or it is lost on the way.
 */
#include "Tavrel/agents/LocalModelDecision.h"

#include "Tavrel/library/OrderedJsonObject.h"
#include "Tavrel/library/RecordJson.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <cmath>

namespace {

// Without a description the key is left out altogether, so the model sees a bare string type.
OrderedJsonObject textProperty(const char *description = nullptr)
{
    OrderedJsonObject property;
    property.add(QStringLiteral("type"), QStringLiteral("string"));
    if (description)
        property.add(QStringLiteral("description"), QString::fromUtf8(description));
    return property;
}

OrderedJsonObject integerProperty()
{
    return OrderedJsonObject().add(QStringLiteral("type"), QStringLiteral("integer"));
}

// Absent and null both count as not given. An empty string is kept as a value, which matters in
// decision(), where listApps treats an empty query differently from a missing one.
std::optional<QString> optionalText(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw DecodingError(key + QStringLiteral(": expected a string"));
    return value.toString();
}

std::optional<qint64> optionalInteger(const QJsonObject &object, const QString &key)
{
    const QJsonValue value = object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const double number = value.toDouble();
    if (!value.isDouble() || !std::isfinite(number) || std::trunc(number) != number || std::abs(number) > 9.2e18)
        throw DecodingError(key + QStringLiteral(": expected an integer"));
    return qint64(number);
}

} // namespace

static OrderedJsonObject localModelDecisionSchema()
{
    OrderedJsonObject action;
    // The permitted values come from ComputerAction itself, so the schema follows its list of
    // actions without a second copy here.
    action.add(QStringLiteral("type"), QStringLiteral("string"))
        .add(QStringLiteral("title"), QStringLiteral("MacAction"))
        .add(QStringLiteral("enum"), QJsonArray::fromStringList(ComputerAction::allActions()));
    // The record's field order: the model writes its properties in this
    // order, so it chooses the action and its reply before any parameter.
    OrderedJsonObject properties;
    properties.add(QStringLiteral("action"), action)
        .add(QStringLiteral("reply"), textProperty("Concise progress or final answer in the user's language"))
        .add(QStringLiteral("query"), textProperty("Search query for listApps; otherwise nil"))
        .add(QStringLiteral("bundleID"), textProperty("Actual bundle ID for openApp or inspectApp; otherwise nil"))
        .add(QStringLiteral("name"), textProperty("Installed app name for openApp, or the exact approved Home action "
                                                  "name/ID for homeAction; otherwise nil"))
        .add(QStringLiteral("path"), textProperty())
        .add(QStringLiteral("text"), textProperty())
        .add(QStringLiteral("command"), textProperty())
        .add(QStringLiteral("url"), textProperty())
        .add(QStringLiteral("element"), integerProperty())
        .add(QStringLiteral("key"), textProperty())
        .add(QStringLiteral("lines"), integerProperty())
        .add(QStringLiteral("offset"), integerProperty())
        .add(QStringLiteral("length"), integerProperty());
    OrderedJsonObject schema;
    // Parameters stay out of "required", so the model can omit those its action does not use.
    // Nothing in the schema ties a parameter to an action; decision() does that selection
    // afterwards.
    schema.add(QStringLiteral("title"), QStringLiteral("AppleMacDecision"))
        .add(QStringLiteral("type"), QStringLiteral("object"))
        .add(QStringLiteral("properties"), properties)
        .add(QStringLiteral("required"), QJsonArray{QStringLiteral("action"), QStringLiteral("reply")})
        .add(QStringLiteral("additionalProperties"), false);
    return schema;
}

// QJsonObject keeps its keys sorted by name, so this form loses the field order. Use it where only
// the content counts, and generationSchemaText() where the order must reach the model.
QJsonObject LocalModelDecision::generationSchema()
{
    return localModelDecisionSchema().toObject();
}

QByteArray LocalModelDecision::generationSchemaText()
{
    return localModelDecisionSchema().toJson();
}

// Checks types and the action's name, not whether the parameters suit the action: an openApp
// without bundleID and name is accepted here. The first bad member throws, so no partly filled
// record is returned.
LocalModelDecision LocalModelDecision::fromGenerated(const QJsonValue &value)
{
    if (!value.isObject())
        throw DecodingError(QStringLiteral("AppleMacDecision: expected an object"));
    const QJsonObject object = value.toObject();
    LocalModelDecision result;
    const QString raw = RecordJson::requireString(object, QStringLiteral("action"));
    const std::optional<ComputerAction> action = ComputerAction::fromRawValue(raw);
    if (!action)
        throw DecodingError(QStringLiteral("action: unexpected value \"%1\" for MacAction").arg(raw));
    result.action = *action;
    result.reply = RecordJson::requireString(object, QStringLiteral("reply"));
    result.query = optionalText(object, QStringLiteral("query"));
    result.bundleID = optionalText(object, QStringLiteral("bundleID"));
    result.name = optionalText(object, QStringLiteral("name"));
    result.path = optionalText(object, QStringLiteral("path"));
    result.text = optionalText(object, QStringLiteral("text"));
    result.command = optionalText(object, QStringLiteral("command"));
    result.url = optionalText(object, QStringLiteral("url"));
    result.element = optionalInteger(object, QStringLiteral("element"));
    result.key = optionalText(object, QStringLiteral("key"));
    result.lines = optionalInteger(object, QStringLiteral("lines"));
    result.offset = optionalInteger(object, QStringLiteral("offset"));
    result.length = optionalInteger(object, QStringLiteral("length"));
    return result;
}

// Fields that the action does not use are dropped even when the model filled them in. A parameter
// that is missing is simply left out of the arguments, without an error, so whoever reads them
// must cope with its absence.
ComputerDecision LocalModelDecision::decision() const
{
    QJsonObject arguments;
    const auto put = [&](const QString &key, const auto &field) {
        if (field)
            arguments.insert(key, QJsonValue(*field));
    };
    // There is no default branch: an action without a case of its own would pass through with "{}"
    // as its arguments, just like the four below.
    switch (ComputerAction::Case(action)) {
    case ComputerAction::reply:
    case ComputerAction::clickPoint:
    case ComputerAction::screenshot:
    case ComputerAction::homeStatus:
        break;
    case ComputerAction::listApps:
        // The query key is written even when the model gave nothing. With no query but the name
        // "Notes" the result is {"query":"Notes"}; with neither it is {"query":""}. A query that
        // is present but empty wins over the name.
        arguments.insert(QStringLiteral("query"), query.value_or(name.value_or(QString())));
        break;
    // The three file actions share one set of fields, so a text generated for readFile is passed
    // along too.
    case ComputerAction::listFiles:
    case ComputerAction::readFile:
    case ComputerAction::writeFile:
        put(QStringLiteral("path"), path);
        put(QStringLiteral("text"), text);
        put(QStringLiteral("offset"), offset);
        put(QStringLiteral("length"), length);
        break;
    case ComputerAction::runCommand:
        put(QStringLiteral("command"), command);
        break;
    case ComputerAction::openApp:
        // A bundle ID takes precedence and the name is then left out. An empty bundleID counts as
        // none: with bundleID "" and name "Notes" the arguments are {"name":"Notes"}.
        if (bundleID && !bundleID->isEmpty())
            arguments.insert(QStringLiteral("bundleID"), *bundleID);
        else
            put(QStringLiteral("name"), name);
        break;
    case ComputerAction::openURL:
        put(QStringLiteral("url"), url);
        break;
    case ComputerAction::inspectApp:
        // Unlike openApp, there is no fallback to the name here, and an empty bundleID is passed
        // on as it is.
        put(QStringLiteral("bundleID"), bundleID);
        break;
    case ComputerAction::click:
    case ComputerAction::typeText:
        put(QStringLiteral("element"), element);
        put(QStringLiteral("text"), text);
        break;
    case ComputerAction::scroll:
        put(QStringLiteral("lines"), lines);
        break;
    case ComputerAction::key:
        put(QStringLiteral("key"), key);
        break;
    case ComputerAction::homeAction:
        put(QStringLiteral("name"), name);
        break;
    }
    ComputerDecision result;
    result.action = action;
    // ComputerDecision carries its arguments as JSON text, so the object is serialised here; with
    // no fields it becomes "{}".
    result.arguments = QString::fromUtf8(QJsonDocument(arguments).toJson(QJsonDocument::Compact));
    result.reply = reply;
    return result;
}
