#include "platform/Regex.h"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utypes.h>

namespace lumo {

namespace {

// ICU and QString both hold UTF-16, so a read-only alias avoids copying the
// subject and keeps every offset a QString offset. The alias must outlive the
// matcher that reads it.
icu::UnicodeString alias(const QString &text)
{
    return icu::UnicodeString(false, reinterpret_cast<const UChar *>(text.utf16()), int32_t(text.size()));
}

QString toQString(const icu::UnicodeString &text)
{
    return QString(reinterpret_cast<const QChar *>(text.getBuffer()), text.length());
}

QString errorMessage(UErrorCode status, const UParseError &where)
{
    QString message = QString::fromLatin1(u_errorName(status));
    if (where.offset >= 0)
        message += QStringLiteral(" at offset %1").arg(where.offset);
    return message;
}

} // namespace

struct Regex::Impl
{
    // A compiled pattern is immutable and may be shared by matchers on any
    // thread; a matcher holds per-search state, so each call makes its own.
    std::unique_ptr<icu::RegexPattern> pattern;
    QString error;
};

namespace {

std::optional<Regex::Match> currentMatch(icu::RegexMatcher &matcher, const QString &subject)
{
    UErrorCode status = U_ZERO_ERROR;
    const int32_t groupCount = matcher.groupCount();
    Regex::Match match;
    match.start = matcher.start(status);
    match.length = matcher.end(status) - match.start;
    if (U_FAILURE(status))
        return std::nullopt;
    match.text = subject.mid(match.start, match.length);
    match.groups.reserve(groupCount + 1);
    for (int32_t group = 0; group <= groupCount; ++group) {
        const int32_t start = matcher.start(group, status);
        const int32_t end = matcher.end(group, status);
        if (U_FAILURE(status))
            return std::nullopt;
        match.groups.append(start < 0 ? QString() : subject.mid(start, end - start));
    }
    return match;
}

// Runs `use` on a fresh matcher over `subject`; `fallback` when the pattern
// is invalid or ICU cannot make a matcher.
template<typename Impl, typename Result, typename Use>
Result withMatcher(const Impl *impl, const QString &subject, Result fallback, Use &&use)
{
    if (!impl || !impl->pattern)
        return fallback;
    // Declared before the matcher, which keeps referring to it.
    const icu::UnicodeString text = alias(subject);
    UErrorCode status = U_ZERO_ERROR;
    const std::unique_ptr<icu::RegexMatcher> matcher(impl->pattern->matcher(text, status));
    if (!matcher || U_FAILURE(status))
        return fallback;
    return use(*matcher);
}

} // namespace

Regex::Regex(const QString &pattern, bool caseInsensitive)
    : d(std::make_unique<Impl>())
{
    UParseError where {};
    where.offset = -1;
    UErrorCode status = U_ZERO_ERROR;
    const uint32_t flags = caseInsensitive ? UREGEX_CASE_INSENSITIVE : 0;
    // A real copy: the compiled pattern may keep referring to its source text.
    const icu::UnicodeString source(reinterpret_cast<const UChar *>(pattern.utf16()), int32_t(pattern.size()));
    std::unique_ptr<icu::RegexPattern> compiled(icu::RegexPattern::compile(source, flags, where, status));
    if (U_FAILURE(status))
        d->error = errorMessage(status, where);
    else
        d->pattern = std::move(compiled);
}

Regex::~Regex() = default;
Regex::Regex(Regex &&) noexcept = default;
Regex &Regex::operator=(Regex &&) noexcept = default;

bool Regex::isValid() const
{
    return d && d->pattern;
}

QString Regex::errorText() const
{
    if (!d)
        return QStringLiteral("moved-from regular expression");
    return d->error;
}

std::optional<Regex::Match> Regex::firstMatch(const QString &subject) const
{
    return withMatcher(d.get(), subject, std::optional<Match>(),
                       [&](icu::RegexMatcher &matcher) -> std::optional<Match> {
                           UErrorCode status = U_ZERO_ERROR;
                           if (!matcher.find(status) || U_FAILURE(status))
                               return std::nullopt;
                           return currentMatch(matcher, subject);
                       });
}

QList<Regex::Match> Regex::allMatches(const QString &subject) const
{
    return withMatcher(d.get(), subject, QList<Match>(), [&](icu::RegexMatcher &matcher) {
        QList<Match> matches;
        // find() steps past an empty match by itself, so this always ends.
        UErrorCode status = U_ZERO_ERROR;
        while (matcher.find(status) && U_SUCCESS(status)) {
            auto match = currentMatch(matcher, subject);
            if (!match)
                break;
            matches.append(std::move(*match));
        }
        return matches;
    });
}

bool Regex::matchesEntirely(const QString &subject) const
{
    return withMatcher(d.get(), subject, false, [](icu::RegexMatcher &matcher) {
        UErrorCode status = U_ZERO_ERROR;
        const bool matched = matcher.matches(status);
        return U_SUCCESS(status) && matched;
    });
}

QString Regex::replaceAll(const QString &subject, const QString &replacement) const
{
    return withMatcher(d.get(), subject, subject, [&](icu::RegexMatcher &matcher) {
        UErrorCode status = U_ZERO_ERROR;
        const icu::UnicodeString result = matcher.replaceAll(alias(replacement), status);
        // A replacement naming a group the pattern lacks is an error; leave the
        // subject as it was rather than hand back half a replacement.
        return U_FAILURE(status) ? subject : toQString(result);
    });
}

} // namespace lumo
