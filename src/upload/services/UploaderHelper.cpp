#include "upload/services/UploaderHelper.h"

#include "accounts/flickr/FlickrUploader.h"
#include "accounts/imgur/ImgurUploader.h"
#include "accounts/weibo/WeiboUploader.h"
#include "model/Constants.h"
#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"
#include "model/settings/PreferenceManager.h"
#include "model/settings/ServiceSettings.h"
#include "upload/oss/AliOSSUploader.h"
#include "upload/qiniu/QiniuUploader.h"
#include "upload/s3/S3Uploader.h"
#include "upload/upyun/UpYunUploader.h"

#include <functional>

namespace lumo {

namespace {

struct UploaderKind
{
    ImageHostType kind;
    // Empty: the kind has no uploader yet.
    std::function<UploaderPtr()> make;
};

const std::vector<UploaderKind> &uploaderKinds()
{
    static const std::vector<UploaderKind> kinds {
        // A Weibo uploader of its own per caller, so delegates never cross; all share the account.
        {ImageHostType::Default, [] { return WeiboUploader::create(); }},
        {ImageHostType::Qiniu, [] { return QiniuUploader::create(); }},
        {ImageHostType::UpYun,
         [] { return std::make_shared<UpYunUploader>(settings::value(settings::UpYunRestEndpointKey)); }},
        {ImageHostType::AliOSS, [] { return std::make_shared<AliOSSUploader>(); }},
        {ImageHostType::Imgur, [] { return std::make_shared<ImgurUploader>(); }},
        {ImageHostType::Flickr, [] { return std::make_shared<FlickrUploader>(); }},
        {ImageHostType::S3, [] { return std::make_shared<S3Uploader>(); }},
    };
    return kinds;
}

} // namespace

UploaderHelper::UploaderHelper()
    : notificationCenter(NotificationCenter::defaultCenter())
{
    auto handler = [this](const Notification &notification) { onImageHostChanged(notification); };
    m_hostsChangedToken = notificationCenter.addObserver(NotificationImageHostsChanged(), handler);
    m_selectedChangedToken = notificationCenter.addObserver(NotificationSelectedImageHostChanged(), handler);
}

UploaderHelper::~UploaderHelper()
{
    notificationCenter.removeObserver(m_hostsChangedToken);
    notificationCenter.removeObserver(m_selectedChangedToken);
}

UploaderPtr UploaderHelper::uploaderForImageHost(const ImageHostPtr &host)
{
    if (!host)
        return nullptr;
    for (const UploaderKind &kind : uploaderKinds()) {
        if (kind.kind != host->kind())
            continue;
        if (!kind.make)
            return nullptr;
        UploaderPtr uploader = kind.make();
        uploader->setImageHost(host);
        return uploader;
    }
    return nullptr;
}

UploaderPtr UploaderHelper::uploaderWithDelegate(std::shared_ptr<UploadDelegate> delegate)
{
    return handOut(&UploaderHelper::privateUploader, std::move(delegate));
}

UploaderPtr UploaderHelper::uploaderForServiceWithDelegate(std::shared_ptr<UploadDelegate> delegate)
{
    return handOut(&UploaderHelper::privateUploaderForService, std::move(delegate));
}

UploaderPtr UploaderHelper::handOut(UploaderPtr UploaderHelper::*cache, std::shared_ptr<UploadDelegate> delegate)
{
    UploaderPtr uploader;
    for (;;) {
        quint64 generation;
        {
            std::lock_guard lock(m_mutex);
            uploader = this->*cache;
            generation = m_generation;
        }
        if (uploader)
            break;
        // Made without the lock: it reads the store and starts the host's preparation.
        UploaderPtr made = uploaderForImageHost(selectedImageHost());
        if (!made)
            return nullptr;
        std::lock_guard lock(m_mutex);
        if (this->*cache) {
            uploader = this->*cache; // another caller was first; its uploader serves both
            break;
        }
        if (m_generation == generation) {
            this->*cache = made;
            uploader = made;
            break;
        }
        // A rebuild came in between: the selected host may have changed. Look again.
    }
    uploader->setDelegate(std::move(delegate));
    return uploader;
}

void UploaderHelper::onImageHostChanged(const Notification &)
{
    // One read of the store serves both caches.
    const ImageHostPtr host = selectedImageHost();
    UploaderPtr own = uploaderForImageHost(host);
    UploaderPtr forService = uploaderForImageHost(host);
    std::lock_guard lock(m_mutex);
    ++m_generation;
    // The old uploaders are dropped untold; an upload under way on one goes on.
    privateUploader = std::move(own);
    privateUploaderForService = std::move(forService);
}

ImageHostPtr UploaderHelper::imageHostWithId(const QString &id)
{
    for (const ImageHostPtr &host : sharedPreferenceManager().imageHosts()) {
        if (host && host->id == id)
            return host;
    }
    return nullptr;
}

ImageHostPtr UploaderHelper::selectedImageHost()
{
    PreferenceManager &store = sharedPreferenceManager();
    if (ImageHostPtr host = imageHostWithId(store.selectedImageHostId()))
        return host;
    const ImageHostList hosts = store.imageHosts();
    if (hosts.isEmpty() || !hosts.first())
        return nullptr;
    store.setSelectedImageHostId(hosts.first()->id);
    return hosts.first();
}

UploaderHelper &sharedUploaderHelper()
{
    static UploaderHelper *helper = new UploaderHelper; // never released
    return *helper;
}

} // namespace lumo
