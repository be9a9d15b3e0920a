/*
 * Decides whether the interface is Russian from the locale environment variables. MessageLanguage
 * and SystemLocaleName each take the first non-empty variable of their own chain, and
 * RussianInterface requires both of them to name Russian.
 */
#include "platform/desktop/Language.h"

namespace tv {

namespace {

QString FirstSet(const QProcessEnvironment& env, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        // Empty values count as unset, so LC_ALL="" falls through to the next name.
        const QString v = env.value(QString::fromLatin1(n));
        if (!v.isEmpty())
            return v;
    }
    return QString();
}

}  // namespace

QString MessageLanguage(const QProcessEnvironment& env) {
    // Only the first entry of a list such as "ru:en" counts.
    const QString language = env.value(QStringLiteral("LANGUAGE")).section(QLatin1Char(':'), 0, 0);
    if (!language.isEmpty())
        return language;
    return FirstSet(env, {"LC_ALL", "LC_MESSAGES", "LANG"});
}

QString SystemLocaleName(const QProcessEnvironment& env) {
    return FirstSet(env, {"LC_ALL", "LC_CTYPE", "LANG"});
}

bool IsRussianName(const QString& name) {
    if (!name.startsWith(QLatin1String("ru"), Qt::CaseInsensitive))
        return false;
    if (name.size() == 2)
        return true;
    const QChar next = name.at(2);
    // The character after "ru" must end the language part, so "ru_RU" and "ru.UTF-8" pass but
    // "rus" and "run" do not.
    return next == QLatin1Char('_') || next == QLatin1Char('.') || next == QLatin1Char('@') ||
           next == QLatin1Char('-');
}

bool RussianInterface(const QProcessEnvironment& env) {
    return IsRussianName(MessageLanguage(env)) && IsRussianName(SystemLocaleName(env));
}

}  // namespace tv
