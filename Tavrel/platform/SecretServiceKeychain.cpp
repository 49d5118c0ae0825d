// libsecret first: glib's headers use names that Qt turns into keywords.
#include <libsecret/secret.h>

#include "Tavrel/platform/SecretServiceKeychain.h"

#include "Tavrel/platform/LazyLibrary.h"
#include "Tavrel/platform/SystemLibraries.h"

#include <functional>
#include <memory>
#include <thread>

namespace {

// libsecret and the GObject and GIO libraries it brings: opened at the first
// use of the keychain, not at launch. Every entry point checks that they are
// there; the helpers below are only reached after that check.
struct Secret {
    // Taking each type from the header's declaration keeps the exact signature, variadic ones
    // included, without needing the symbol at link time. A function added here must also be
    // assigned in the loader below before it is called through libsecret().
    decltype(&::secret_value_new) secret_value_new;
    decltype(&::secret_value_unref) secret_value_unref;
    decltype(&::secret_value_get) secret_value_get;
    decltype(&::secret_attributes_build) secret_attributes_build;
    decltype(&::secret_password_lookup) secret_password_lookup;
    decltype(&::secret_password_lookup_binary_finish) secret_password_lookup_binary_finish;
    decltype(&::secret_password_lookup_binary_sync) secret_password_lookup_binary_sync;
    decltype(&::secret_password_store_binary_sync) secret_password_store_binary_sync;
    decltype(&::secret_password_clear_sync) secret_password_clear_sync;
    decltype(&::secret_service_get_sync) secret_service_get_sync;
    decltype(&::secret_service_search_sync) secret_service_search_sync;
    decltype(&::secret_item_get_locked) secret_item_get_locked;
    decltype(&::secret_item_get_secret) secret_item_get_secret;
    decltype(&::secret_item_set_secret_sync) secret_item_set_secret_sync;
    decltype(&::g_cancellable_new) g_cancellable_new;
    decltype(&::g_cancellable_is_cancelled) g_cancellable_is_cancelled;
    decltype(&::g_cancellable_cancel) g_cancellable_cancel;
    decltype(&::g_object_unref) g_object_unref;
};

const LazyLibrary::Functions<Secret> secretFunctions(SystemLibraries::secret, [](LazyLibrary &library,
                                                                                 Secret &functions) {
    functions.secret_value_new = TAVREL_LAZY_FUNCTION(library, secret_value_new);
    functions.secret_value_unref = TAVREL_LAZY_FUNCTION(library, secret_value_unref);
    functions.secret_value_get = TAVREL_LAZY_FUNCTION(library, secret_value_get);
    functions.secret_attributes_build = TAVREL_LAZY_FUNCTION(library, secret_attributes_build);
    functions.secret_password_lookup = TAVREL_LAZY_FUNCTION(library, secret_password_lookup);
    functions.secret_password_lookup_binary_finish =
        TAVREL_LAZY_FUNCTION(library, secret_password_lookup_binary_finish);
    functions.secret_password_lookup_binary_sync = TAVREL_LAZY_FUNCTION(library, secret_password_lookup_binary_sync);
    functions.secret_password_store_binary_sync = TAVREL_LAZY_FUNCTION(library, secret_password_store_binary_sync);
    functions.secret_password_clear_sync = TAVREL_LAZY_FUNCTION(library, secret_password_clear_sync);
    functions.secret_service_get_sync = TAVREL_LAZY_FUNCTION(library, secret_service_get_sync);
    functions.secret_service_search_sync = TAVREL_LAZY_FUNCTION(library, secret_service_search_sync);
    functions.secret_item_get_locked = TAVREL_LAZY_FUNCTION(library, secret_item_get_locked);
    functions.secret_item_get_secret = TAVREL_LAZY_FUNCTION(library, secret_item_get_secret);
    functions.secret_item_set_secret_sync = TAVREL_LAZY_FUNCTION(library, secret_item_set_secret_sync);
    functions.g_cancellable_new = TAVREL_LAZY_FUNCTION(library, g_cancellable_new);
    functions.g_cancellable_is_cancelled = TAVREL_LAZY_FUNCTION(library, g_cancellable_is_cancelled);
    functions.g_cancellable_cancel = TAVREL_LAZY_FUNCTION(library, g_cancellable_cancel);
    functions.g_object_unref = TAVREL_LAZY_FUNCTION(library, g_object_unref);
});

// Does not test the pointer itself: when the library could not be opened this would dereference
// null, so secretAvailable() has to come first on every path.
const Secret &libsecret()
{
    return *secretFunctions.get();
}

bool secretAvailable()
{
    return secretFunctions.get() != nullptr;
}

// The generic schema name keeps items interchangeable with secret-tool's;
// lookups ignore the name anyway.
const SecretSchema &itemSchema()
{
    // Static because an asynchronous look-up is handed its address from a closure that runs after
    // beginLookup() has returned. The entry with the null name ends the attribute list.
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

// Owns the GError that a call may write through `&error`. GLib wants that pointer null on entry,
// so a holder may serve a second call only if the first one set no error.
struct ErrorHolder {
    GError *error = nullptr;
    ~ErrorHolder()
    {
        if (error)
            g_error_free(error);
    }
    bool failed() const { return error != nullptr; }
};

// Drops one reference, which frees the value only when no one else holds one.
struct ValueDeleter {
    void operator()(SecretValue *value) const { libsecret().secret_value_unref(value); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;

// The explicit length keeps zero bytes inside the secret; a negative length would make libsecret
// stop at the first one.
ValuePtr makeValue(const QByteArray &secret)
{
    return ValuePtr(libsecret().secret_value_new(secret.constData(), gssize(secret.size()), "text/plain"));
}

// The caller owns the returned table and must unref it. The variadic list is made of name and
// value pairs, and the final nullptr is what ends it.
GHashTable *attributesOf(const QByteArray &service, const QByteArray &account)
{
    return libsecret().secret_attributes_build(&itemSchema(), "service", service.constData(), "account",
                                               account.constData(), nullptr);
}

// A GLib main loop on a thread of its own, where libsecret's asynchronous
// calls start and finish whatever event loop the application runs.
class SecretLoop {
public:
    // The thread starts at the first call, and the static's destructor stops it when the program
    // exits.
    static SecretLoop &shared()
    {
        static SecretLoop loop;
        return loop;
    }

    // Runs `work` on the loop's thread.
    void run(std::function<void()> work)
    {
        // The closure goes to the heap because this call normally returns before the loop's thread
        // has run it; the last lambda deletes it once GLib drops the source. Called on the loop's
        // own thread, the work runs at once, in place.
        g_main_context_invoke_full(
            m_context, G_PRIORITY_DEFAULT,
            [](gpointer data) -> gboolean {
                (*static_cast<std::function<void()> *>(data))();
                // Makes the source run once; G_SOURCE_CONTINUE would call the same work again and
                // again.
                return G_SOURCE_REMOVE;
            },
            new std::function<void()>(std::move(work)),
            [](gpointer data) { delete static_cast<std::function<void()> *>(data); });
    }

    ~SecretLoop()
    {
        // Through the context: a quit sent before the loop runs would be lost.
        GMainLoop *loop = m_loop;
        run([loop] { g_main_loop_quit(loop); });
        // The thread uses the loop and the context until g_main_loop_run() has returned and the
        // context is popped, so both references are released only after the join.
        m_thread.join();
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }

private:
    // Pushing the context as the thread's default makes asynchronous calls started on this thread
    // report back to this loop. Without it their callbacks would go to GLib's global default
    // context, which nothing here runs.
    SecretLoop()
        : m_context(g_main_context_new()), m_loop(g_main_loop_new(m_context, FALSE)), m_thread([this] {
              g_main_context_push_thread_default(m_context);
              g_main_loop_run(m_loop);
              g_main_context_pop_thread_default(m_context);
          })
    {}

    GMainContext *m_context;
    GMainLoop *m_loop;
    // Has to stay the last member: members are initialised in the order of declaration, and the
    // thread reads the context and the loop as soon as it starts.
    std::thread m_thread;
};

// One asynchronous look-up, freed when libsecret reports back (it always
// does, with G_IO_ERROR_CANCELLED after an abandon).
struct SecretLookupCall {
    // The UTF-8 copies live in the call because the queued work reads them after beginLookup() has
    // returned.
    QByteArray service;
    QByteArray account;
    // Called on the loop's thread by finished(), and not at all once the cancellable is cancelled.
    std::function<void(Keychain::Lookup)> done;
    GCancellable *cancellable = libsecret().g_cancellable_new();
    Cancellation::Registration abandoned;

    ~SecretLookupCall()
    {
        // The registered callback holds the bare cancellable pointer, so it is withdrawn before
        // the reference is given up.
        abandoned.reset();
        libsecret().g_object_unref(cancellable);
    }

    // Takes back the ownership that beginLookup() let go of, so that each way out of this
    // function, the early return included, frees the call.
    static void finished(GObject *, GAsyncResult *result, gpointer data)
    {
        std::unique_ptr<SecretLookupCall> call(static_cast<SecretLookupCall *>(data));
        ErrorHolder error;
        ValuePtr value(libsecret().secret_password_lookup_binary_finish(result, &error.error));
        // Tested before the result is looked at: a look-up that succeeded but was abandoned in the
        // meantime is dropped without a word to `done`.
        if (libsecret().g_cancellable_is_cancelled(call->cancellable))
            return;
        Keychain::Lookup lookup{Keychain::Status::notFound, {}};
        if (error.failed()) {
            // A null value alone means that nothing matched; only the error tells a failed look-up
            // from an empty one.
            lookup.status = Keychain::Status::failure;
        } else if (value) {
            gsize length = 0;
            const gchar *bytes = libsecret().secret_value_get(value.get(), &length);
            // The bytes belong to the value, which is released at the end of this function, so
            // they are copied into the QByteArray here.
            lookup = {Keychain::Status::success, QByteArray(bytes, qsizetype(length))};
        }
        call->done(std::move(lookup));
    }
};

} // namespace

// Starts a look-up and returns without waiting for the service. If the library is not there,
// `done` runs at once on the calling thread; otherwise it runs later on the loop's thread, so it
// must cope with both.
void SecretServiceKeychain::beginLookup(const QString &service, const QString &account,
                                        std::function<void(Lookup)> done, Cancellation::Token abandon)
{
    // The headless search (no unlock prompt) stays on a worker.
    if (!m_unlockPrompts)
        return Keychain::beginLookup(service, account, std::move(done), std::move(abandon));
    if (!secretAvailable())
        return done({Status::failure, {}});
    auto *call = new SecretLookupCall{service.toUtf8(), account.toUtf8(), std::move(done)};
    // Taken out of the call so that the cancel callback depends on the cancellable alone and not
    // on the call's other members.
    GCancellable *cancellable = call->cancellable;
    // Registered before the work is queued, because from then on the loop's thread may finish and
    // delete the call at any moment; nothing after run() may touch it. A cancel that comes before
    // the look-up starts is not lost, since the cancellable stays cancelled.
    call->abandoned = abandon.onCancel([cancellable] { libsecret().g_cancellable_cancel(cancellable); });
    SecretLoop::shared().run([call] {
        libsecret().secret_password_lookup(&itemSchema(), call->cancellable, &SecretLookupCall::finished, call,
                                           "service", call->service.constData(), "account", call->account.constData(),
                                           nullptr);
    });
}

// Searches for items instead of asking for the password, because the password look-up in
// lookupItem() would try to unlock a locked match. A match that is locked gives notFound, the same
// answer as no match.
Keychain::Lookup SecretServiceKeychain::lookupUnlockedItem(const QString &service, const QString &account)
{
    if (!secretAvailable())
        return {Status::failure, {}};
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    // Gives a reference of our own, released at the end. A null connection returns early, so the
    // error holder is still empty when the search below uses it.
    SecretService *connection = libsecret().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!connection)
        return {Status::failure, {}};
    GHashTable *attributes = attributesOf(s, a);
    // No SECRET_SEARCH_UNLOCK: a locked item stays locked and has no secret.
    const auto flags = SecretSearchFlags(SECRET_SEARCH_LOAD_SECRETS);
    GList *items =
        libsecret().secret_service_search_sync(connection, &itemSchema(), attributes, flags, nullptr, &error.error);
    g_hash_table_unref(attributes);
    Lookup lookup{error.failed() ? Status::failure : Status::notFound, {}};
    for (GList *node = items; node && !error.failed(); node = node->next) {
        SecretItem *item = static_cast<SecretItem *>(node->data);
        if (libsecret().secret_item_get_locked(item))
            continue;
        // Returns a new reference, or null when no secret was loaded; it is therefore released by
        // hand after the bytes have been copied.
        SecretValue *value = libsecret().secret_item_get_secret(item);
        if (!value)
            continue;
        gsize length = 0;
        const gchar *bytes = libsecret().secret_value_get(value, &length);
        lookup = {Status::success, QByteArray(bytes, qsizetype(length))};
        libsecret().secret_value_unref(value);
        break;
    }
    // Frees the list's nodes and drops the reference held on each item; an empty list is null and
    // needs no special case.
    g_list_free_full(items, libsecret().g_object_unref);
    libsecret().g_object_unref(connection);
    return lookup;
}

// Blocks the calling thread until the service answers, which includes the time the user takes over
// an unlock dialog.
Keychain::Lookup SecretServiceKeychain::lookupItem(const QString &service, const QString &account)
{
    if (!m_unlockPrompts)
        return lookupUnlockedItem(service, account);
    if (!secretAvailable())
        return {Status::failure, {}};
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    ValuePtr value(libsecret().secret_password_lookup_binary_sync(&itemSchema(), nullptr, &error.error, "service",
                                                                  s.constData(), "account", a.constData(), nullptr));
    if (error.failed())
        return {Status::failure, {}};
    if (!value)
        return {Status::notFound, {}};
    gsize length = 0;
    const gchar *bytes = libsecret().secret_value_get(value.get(), &length);
    return {Status::success, QByteArray(bytes, qsizetype(length))};
}

// Writes the new secret into the items that already match and creates none: with no match it
// returns notFound and changes nothing.
Keychain::Status SecretServiceKeychain::updateItem(const QString &service, const QString &account,
                                                   const QByteArray &secret)
{
    if (!secretAvailable())
        return Status::failure;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    SecretService *connection = libsecret().secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error.error);
    if (!connection)
        return Status::failure;
    GHashTable *attributes = attributesOf(s, a);
    // ALL returns every match rather than the first, so duplicates do not keep an old secret;
    // UNLOCK is there because a locked item cannot take a new one.
    const auto flags = SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK);
    GList *items =
        libsecret().secret_service_search_sync(connection, &itemSchema(), attributes, flags, nullptr, &error.error);
    g_hash_table_unref(attributes);
    Status status = Status::notFound;
    if (error.failed()) {
        status = Status::failure;
    } else {
        const ValuePtr value = makeValue(secret);
        for (GList *node = items; node; node = node->next) {
            // A fresh holder for each item, so that every call starts with a null error.
            ErrorHolder itemError;
            if (!libsecret().secret_item_set_secret_sync(static_cast<SecretItem *>(node->data), value.get(), nullptr,
                                                         &itemError.error)) {
                // Stops at the first refusal and keeps what was already written: if the second of
                // three items fails, the first has the new secret, the third the old one, and the
                // result is failure.
                status = Status::failure;
                break;
            }
            status = Status::success;
        }
    }
    g_list_free_full(items, libsecret().g_object_unref);
    libsecret().g_object_unref(connection);
    return status;
}

