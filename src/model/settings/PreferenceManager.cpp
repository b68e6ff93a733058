#include "model/settings/PreferenceManager.h"

#include "model/Constants.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/CredentialStorage.h"
#include "model/settings/ServiceSettings.h"
#include "model/settings/ShortcutHelper.h"
#include "platform/KeyedArchiver.h"
#include "platform/MainQueue.h"
#include "platform/NotificationCenter.h"
#include "platform/PropertyList.h"
#include "platform/UserDefaults.h"
#include "support/GA.h"
#include "support/Utilities.h"

#include <QDateTime>
#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QMutex>
#include <QSaveFile>
#include <QUuid>

namespace lumo {

namespace {

const QString SizeArchiverArchivedName = QStringLiteral("Lumo.SizeArchiver");
const QString SizeArchiverCodeName = QStringLiteral("SizeArchiver");

struct Hooks
{
    QMutex mutex;
    PreferenceManager::KeyServerCalls calls;
    std::function<void(double, std::function<void()>)> delay;
};

Hooks &hooks()
{
    static Hooks *h = new Hooks; // never released
    return *h;
}

AppCheckStatePtr makeCheckState(double interval)
{
    auto state = std::make_shared<AppCheckState>();
    state->checkInterval = interval;
    return state;
}

QVariantList archiveList(const auto &objects)
{
    QVariantList list;
    list.reserve(objects.size());
    for (const auto &object : objects)
        list.append(archiveValue(object));
    return list;
}

// The decoded list when every element is of class T; none otherwise.
template<class T> std::optional<QList<std::shared_ptr<T>>> listOf(const std::optional<QVariant> &root)
{
    if (!root || root->metaType() != QMetaType::fromType<QVariantList>())
        return std::nullopt;
    QList<std::shared_ptr<T>> result;
    for (const QVariant &element : root->toList()) {
        auto object = archivableCast<T>(element);
        if (!object)
            return std::nullopt;
        result.append(std::move(object));
    }
    return result;
}

template<class T> std::shared_ptr<T> objectOf(const std::optional<QVariant> &root)
{
    return root ? archivableCast<T>(*root) : nullptr;
}

// A cached reader's steps: the cache, else the stored value (then cached,
// unless it was decoded without some of its secrets), else the default uncached.
template<class T, class Read>
std::shared_ptr<T> cachedOrStored(std::shared_ptr<T> &cache, Read readStored, const std::shared_ptr<T> &fallback)
{
    if (cache)
        return cache;
    const int unknownBefore = credentials::unknownFieldCount();
    if (auto object = objectOf<T>(readStored())) {
        if (credentials::unknownFieldCount() == unknownBefore)
            cache = object;
        return object;
    }
    return fallback;
}

void sendSwitchEvent(const QString &event, bool on)
{
    GA::sendEvent(QStringLiteral("preferences"), event, on ? QString(GA::onLabel) : QString(GA::offLabel));
}

} // namespace

PreferenceManager &PreferenceManager::shared()
{
    static PreferenceManager *store = [] {
        auto *made = new PreferenceManager(UserDefaults::standard()); // never released
        // Uploaders made while the keyring was locked hold hosts without their
        // secrets; a rebuild gives them the hosts as the keyring has them now.
        credentials::setArrivalHandler(
            [] { postToMain([] { NotificationCenter::defaultCenter().post(NotificationImageHostsChanged()); }); });
        return made;
    }();
    return *store;
}

// Keyring calls of the body are made once the lock is released. When the body
// decoded fields that this run did not know yet and the keyring answered them
// here, it runs once more, so what it returns carries them.
template<class Body> auto PreferenceManager::readWithKeyring(Body body) -> decltype(body())
{
    for (int pass = 0;; ++pass) {
        credentials::DeferredAccess access;
        std::unique_lock lock(m_mutex);
        auto result = body();
        lock.unlock();
        const bool hadUnknown = access.hadUnknownReads();
        if (access.settle() && hadUnknown && pass == 0)
            continue;
        return result;
    }
}

template<class Body> void PreferenceManager::writeWithKeyring(Body body)
{
    credentials::DeferredAccess access;
    {
        std::lock_guard lock(m_mutex);
        body();
    }
    access.settle();
}

QString PreferenceManager::runUUID()
{
    static const QString uuid = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    return uuid;
}

PreferenceManager::PreferenceManager(UserDefaults &defaults)
    : userDefaults(defaults)
    , defaultCheckUpdateState(makeCheckState(259200))
    , defaultPromptRateState(makeCheckState(432000))
    , defaultImageLinkType(ImageLinkType::imageLinkTypeNormal())
    , defaultImageHosts {WeiboImageHost::sharedInstance()}
    , defaultQiniuUploadHostList(settings::defaultQiniuUploadHosts())
    , defaultSecretKey(std::make_shared<SecretKey>(runUUID()))
{
    registerDefaultValues();
}

void PreferenceManager::registerDefaultValues()
{
    QVariantMap values;
    values.insert(userUUID, runUUID());
    values.insert(appVersionKey, QString());
    values.insert(dataVersionKey, defaultDataVersion);
    values.insert(initializedKey, false);
    values.insert(startAtLoginKey, false);
    values.insert(compressBeforeUploadKey, false);
    {
        // These archives live in memory only: their credential fields must not
        // reach the keyring under identifiers that are new in every run.
        credentials::MemoryOnlyScope memoryOnly;
        if (auto data = KeyedArchiver::archivedData(archiveValue(defaultImageLinkType)))
            values.insert(imageLinkTypeKey, *data);
        if (auto data = KeyedArchiver::archivedData(archiveList(defaultImageHosts)))
            values.insert(imageHostsKey, *data);
        if (auto data = KeyedArchiver::archivedData(archiveList(defaultUploadedImages)))
            values.insert(uploadedImagesKey, *data);
        if (auto data = KeyedArchiver::archivedData(archiveValue(defaultSecretKey)))
            values.insert(secretKeyKey, *data);
    }
    values.insert(tabViewSizesKey, QVariantMap());
    values.insert(selectedImageHostIdKey, defaultSelectedImageHostId);
    values.insert(qiniuUploadHostListKey, QVariant(defaultQiniuUploadHostList).toList());
    userDefaults.registerDefaults(values);
}

std::optional<QVariant> PreferenceManager::unarchivedValue(const QString &key) const
{
    const auto data = userDefaults.data(key);
    if (!data)
        return std::nullopt;
    return KeyedUnarchiver::unarchive(*data);
}

bool PreferenceManager::storeArchive(const QString &key, const QVariant &root)
{
    const auto data = KeyedArchiver::archivedData(root);
    if (!data) {
        qWarning().noquote() << QStringLiteral("Could not archive the setting \"%1\"; it was not stored.").arg(key);
        return false;
    }
    return userDefaults.set(key, *data);
}

// --- Flags ---

bool PreferenceManager::startAtLogin() const
{
    std::lock_guard lock(m_mutex);
    return userDefaults.boolean(startAtLoginKey).value_or(false);
}

void PreferenceManager::setStartAtLogin(bool value)
{
    {
        std::lock_guard lock(m_mutex);
        if (userDefaults.boolean(startAtLoginKey).value_or(false) == value)
            return;
        userDefaults.set(startAtLoginKey, value);
    }
    sendSwitchEvent(QStringLiteral("auto_start"), value);
}

bool PreferenceManager::compressBeforeUpload()
{
    std::lock_guard lock(m_mutex);
    if (!privateCompressBeforeUpload)
        privateCompressBeforeUpload = userDefaults.boolean(compressBeforeUploadKey).value_or(false);
    return *privateCompressBeforeUpload;
}

void PreferenceManager::setCompressBeforeUpload(bool value)
{
    {
        std::lock_guard lock(m_mutex);
        if (compressBeforeUpload() == value)
            return;
        privateCompressBeforeUpload = value;
        userDefaults.set(compressBeforeUploadKey, value);
    }
    sendSwitchEvent(QStringLiteral("compress"), value);
}

// --- Archived single objects ---

AppCheckStatePtr PreferenceManager::checkUpdateState()
{
    std::lock_guard lock(m_mutex);
    return cachedOrStored(
        privateCheckUpdateState, [&] { return unarchivedValue(checkUpdateStateKey); }, defaultCheckUpdateState);
}

void PreferenceManager::setCheckUpdateState(AppCheckStatePtr state)
{
    std::lock_guard lock(m_mutex);
    privateCheckUpdateState = state;
    storeArchive(checkUpdateStateKey, archiveValue(state));
}

AppCheckStatePtr PreferenceManager::promptRateState()
{
    std::lock_guard lock(m_mutex);
    return cachedOrStored(
        privatePromptRateState, [&] { return unarchivedValue(promptRateStateKey); }, defaultPromptRateState);
}

void PreferenceManager::setPromptRateState(AppCheckStatePtr state)
{
    std::lock_guard lock(m_mutex);
    privatePromptRateState = state;
    storeArchive(promptRateStateKey, archiveValue(state));
}

ImageLinkTypePtr PreferenceManager::imageLinkType()
{
    std::lock_guard lock(m_mutex);
    return cachedOrStored(
        privateImageLinkType, [&] { return unarchivedValue(imageLinkTypeKey); }, defaultImageLinkType);
}

void PreferenceManager::setImageLinkType(ImageLinkTypePtr type)
{
    {
        std::lock_guard lock(m_mutex);
        if (privateImageLinkType && privateImageLinkType->type == type->type)
            return;
        privateImageLinkType = type;
        storeArchive(imageLinkTypeKey, archiveValue(type));
    }
    GA::sendEvent(QStringLiteral("preferences"), QStringLiteral("link_type"), type->type);
}

SecretKeyPtr PreferenceManager::secretKey()
{
    return readWithKeyring([&] {
        return cachedOrStored(
            privateSecretKey, [&] { return unarchivedValue(secretKeyKey); }, defaultSecretKey);
    });
}

void PreferenceManager::setSecretKey(SecretKeyPtr key)
{
    writeWithKeyring([&] {
        privateSecretKey = key;
        storeArchive(secretKeyKey, archiveValue(key));
    });
}

// --- Tab sizes ---

TabViewSizes PreferenceManager::tabViewSizes()
{
    std::lock_guard lock(m_mutex);
    KeyedUnarchiver::setClass(SizeArchiverCodeName, SizeArchiverArchivedName);
    const auto root = unarchivedValue(tabViewSizesKey);
    if (!root || root->metaType() != QMetaType::fromType<QVariantMap>())
        return defaultTabViewSizes;
    TabViewSizes sizes;
    const QVariantMap map = root->toMap();
    for (auto it = map.cbegin(); it != map.cend(); ++it) {
        auto size = archivableCast<SizeArchiver>(it.value());
        if (!size)
            return defaultTabViewSizes;
        sizes.insert(it.key(), size);
    }
    return sizes;
}

void PreferenceManager::setTabViewSizes(const TabViewSizes &sizes)
{
    std::lock_guard lock(m_mutex);
    KeyedArchiver::setClassName(SizeArchiverArchivedName, SizeArchiverCodeName);
    QVariantMap map;
    for (auto it = sizes.cbegin(); it != sizes.cend(); ++it)
        map.insert(it.key(), archiveValue(it.value()));
    storeArchive(tabViewSizesKey, map);
}

// --- Selected host ---

QString PreferenceManager::selectedImageHostId()
{
    std::lock_guard lock(m_mutex);
    if (privateSelectedImageHostId)
        return *privateSelectedImageHostId;
    if (auto id = userDefaults.text(selectedImageHostIdKey)) {
        privateSelectedImageHostId = *id;
        return *id;
    }
    return defaultSelectedImageHostId;
}

void PreferenceManager::setSelectedImageHostId(const QString &id)
{
    std::lock_guard lock(m_mutex);
    privateSelectedImageHostId = id;
    userDefaults.set(selectedImageHostIdKey, id);
}

// --- Host list ---

ImageHostList PreferenceManager::imageHosts()
{
    return readWithKeyring([&] { return readImageHosts(); });
}

ImageHostList PreferenceManager::readImageHosts()
{
    if (privateImageHosts)
        return *privateImageHosts;
    const int unknownBefore = credentials::unknownFieldCount();
    const auto root = unarchivedValue(imageHostsKey);
    if (!root || root->metaType() != QMetaType::fromType<QVariantList>()) {
        m_imageHostsUndecodable = userDefaults.storedValues().contains(imageHostsKey);
        keepUndecodableImageHosts();
        return defaultImageHosts;
    }
    m_imageHostsUndecodable = false;
    ImageHostList hosts;
    for (const QVariant &element : root->toList()) {
        auto host = archivableCast<ImageHost>(element);
        if (!host)
            continue;
        if (std::dynamic_pointer_cast<WeiboBuiltInImageHost>(host))
            host = WeiboImageHost::sharedInstance();
        hosts.append(std::move(host));
    }
    if (credentials::unknownFieldCount() == unknownBefore)
        privateImageHosts = std::make_shared<const ImageHostList>(hosts);
    return hosts;
}

// A stored host list that cannot be read is still the user's data: a copy goes
// beside the settings file, once per run, before anything may replace it.
void PreferenceManager::keepUndecodableImageHosts()
{
    if (m_undecodableHostsKept || !userDefaults.storedValues().contains(imageHostsKey))
        return;
    m_undecodableHostsKept = true;
    const QVariant value = userDefaults.storedValues().value(imageHostsKey);
    const QByteArray bytes = value.metaType() == QMetaType::fromType<QByteArray>()
        ? value.toByteArray()
        : plist::toBinary(value).value_or(QByteArray());
    const QString path
        = QFileInfo(userDefaults.filePath())
              .dir()
              .filePath(QStringLiteral("Image Hosts.unreadable-%1.archive")
                            .arg(QDateTime::currentDateTimeUtc().toString(QStringLiteral("yyyyMMdd-HHmmss"))));
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit())
        qWarning().noquote()
            << QStringLiteral("The stored image host list could not be read; a copy is kept at %1.").arg(path);
    else
        qWarning().noquote() << QStringLiteral("The stored image host list could not be read, and no copy could be "
                                               "written to %1.")
                                    .arg(path);
}

