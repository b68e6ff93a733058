#include "app/prompts/VersionFile.h"

#include <QRegularExpression>

#include <nlohmann/json.hpp>

namespace lumo {

std::optional<VersionFile> VersionFile::parse(const QByteArray &bytes)
{
    nlohmann::json root;
    try {
        root = nlohmann::json::parse(bytes.cbegin(), bytes.cend());
    } catch (const nlohmann::json::exception &) {
        qWarning("Invalid format for version json file.");
        return std::nullopt;
    }
    if (!root.is_object())
        return std::nullopt;
    const auto latest = root.find("latest");
    if (latest == root.end() || !latest->is_object())
        return std::nullopt;
    for (const auto &member : latest->items())
        if (!member.value().is_string())
            return std::nullopt;
    const auto text = [&](const char *key) -> std::optional<QString> {
        const auto it = latest->find(key);
        if (it == latest->end())
            return std::nullopt;
        return QString::fromStdString(it->get<std::string>());
    };
    const std::optional<QString> version = text("version");
    const std::optional<QString> downloadURL = text("downloadURL");
    const std::optional<QString> build = text("build");
    if (!version || !downloadURL || !build)
        return std::nullopt;
    static const QRegularExpression decimal(QStringLiteral("^[+-]?[0-9]{1,18}$"));
    if (!decimal.match(*build).hasMatch())
        return std::nullopt;
    return VersionFile {*version, build->toLongLong(), *downloadURL};
}

} // namespace lumo