// Stores under the two attributes in the default collection. libsecret replaces an item there that
// has the same attributes instead of adding a second one.
Keychain::Status SecretServiceKeychain::addItem(const QString &service, const QString &account,
                                                const QByteArray &secret)
{
    if (!secretAvailable())
        return Status::failure;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    // Only what keyring programs display, for example "S (A)" for service S and account A;
    // look-ups go by the attributes.
    const QByteArray label = (service + QStringLiteral(" (") + account + QStringLiteral(")")).toUtf8();
    const ValuePtr value = makeValue(secret);
    ErrorHolder error;
    const gboolean stored = libsecret().secret_password_store_binary_sync(
        &itemSchema(), SECRET_COLLECTION_DEFAULT, label.constData(), value.get(), nullptr, &error.error, "service",
        s.constData(), "account", a.constData(), nullptr);
    return stored && !error.failed() ? Status::success : Status::failure;
}

Keychain::Status SecretServiceKeychain::removeItem(const QString &service, const QString &account)
{
    if (!secretAvailable())
        return Status::failure;
    const QByteArray s = service.toUtf8(), a = account.toUtf8();
    ErrorHolder error;
    const gboolean removed = libsecret().secret_password_clear_sync(&itemSchema(), nullptr, &error.error, "service",
                                                                    s.constData(), "account", a.constData(), nullptr);
    // The call returns FALSE both on an error and when nothing matched, so the error is tested
    // first to keep failure apart from notFound.
    if (error.failed())
        return Status::failure;
    return removed ? Status::success : Status::notFound;
}