void PreferenceManager::setImageHosts(const ImageHostList &hosts)
{
    writeWithKeyring([&] { writeImageHosts(hosts); });
}

void PreferenceManager::writeImageHosts(const ImageHostList &hosts, bool keep)
{
    const qsizetype oldCount = privateImageHosts ? privateImageHosts->size() : 0;
    m_imageHostsUndecodable = false;
    if (keep)
        privateImageHosts = std::make_shared<const ImageHostList>(hosts);
    else
        privateImageHosts.reset();
    storeArchive(imageHostsKey, archiveList(hosts));
    if (hosts.size() != oldCount)
        GA::sendEvent(QStringLiteral("image_host"), QStringLiteral("count"), QString::number(hosts.size()));
}

// An unreadable stored list comes back as the default; writing that would
// replace the user's hosts with it, so the list then stays as stored.
bool PreferenceManager::storedImageHostsUnreadable() const
{
    return !privateImageHosts && m_imageHostsUndecodable && userDefaults.storedValues().contains(imageHostsKey);
}

void PreferenceManager::updateImageHost(const ImageHost &host)
{
    imageHosts(); // the stored hosts' secrets are read first, outside the lock
    writeWithKeyring([&] {
        const int unknownBefore = credentials::unknownFieldCount();
        ImageHostList hosts = readImageHosts();
        if (storedImageHostsUnreadable()) {
            qWarning().noquote()
                << QStringLiteral("Not storing host %1: the stored image host list could not be read.").arg(host.id);
            return;
        }
        for (ImageHostPtr &stored : hosts) {
            if (stored->id != host.id)
                continue;
            if (stored.get() == &host) {
                // the caller changed the stored object itself; it only needs storing
            } else if (stored == WeiboImageHost::sharedInstance()) {
                stored->copyFrom(host);
            } else {
                ImageHostPtr changed = stored->clone();
                changed->copyFrom(host);
                stored = std::move(changed);
            }
            break;
        }
        writeImageHosts(hosts, credentials::unknownFieldCount() == unknownBefore);
    });
}

