// Feeds arbitrary bytes to the keyed unarchiver and the property-list reader.
#include "platform/KeyedArchiver.h"
#include "platform/PropertyList.h"

#include <cstdint>
#include <memory>

namespace {

// Reads every kind of keyed value, so the fuzzer reaches the typed decoders.
class FuzzBox : public lumo::Archivable
{
public:
    QString archiveClassName() const override { return QStringLiteral("FuzzBox"); }
    void encode(lumo::KeyedArchiver &coder) const override { coder.encodeObject("name", name); }
    static lumo::ArchivablePtr decode(lumo::KeyedUnarchiver &coder)
    {
        auto box = std::make_shared<FuzzBox>();
        box->name = coder.decodeString("name").value_or(QString());
        (void)coder.decodeBool("flag");
        (void)coder.decodeInt64("count");
        (void)coder.decodeDouble("ratio");
        (void)coder.decodeData("data");
        (void)coder.decodeDate("date");
        (void)coder.decodeArray("items");
        (void)coder.decodeDictionary("map");
        box->child = coder.decodeObjectOf<FuzzBox>("child");
        return coder.containsValue("refuse") ? nullptr : box;
    }
    QString name;
    std::shared_ptr<FuzzBox> child;
};

} // namespace

LUMO_REGISTER_ARCHIVABLE(FuzzBox, QStringList {"NSObject"}, &FuzzBox::decode)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    (void)lumo::KeyedUnarchiver::unarchive(bytes);
    (void)lumo::plist::fromData(bytes);
    return 0;
}
