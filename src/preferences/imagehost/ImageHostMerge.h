#pragma once

#include "model/hosts/ImageHost.h"

namespace lumo {

// Applying the pane's working copy must not undo what the rest of the program
// stored meanwhile: a refreshed token, a renewed cookie, a discovered S3
// region, OSS service host or Qiniu endpoint, an account reset after a
// rejected upload. A three-way merge per host keeps them: starting from the
// stored host, only the groups of fields in which the edited host differs
// from the snapshot taken when editing began are taken from the edited host.
// Fields that belong together (an access token and its secret or expiry)
// move as one group.
class ImageHostMerge
{
public:
    ImageHostMerge() = delete;

    // A new host: `stored` with the groups that `edited` changed since
    // `baseline`. When the three are not of one class, a clone of `edited`.
    static ImageHostPtr merged(const ImageHost &baseline, const ImageHost &edited, const ImageHost &stored);

    // The list to store: the edited list's order and hosts, each merged with
    // the stored host and the snapshot of the same id where both exist.
    // Hosts added in the pane are taken as they are.
    static ImageHostList mergedList(const ImageHostList &baseline, const ImageHostList &edited,
                                    const ImageHostList &stored);
};

} // namespace lumo