bool PreferenceManager::modifyImageHost(const QString &id, const std::function<void(ImageHost &)> &change)
{
    imageHosts(); // the stored hosts' secrets are read first, outside the lock
    bool modified = false;
    writeWithKeyring([&] { modified = modifyStoredImageHost(id, change); });
    return modified;
}

bool PreferenceManager::modifyStoredImageHost(const QString &id, const std::function<void(ImageHost &)> &change)
{
    const int unknownBefore = credentials::unknownFieldCount();
    ImageHostList hosts = readImageHosts();
    if (storedImageHostsUnreadable()) {
        qWarning().noquote()
            << QStringLiteral("Not storing host %1: the stored image host list could not be read.").arg(id);
        return false;
    }
    for (ImageHostPtr &stored : hosts) {
        if (stored->id != id)
            continue;
        if (stored == WeiboImageHost::sharedInstance()) {
            change(*stored);
        } else {
            ImageHostPtr changed = stored->clone();
            change(*changed);
            stored = std::move(changed);
        }
        writeImageHosts(hosts, credentials::unknownFieldCount() == unknownBefore);
        return true;
    }
    return false;
}

// --- Uploaded images and records ---

QList<ImageHelperPtr> PreferenceManager::uploadedImages()
{
    std::lock_guard lock(m_mutex);
    return listOf<ImageHelper>(unarchivedValue(uploadedImagesKey)).value_or(defaultUploadedImages);
}

