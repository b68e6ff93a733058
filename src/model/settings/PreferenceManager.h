#pragma once

#include "model/hosts/ImageHost.h"
#include "model/items/ImageHelper.h"
#include "model/items/ImageLinkType.h"
#include "model/settings/AppCheckState.h"
#include "model/settings/SecretKey.h"
#include "model/settings/UploadRecord.h"
#include "support/SizeArchiver.h"

#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <mutex>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace lumo {

class UserDefaults;

using TabViewSizes = QMap<QString, std::shared_ptr<SizeArchiver>>;

// The program's settings store over the user defaults: it owns every key, the
// defaults and their registration, and the typed accessors. Composite values
// are keyed archives; credential fields of archived records go to the
// credential store instead.
//
// Called from the main thread and from the HTTP client's threads: every
// operation holds the store's one lock, and cached lists are immutable
// snapshots that a writer replaces whole, so a reader never sees half of one.
//
// Credential fields go to the keyring after the lock is released (see
// credentials::DeferredAccess), so a keyring prompt never stalls the other
// callers. A host list or identity decoded while the keyring could not give
// its secrets is not kept: the next read asks the keyring again.
class PreferenceManager
{
public:
    // The store of the program, over the standard user defaults; made on first use, never released.
    static PreferenceManager &shared();
    // A store over other user defaults (tests).
    explicit PreferenceManager(UserDefaults &defaults);

    PreferenceManager(const PreferenceManager &) = delete;
    PreferenceManager &operator=(const PreferenceManager &) = delete;

    UserDefaults &userDefaults;
    // Armed by the migration for this run only; the status menu reads it when the link format changes.
    std::atomic<bool> needToPromptWhenChangeImageLink {false};

    const QString userUUID = QStringLiteral("User UUID");
    const QString appVersionKey = QStringLiteral("App Version");
    const QString dataVersionKey = QStringLiteral("Data Version");
    const QString initializedKey = QStringLiteral("Initialized");
    const QString startAtLoginKey = QStringLiteral("Start At Login");
    const QString compressBeforeUploadKey = QStringLiteral("Compress Before Upload");
    const QString autoUploadKey = QStringLiteral("Auto Upload");
    const QString checkUpdateStateKey = QStringLiteral("Check Update State");
    const QString promptRateStateKey = QStringLiteral("Prompt Rate State");
    const QString imageLinkTypeKey = QStringLiteral("Image Link Type");
    const QString tabViewSizesKey = QStringLiteral("Preferences Tab View Sizes");
    const QString selectedImageHostIdKey = QStringLiteral("Selected Image Host ID");
    const QString imageHostsKey = QStringLiteral("Image Hosts");
    const QString uploadedImagesKey = QStringLiteral("Uploaded Images");
    const QString uploadRecordsKey = QStringLiteral("UploadRecords");
    const QString qiniuUploadHostListKey = QStringLiteral("Qiniu Upload Host List");
    const QString secretKeyKey = QStringLiteral("Secret Key");

    static constexpr qint64 currentDataVersion = 3;

    bool startAtLogin() const;
    void setStartAtLogin(bool value);
    bool compressBeforeUpload();
    void setCompressBeforeUpload(bool value);
    AppCheckStatePtr checkUpdateState();
    void setCheckUpdateState(AppCheckStatePtr state);
    AppCheckStatePtr promptRateState();
    void setPromptRateState(AppCheckStatePtr state);
    ImageLinkTypePtr imageLinkType();
    void setImageLinkType(ImageLinkTypePtr type);
    TabViewSizes tabViewSizes();
    void setTabViewSizes(const TabViewSizes &sizes);
    QString selectedImageHostId();
    void setSelectedImageHostId(const QString &id);
    ImageHostList imageHosts();
    void setImageHosts(const ImageHostList &hosts);
    QList<ImageHelperPtr> uploadedImages();
    void setUploadedImages(const QList<ImageHelperPtr> &images);
    QList<UploadRecordPtr> uploadRecords();
    void setUploadRecords(const QList<UploadRecordPtr> &records);
    QStringList qiniuUploadHostList();
    void setQiniuUploadHostList(const QStringList &hosts);
    SecretKeyPtr secretKey();
    void setSecretKey(SecretKeyPtr key);

