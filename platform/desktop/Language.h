#pragma once

#include <QProcessEnvironment>
#include <QString>

namespace tv {

// The message language: the first entry of LANGUAGE, else LC_ALL, LC_MESSAGES, LANG.
QString MessageLanguage(const QProcessEnvironment& env);
// The system locale: LC_ALL, else LC_CTYPE, LANG.
QString SystemLocaleName(const QProcessEnvironment& env);
// True for a locale name of the Russian language ("ru", "ru_RU.UTF-8", "ru_UA", ...).
bool IsRussianName(const QString& name);
// The interface is Russian only when both the message language and the system locale are.
bool RussianInterface(const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());

}  // namespace tv