void PreferenceManager::setUploadedImages(const QList<ImageHelperPtr> &images)
{
    std::lock_guard lock(m_mutex);
    storeArchive(uploadedImagesKey, archiveList(images));
}

QList<UploadRecordPtr> PreferenceManager::uploadRecords()
{
    std::lock_guard lock(m_mutex);
    return listOf<UploadRecord>(unarchivedValue(uploadRecordsKey)).value_or(QList<UploadRecordPtr>());
}

void PreferenceManager::setUploadRecords(const QList<UploadRecordPtr> &records)
{
    std::lock_guard lock(m_mutex);
    storeArchive(uploadRecordsKey, archiveList(records));
}

// --- Qiniu endpoints ---

QStringList PreferenceManager::qiniuUploadHostList()
{
    std::lock_guard lock(m_mutex);
    if (privateQiniuUploadHostList)
        return *privateQiniuUploadHostList;
    const auto root = unarchivedValue(qiniuUploadHostListKey);
    if (!root || root->metaType() != QMetaType::fromType<QVariantList>())
        return defaultQiniuUploadHostList;
    QStringList hosts;
    for (const QVariant &element : root->toList()) {
        if (element.metaType() != QMetaType::fromType<QString>())
            return defaultQiniuUploadHostList;
        hosts.append(element.toString());
    }
    privateQiniuUploadHostList = std::make_shared<const QStringList>(hosts);
    return hosts;
}

