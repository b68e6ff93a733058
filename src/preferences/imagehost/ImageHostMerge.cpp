#include "preferences/imagehost/ImageHostMerge.h"

#include "model/hosts/AliOSSImageHost.h"
#include "model/hosts/FlickrImageHost.h"
#include "model/hosts/ImgurImageHost.h"
#include "model/hosts/QiniuImageHost.h"
#include "model/hosts/S3ImageHost.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/hosts/WeiboImageHost.h"

#include <functional>
#include <typeinfo>
#include <vector>

namespace lumo {

namespace {

// One field of one class: whether two hosts agree on it, and how to copy it.
// A host of another class has none of the field: it agrees and copies nothing.
struct Field
{
    std::function<bool(const ImageHost &, const ImageHost &)> same;
    std::function<void(ImageHost &, const ImageHost &)> take;
};

using FieldGroup = std::vector<Field>;

bool sameValue(const QString &a, const QString &b)
{
    return a == b;
}
bool sameValue(double a, double b)
{
    return a == b;
}
bool sameValue(bool a, bool b)
{
    return a == b;
}
bool sameValue(const FilenameTypePtr &a, const FilenameTypePtr &b)
{
    if (!a || !b)
        return !a && !b;
    return a->equal(*b);
}
bool sameValue(const AlbumList &a, const AlbumList &b)
{
    return AlbumHelper::isAlbumListEqual(a, b);
}

template<class T> T copyOf(const T &value)
{
    return value;
}
AlbumList copyOf(const AlbumList &albums)
{
    return AlbumHelper::cloneAlbumList(albums);
}

template<class H, class T> Field field(T H::*member)
{
    return {[member](const ImageHost &a, const ImageHost &b) {
                auto x = dynamic_cast<const H *>(&a);
                auto y = dynamic_cast<const H *>(&b);
                return !x || !y || sameValue(x->*member, y->*member);
            },
            [member](ImageHost &to, const ImageHost &from) {
                auto x = dynamic_cast<H *>(&to);
                auto y = dynamic_cast<const H *>(&from);
                if (x && y)
                    x->*member = copyOf(y->*member);
            }};
}

Field flickrAvatar()
{
    return {[](const ImageHost &a, const ImageHost &b) {
                auto x = dynamic_cast<const FlickrImageHost *>(&a);
                auto y = dynamic_cast<const FlickrImageHost *>(&b);
                return !x || !y || x->avatar() == y->avatar();
            },
            [](ImageHost &to, const ImageHost &from) {
                auto x = dynamic_cast<FlickrImageHost *>(&to);
                auto y = dynamic_cast<const FlickrImageHost *>(&from);
                if (x && y)
                    x->setAvatar(y->avatar());
            }};
}

const std::vector<FieldGroup> &fieldGroups()
{
    static const std::vector<FieldGroup> groups = {
        {field(&ImageHost::title)},
        {field(&ImageHostWithBucket::bucket)},
        {field(&ImageHostWithBucket::urlPrefix)},
        {field(&ImageHostWithBucket::keyPrefix)},
        {field(&ImageHostWithBucket::filenameType)},
        {field(&ImageHostWithBucket::urlSuffix)},
        {field(&QiniuImageHost::accessKey), field(&QiniuImageHost::secretKey)},
        {field(&QiniuImageHost::uploadHost)},
        {field(&AliOSSImageHost::accessKey), field(&AliOSSImageHost::secretKey)},
        {field(&AliOSSImageHost::aliOSSHost)},
        {field(&S3ImageHost::accessKey), field(&S3ImageHost::secretKey)},
        {field(&S3ImageHost::region)},
        {field(&UpYunImageHost::operatorName), field(&UpYunImageHost::passwordMD5)},
        {field(&WeiboImageHost::cookieValue), field(&WeiboImageHost::cookieDeadlineTimeInterval)},
        {field(&ImgurImageHost::appKeyInitialized), field(&ImgurImageHost::imgurClientId),
         field(&ImgurImageHost::imgurClientSecret)},
        {field(&ImgurImageHost::accessToken), field(&ImgurImageHost::refreshToken),
         field(&ImgurImageHost::expireTimeInterval)},
        {field(&FlickrImageHost::appKeyInitialized), field(&FlickrImageHost::appKey),
         field(&FlickrImageHost::appSecret)},
        {field(&FlickrImageHost::accessToken), field(&FlickrImageHost::accessTokenSecret),
         field(&FlickrImageHost::userNSID)},
        {field(&ImageHostWithAuth::username), field(&ImageHostWithAuth::albumList), flickrAvatar()},
        {field(&ImageHostWithAuth::selectedAlbumId)},
    };
    return groups;
}

bool groupUnchanged(const FieldGroup &group, const ImageHost &a, const ImageHost &b)
{
    for (const Field &f : group)
        if (!f.same(a, b))
            return false;
    return true;
}

ImageHostPtr withId(const ImageHostList &hosts, const QString &id)
{
    for (const ImageHostPtr &host : hosts)
        if (host && host->id == id)
            return host;
    return nullptr;
}

} // namespace

ImageHostPtr ImageHostMerge::merged(const ImageHost &baseline, const ImageHost &edited, const ImageHost &stored)
{
    if (typeid(baseline) != typeid(edited) || typeid(stored) != typeid(edited) || baseline.id != edited.id
        || stored.id != edited.id)
        return edited.clone();
    ImageHostPtr result = stored.clone();
    for (const FieldGroup &group : fieldGroups()) {
        if (groupUnchanged(group, baseline, edited))
            continue;
        for (const Field &f : group)
            f.take(*result, edited);
    }
    return result;
}

ImageHostList ImageHostMerge::mergedList(const ImageHostList &baseline, const ImageHostList &edited,
                                         const ImageHostList &stored)
{
    ImageHostList result;
    result.reserve(edited.size());
    for (const ImageHostPtr &host : edited) {
        if (!host)
            continue;
        const ImageHostPtr before = withId(baseline, host->id);
        const ImageHostPtr now = withId(stored, host->id);
        result.append(before && now ? merged(*before, *host, *now) : host->clone());
    }
    return result;
}

} // namespace lumo