    // Brings stored settings of an older data version up to the current one.
    // Called once at launch, on the main thread.
    void migrateDataVersion();

    // The stored host with the host's id is replaced by a copy that took the
    // host's values (its copyFrom), so a holder of the stored object (an
    // uploader on another thread) never sees it change; the shared Weibo host
    // is changed in place. The list is then stored again, also when no host
    // matched.
    void updateImageHost(const ImageHost &host);

    // Writes back what a late discovery found (an S3 region, an OSS service
    // host, a Qiniu endpoint): under the store's lock, `change` is applied to
    // the stored host with this id and the list is stored. Only the fields that
    // `change` touches move, so edits made to the stored host since the
    // discovery started stay. The stored host is replaced by a changed clone
    // (the shared Weibo host is changed in place), so whoever still holds the
    // old object (an uploader signing with it on another thread) never sees it
    // change underneath; such holders apply the change to their own object.
    // False, storing nothing, when no stored host has the id or the stored
    // list cannot be read. `change` must not call back into the store.
    bool modifyImageHost(const QString &id, const std::function<void(ImageHost &)> &change);

    // Stores a fetched Qiniu endpoint list; an absent or empty list changes nothing.
    void saveQiniuUploadHostList(const std::optional<QStringList> &hosts);

    // The per-run UUID text: the registered user id and the default identity's id.
    static QString runUUID();

    // The migration's calls into the key-server client, which lives in a higher
    // layer; the client installs them at start. An unset call does nothing
    // (the fetch's handler then gets none).
    struct KeyServerCalls
    {
        using HostListHandler = std::function<void(std::optional<QStringList>)>;
        std::function<void(bool renew)> setSecretKey;
        std::function<void(HostListHandler)> getQiniuUploadHostList;
    };
    static void setKeyServerCalls(KeyServerCalls calls);
    // Runs a closure later; Utilities::delay unless a test replaces it (empty restores).
    static void setDelayFunction(std::function<void(double, std::function<void()>)> delay);

private:
    void registerDefaultValues();
    std::optional<QVariant> unarchivedValue(const QString &key) const;
    ImageHostList readImageHosts();
    // keep: the list is cached for the run (false: some secrets were not known).
    void writeImageHosts(const ImageHostList &hosts, bool keep = true);
    bool storeArchive(const QString &key, const QVariant &root);
    void keepUndecodableImageHosts();
    template<class Body> auto readWithKeyring(Body body) -> decltype(body());
    template<class Body> void writeWithKeyring(Body body);
    bool modifyStoredImageHost(const QString &id, const std::function<void(ImageHost &)> &change);
    bool storedImageHostsUnreadable() const;

    // A pthread mutex rather than a Qt one, so ThreadSanitizer sees every hold.
    mutable std::recursive_mutex m_mutex;

    std::optional<bool> privateCompressBeforeUpload;
    AppCheckStatePtr privateCheckUpdateState;
    AppCheckStatePtr privatePromptRateState;
    ImageLinkTypePtr privateImageLinkType;
    std::optional<QString> privateSelectedImageHostId;
    std::shared_ptr<const ImageHostList> privateImageHosts;
    std::shared_ptr<const QStringList> privateQiniuUploadHostList;
    SecretKeyPtr privateSecretKey;
    bool m_undecodableHostsKept = false;
    bool m_imageHostsUndecodable = false; // the stored list was there but could not be decoded

public:
    const qint64 defaultDataVersion = 0;
    const AppCheckStatePtr defaultCheckUpdateState;
    const AppCheckStatePtr defaultPromptRateState;
    const ImageLinkTypePtr defaultImageLinkType;
    const TabViewSizes defaultTabViewSizes;
    const QString defaultSelectedImageHostId;
    const ImageHostList defaultImageHosts;
    const QList<ImageHelperPtr> defaultUploadedImages;
    const QStringList defaultQiniuUploadHostList;
    const SecretKeyPtr defaultSecretKey;
};

// The program's store, as the rest of the program names it.
inline PreferenceManager &sharedPreferenceManager()
{
    return PreferenceManager::shared();
}

} // namespace lumo
