#pragma once

#include <QString>

// The deployment settings of the status menu (AppConfig keys with their
// defaults, registered in one place). An empty page hides the item that
// would open it.
namespace lumo::status {

// The sibling product's page; empty by default, which hides its item.
inline const QString SiblingProductPageKey = QStringLiteral("SiblingProductPage");
// The host of the example link in the link-format notification.
inline const QString LinkExampleHostKey = QStringLiteral("LinkExampleHost");
// The program that starts a mail to the feedback address ("xdg-email").
inline const QString EmailProgramKey = QStringLiteral("EmailProgram");

void registerDefaults();

QString siblingProductPageURL();
QString linkExampleHost();
QString emailProgram();

} // namespace lumo::status
