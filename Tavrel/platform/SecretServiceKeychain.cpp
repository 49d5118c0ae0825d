// libsecret first: glib's headers use names that Qt turns into keywords.
#include <libsecret/secret.h>

#include "Tavrel/platform/SecretServiceKeychain.h"

#include <memory>

namespace {

// The generic schema name keeps items interchangeable with secret-tool's;
// lookups ignore the name anyway.
const SecretSchema &itemSchema()
{
    static const SecretSchema schema = {
        "org.freedesktop.Secret.Generic",
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {
            {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return schema;
}

struct ErrorHolder {
    GError *error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    bool failed() const { return error != nullptr; }
};

struct ValueDeleter {
    void operator()(SecretValue *value) const { secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

ValuePtr makeValue(const QByteArray &secret)
{
    return ValuePtr(secret_value_new(secret.constData(), gssize(secret.size()), "text/plain"));
}

GHashTable *attributesOf(const QByteArray &service, const QByteArray &account)
{
    return secret_attributes_build(&itemSchema(), "service", service.constData(), "account", account.constData(),
                                   nullptr);
}

} // namespace

Keychain::Lookup SecretServiceKeychain::lookupUnlockedItem(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    SecretService *connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!connection)
        return {Status::failure, {}};
    GHashTable *attributes = attributesOf(s, a);
    // No SECRET_SEARCH_UNLOCK: a locked item stays locked and has no secret.
    const auto flags = SecretSearchFlags(SECRET_SEARCH_LOAD_SECRETS);
    GList *items = secret_service_search_sync(connection, &itemSchema(), attributes, flags, nullptr, &error.error);
    g_hash_table_unref(attributes);
    Lookup lookup{error.failed() ? Status::failure : Status::notFound, {}};
    for (GList *node = items; node && !error.failed(); node = node->next) {
        SecretItem *item = SECRET_ITEM(node->data);
        if (secret_item_get_locked(item))
            continue;
        SecretValue *value = secret_item_get_secret(item);
        if (!value)
            continue;
        gsize length = 0;
        const gchar *bytes = secret_value_get(value, &length);
        lookup = {Status::success, QByteArray(bytes, qsizetype(length))};
        secret_value_unref(value);
        break;
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(connection);
    return lookup;
}

Keychain::Lookup SecretServiceKeychain::lookupItem(const QString &service, const QString &account)
{
    if (!m_unlockPrompts)
        return lookupUnlockedItem(service, account);
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    ValuePtr value(secret_password_lookup_binary_sync(&itemSchema(), nullptr, &error.error, "service", s.constData(),
                                                      "account", a.constData(), nullptr));
    if (error.failed())
        return {Status::failure, {}};
    if (!value)
        return {Status::notFound, {}};
    gsize length = 0;
    const gchar *bytes = secret_value_get(value.get(), &length);
    return {Status::success, QByteArray(bytes, qsizetype(length))};
}

Keychain::Status SecretServiceKeychain::updateItem(const QString &service, const QString &account,
                                                   const QByteArray &secret)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    SecretService *connection = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!connection)
        return Status::failure;
    GHashTable *attributes = attributesOf(s, a);
    const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList *items = secret_service_search_sync(connection, &itemSchema(), attributes, flags, nullptr, &error.error);
    g_hash_table_unref(attributes);
    Status status = Status::notFound;
    if (error.failed()) {
        status = Status::failure;
    } else {
        const ValuePtr value = makeValue(secret);
        for (GList *node = items; node; node = node->next) {
            ErrorHolder itemError;
            if (!secret_item_set_secret_sync(SECRET_ITEM(node->data), value.get(), nullptr, &itemError.error)) {
                status = Status::failure;
                break;
            }
            status = Status::success;
        }
    }
    g_list_free_full(items, g_object_unref);
    g_object_unref(connection);
    return status;
}

Keychain::Status SecretServiceKeychain::addItem(const QString &service, const QString &account,
                                                const QByteArray &secret)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    const QByteArray label = (service + QStringLiteral(" (") + account + QStringLiteral(")")).toUtf8();
    const ValuePtr value = makeValue(secret);
    ErrorHolder error;
    const gboolean stored = secret_password_store_binary_sync(
        &itemSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), nullptr, &error.error, "service",
        s.constData(), "account", a.constData(), nullptr);
    return stored && !error.failed() ? Status::success : Status::failure;
}

Keychain::Status SecretServiceKeychain::removeItem(const QString &service, const QString &account)
{
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    const gboolean removed = secret_password_clear_sync(&itemSchema(), nullptr, &error.error, "service", s.constData(),
                                                        "account", a.constData(), nullptr);
    if (error.failed())
        return Status::failure;
    return removed ? Status::success : Status::notFound;
}