void PreferenceManager::setQiniuUploadHostList(const QStringList &hosts)
{
    std::lock_guard lock(m_mutex);
    privateQiniuUploadHostList = std::make_shared<const QStringList>(hosts);
    storeArchive(qiniuUploadHostListKey, QVariant(hosts).toList());
}

void PreferenceManager::saveQiniuUploadHostList(const std::optional<QStringList> &hosts)
{
    if (hosts && !hosts->isEmpty())
        setQiniuUploadHostList(*hosts);
}

// --- Migration ---

void PreferenceManager::setKeyServerCalls(KeyServerCalls calls)
{
    Hooks &h = hooks();
    QMutexLocker lock(&h.mutex);
    h.calls = std::move(calls);
}

void PreferenceManager::setDelayFunction(std::function<void(double, std::function<void()>)> delay)
{
    Hooks &h = hooks();
    QMutexLocker lock(&h.mutex);
    h.delay = std::move(delay);
}

namespace {

PreferenceManager::KeyServerCalls keyServerCalls()
{
    Hooks &h = hooks();
    QMutexLocker lock(&h.mutex);
    return h.calls;
}

std::function<void(double, std::function<void()>)> delayFunction()
{
    Hooks &h = hooks();
    QMutexLocker lock(&h.mutex);
    if (h.delay)
        return h.delay;
    return &Utilities::delay;
}

} // namespace

void PreferenceManager::migrateDataVersion()
{
    const qint64 version = userDefaults.integer(dataVersionKey).value_or(defaultDataVersion);
    if (version <= 1) {
        const Shortcut shortcut(ShortcutHelper::shared().KeyCodeU, Shortcut::CommandFlag | Shortcut::ShiftFlag);
        ShortcutHelper::registerDefaultShortcut(userDefaults, uploadPendingShortcutKey, shortcut);
        needToPromptWhenChangeImageLink = true;
        userDefaults.remove(autoUploadKey);
    }
    if (version <= 2) {
        if (auto setSecretKey = keyServerCalls().setSecretKey)
            setSecretKey(false);
        delayFunction()(30, [this] {
            if (auto fetch = keyServerCalls().getQiniuUploadHostList)
                fetch([this](const std::optional<QStringList> &hosts) { saveQiniuUploadHostList(hosts); });
        });
    }
    userDefaults.set(dataVersionKey, currentDataVersion);
}

} // namespace lumo
