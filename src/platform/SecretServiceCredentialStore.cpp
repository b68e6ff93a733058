#include "platform/AppConfig.h"
#include "platform/CredentialStore.h"

#include <QDebug>

#include <libsecret/secret.h>

namespace lumo {

namespace {

const SecretSchema *credentialSchema()
{
    static const SecretSchema schema = {
        "org.lumo.Credential",
        SECRET_SCHEMA_NONE,
        {
            {"application", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"record", SECRET_SCHEMA_ATTRIBUTE_STRING},
            {"field", SECRET_SCHEMA_ATTRIBUTE_STRING},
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
    return &schema;
}

// The attribute values of one item, kept alive for the libsecret call.
struct ItemName
{
    QByteArray application;
    QByteArray record;
    QByteArray field;

    ItemName(const QString &recordId, const QString &fieldKey)
        : application(AppConfig::bundleIdentifier().toUtf8())
        , record(recordId.toUtf8())
        , field(fieldKey.toUtf8())
    {
    }
};

struct ErrorHolder
{
    GError *error = nullptr;
    ~ErrorHolder() { g_clear_error(&error); }
    QString message() const { return error ? QString::fromUtf8(error->message) : QString(); }
};

// Names the item, never its value.
void warn(const char *action, const QString &recordId, const QString &fieldKey, const QString &reason)
{
    qWarning().noquote() << QStringLiteral("Credential store: could not %1 the item \"%2\" of record %3: %4")
                                .arg(QLatin1String(action), fieldKey, recordId, reason);
}

} // namespace

// libsecret's synchronous calls run their own main context, so they work on
// any thread and never touch the Qt event loop.
CredentialStore::ReadResult SecretServiceCredentialStore::read(const QString &recordId, const QString &fieldKey)
{
    const ItemName name(recordId, fieldKey);
    ErrorHolder failure;

    // The item search, rather than secret_password_lookup_sync, shows whether
    // an item exists but stayed locked (unlock prompt dismissed); the simple
    // lookup reports that as "no item".
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &failure.error);
    if (!service) {
        warn("read", recordId, fieldKey, failure.message());
        return {Status::Unavailable, {}};
    }
    GHashTable *attributes
        = secret_attributes_build(credentialSchema(), "application", name.application.constData(), "record",
                                  name.record.constData(), "field", name.field.constData(), nullptr);
    GList *items = secret_service_search_sync(service, credentialSchema(), attributes,
                                              SecretSearchFlags(SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS),
                                              nullptr, &failure.error);
    g_hash_table_unref(attributes);
    g_object_unref(service);

    ReadResult result {Status::NotFound, {}};
    if (failure.error) {
        warn("read", recordId, fieldKey, failure.message());
        result.status = Status::Unavailable;
    } else if (items) {
        auto *item = static_cast<SecretItem *>(items->data);
        SecretValue *secret = secret_item_get_locked(item) ? nullptr : secret_item_get_secret(item);
        if (!secret) {
            warn("read", recordId, fieldKey, QStringLiteral("the keyring is locked"));
            result.status = Status::Unavailable;
        } else {
            gsize length = 0;
            const gchar *bytes = secret_value_get(secret, &length);
            result = {Status::Ok, QString::fromUtf8(bytes, qsizetype(length))};
            secret_value_unref(secret);
        }
    }
    g_list_free_full(items, g_object_unref);
    return result;
}

bool SecretServiceCredentialStore::write(const QString &recordId, const QString &fieldKey, const QString &value)
{
    // The password call takes a C string; a NUL would silently cut the value.
    if (value.contains(QChar(u'\0'))) {
        warn("write", recordId, fieldKey, QStringLiteral("the value contains a NUL character"));
        return false;
    }
    const ItemName name(recordId, fieldKey);
    const QByteArray label = QStringLiteral("Lumo: %1 of %2").arg(fieldKey, recordId).toUtf8();
    const QByteArray secret = value.toUtf8();
    ErrorHolder failure;
    const gboolean stored = secret_password_store_sync(credentialSchema(), SECRET_COLLECTION_DEFAULT, label.constData(),
                                                       secret.constData(), nullptr, &failure.error, "application",
                                                       name.application.constData(), "record", name.record.constData(),
                                                       "field", name.field.constData(), nullptr);
    if (!stored) {
        warn("write", recordId, fieldKey, failure.error ? failure.message() : QStringLiteral("unknown error"));
        return false;
    }
    return true;
}

bool SecretServiceCredentialStore::remove(const QString &recordId, const QString &fieldKey)
{
    const ItemName name(recordId, fieldKey);
    ErrorHolder failure;
    // FALSE without an error means there was nothing to remove.
    secret_password_clear_sync(credentialSchema(), nullptr, &failure.error, "application", name.application.constData(),
                               "record", name.record.constData(), "field", name.field.constData(), nullptr);
    if (failure.error) {
        warn("remove", recordId, fieldKey, failure.message());
        return false;
    }
    return true;
}

bool SecretServiceCredentialStore::isLocked()
{
    ErrorHolder failure;
    SecretService *service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &failure.error);
    if (!service)
        return false;
    SecretCollection *collection = secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT,
                                                                    SECRET_COLLECTION_NONE, nullptr, &failure.error);
    g_object_unref(service);
    if (!collection)
        return false;
    const bool locked = secret_collection_get_locked(collection);
    g_object_unref(collection);
    return locked;
}

} // namespace lumo
