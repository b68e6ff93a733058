#pragma once

#include "FakeUploaders.h"
#include "MemoryCredentials.h"
#include "RecordingNotificationBackend.h"
#include "app/status/StatusMenuController.h"
#include "model/hosts/UpYunImageHost.h"
#include "model/items/ImageLinkType.h"
#include "model/settings/PreferenceManager.h"
#include "platform/AppConfig.h"

#include <memory>

namespace lumo::test {

// A status menu over fake uploaders and a recording notifier, with two
// configured hosts "A" (selected) and "B", plain links and no history.
struct StatusMenuFixture
{
    PreferenceManager &store = sharedPreferenceManager();
    std::unique_ptr<FakeUploaderFactory> factory;
    std::unique_ptr<StatusMenuController> menu;
    std::shared_ptr<RecordingNotificationBackend> notes;

    static std::shared_ptr<UpYunImageHost> host(const QString &id)
    {
        auto host = std::make_shared<UpYunImageHost>(QStringLiteral("UpYun ") + id);
        host->id = id;
        host->bucket = QStringLiteral("bucket");
        return host;
    }

    // Fresh settings and a new menu; hooks are set before its set-up runs.
    void reset(const StatusMenuController::Hooks &hooks = {})
    {
        menu.reset();
        AppConfig::resetOverrides();
        store.setImageHosts({host(QStringLiteral("A")), host(QStringLiteral("B"))});
        store.setSelectedImageHostId(QStringLiteral("A"));
        store.setImageLinkType(ImageLinkType::imageLinkTypeNormal());
        store.setUploadedImages({});
        notes = RecordingNotificationBackend::install();
        factory = std::make_unique<FakeUploaderFactory>();
        makeMenu(hooks);
    }

    void makeMenu(const StatusMenuController::Hooks &hooks = {})
    {
        menu = std::make_unique<StatusMenuController>(*factory);
        menu->setHooks(hooks);
        menu->awakeFromNib();
    }
};

} // namespace lumo::test
