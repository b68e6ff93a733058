#pragma once

#include <QString>

#include <optional>

// The text cipher of the key-server exchange: AES-256-CBC with PKCS#7 padding
// under a 32-character key text, written as a 16-character initialisation
// vector of letters and digits followed by the standard Base64 of the cipher
// bytes. Nothing else is added (no version, no length, no authentication), so
// the format must stay exactly this to match the server.
namespace lumo::cipher {

// n characters, each a lower-case letter, an upper-case letter or a digit: the
// class first (each equally likely), then a character within it.
QString randomText(int n);

// none for an empty text, a key text that is not 32 characters (32 UTF-8
// bytes), or a failure of the cipher.
std::optional<QString> encrypt(const QString &plain, const QString &key);

// none for a text of 16 characters or fewer, a bad key text, a body that is not
// Base64, or a cipher failure (bad padding, length not a multiple of 16).
// Plain bytes that are not UTF-8 give the empty text.
std::optional<QString> decrypt(const QString &cipherText, const QString &key);

} // namespace lumo::cipher
