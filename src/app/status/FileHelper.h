#pragma once

#include <QString>

#include <optional>

namespace lumo {

// Reads one text file whole (the log that a feedback mail carries).
class FileHelper
{
public:
    explicit FileHelper(QString filePath)
        : filePath(std::move(filePath))
    {
    }

    QString filePath;

    // The file as UTF-8 text; none (and a logged line) when it cannot be read.
    std::optional<QString> read() const;
};

} // namespace lumo
