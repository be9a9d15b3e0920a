#pragma once

#include <string>
#include <utility>
#include <vector>

namespace tv::fs {

// Damage the sources of this process concealed: pictures that could not be decoded (served as
// a repeat of the picture before) and sound packets that could not be decoded (served as
// silence of their length). A source allows up to 1% of its track, and never less than one
// picture or one sound packet; beyond that it fails, naming the damage.
//
// Sources note their counts here as they find damage, from any thread; a tool prints the lines
// as warnings when it is done.
void NoteConcealedDamage(const std::string& key, const std::string& line);

// One line per damaged track, in the order they were first noted; empty when nothing was
// concealed.
std::vector<std::string> ConcealedDamage();

// The same with the key each line was noted under: (key, line) pairs.
std::vector<std::pair<std::string, std::string>> ConcealedDamageEntries();

// What a tool prints on its standard error for each concealed damage line, so that whoever ran
// it can tell the warning from its other output.
inline constexpr const char* kDamageWarningPrefix = "avs [warning]: ";

// Prints ConcealedDamage() to standard error, one line each after kDamageWarningPrefix.
void PrintConcealedDamage();

}  // namespace tv::fs
