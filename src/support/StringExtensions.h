#pragma once

#include <QString>

#include <optional>

// Text operations that the hosts, signers and link formats share.
namespace lumo {

// Percent-encodes, as "%XX" with upper-case hex digits over the UTF-8 bytes,
// every character except the unreserved ones of RFC 3986 (A-Z, a-z, 0-9, "-",
// ".", "_", "~") and "/". That is exactly what a URL path segment and the
// request signers (S3, UpYun) need: "/" separates segments and stays.
QString encodeForURL(const QString &text);

// Percent-encodes (as above) every character of text that occurs in
// characters, and nothing else: encode(s, "/") turns "/" into "%2F".
QString encode(const QString &text, const QString &characters);

// Undoes percent escapes ("%2F" becomes "/"), reading the bytes as UTF-8;
// "+" stays. Text without escapes comes back unchanged.
QString decode(const QString &text);

// Removes white space (spaces, tabs, line breaks) at both ends.
QString trim(const QString &text);

// text with suffix appended, unless text is empty or already ends with it.
QString withSuffix(const QString &text, const QString &suffix);

// The text of the first match of pattern (ICU syntax: look-behind, look-ahead
// and back-references), or none when nothing matches or the pattern is invalid.
std::optional<QString> findByRegularExpression(const QString &text, const QString &pattern);

// Standard Base64 (RFC 4648, with "=" padding, no line breaks) of the UTF-8 bytes.
QString base64(const QString &text);

// A Base64 text turned into the URL-safe alphabet: "+" becomes "-" and "/"
// becomes "_"; the padding stays.
QString urlSafeBase64(const QString &base64Text);

} // namespace lumo
