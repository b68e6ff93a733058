#pragma once

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace lumo {

// A regular expression on ICU's engine, which has variable-length
// look-behind, look-ahead and back-references. Compiling is done once per
// Regex; matching is safe from several threads at once.
class Regex
{
public:
    struct Match
    {
        qsizetype start = -1; // UTF-16 offset into the subject
        qsizetype length = 0;
        QString text;
        QStringList groups; // groups[0] is the whole match; an unset group is a null QString
    };

    explicit Regex(const QString &pattern, bool caseInsensitive = false);
    ~Regex();
    Regex(Regex &&) noexcept;
    Regex &operator=(Regex &&) noexcept;

    bool isValid() const;
    QString errorText() const; // empty when valid

    std::optional<Match> firstMatch(const QString &subject) const;
    QList<Match> allMatches(const QString &subject) const;
    // Whether the whole subject matches.
    bool matchesEntirely(const QString &subject) const;
    // Replaces every match; "$1" in the replacement names a group.
    QString replaceAll(const QString &subject, const QString &replacement) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace lumo
