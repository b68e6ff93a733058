#pragma once

#include <QLatin1String>

// The shared pasteboard through which client programs upload images with
// Lumo, and the types of what they exchange on it.
namespace lumo {

inline constexpr QLatin1String LumoPasteboardName {"org.lumo.LumoUploader"};

// Client to Lumo: a keyed archive whose root is a LumoImage.
inline constexpr QLatin1String PasteboardTypeLumoImage {"org.lumo.LumoUploader.image"};
// Client to Lumo: any text; asks for the protocol version.
inline constexpr QLatin1String PasteboardTypeLumoUploaderVersion {"org.lumo.LumoUploader.version"};
// Lumo to client: the decimal text of Lumo::version().
inline constexpr QLatin1String PasteboardTypeLumoUploaderVersionResult {"org.lumo.LumoUploader.versionResult"};
// Lumo to client: a keyed archive whose root is a LumoUploadResult.
inline constexpr QLatin1String PasteboardTypeLumoUploadResult {"org.lumo.LumoUploader.uploadResult"};

} // namespace lumo
