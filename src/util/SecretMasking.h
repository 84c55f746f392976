// Masking of secrets in command lines and property values before they are logged or sent.
//
// An option name is secret when it contains "password", "passwd", "pwd", "secret", "token",
// "apikey" or "api_key" in any case. Its value is replaced by "***":
// - name=value (also inside a list such as "-agentpath:lib.so=name=x,password=y"): everything
//   after the "=" up to the end of the parameter becomes "***" (a closing quote of a quoted
//   parameter is kept);
// - an option parameter without "=" ("--password value", "-Dtoken value"): the next parameter
//   becomes "***" unless it is itself an option (starts with "-").
// Parameters are separated by blanks outside double quotes, as command lines are split by the
// environment detection. Everything else is copied unchanged, blanks included.
//
// All functions are pure, never throw other than std::bad_alloc, and may run on any thread.
#pragma once

#include "util/String.h"

namespace util {

// True when name contains one of the secret words (any case); false for null.
bool isSecretName(const char* name);

// The command line with every secret value replaced by "***"; null gives "".
String maskSecrets(const char* commandLine);
String maskSecrets(const String& commandLine);

// The value to log or send for a property: "***" when key is a secret name, else the value with
// maskSecrets applied (a value may itself hold options). Null value gives "".
String maskPropertyValue(const char* key, const char* value);

// A URL, query, form body or header text with the value of every secret-named parameter
// replaced by "***": parameters are "name=value" between the separators "?", "&", ";" and "#"
// (a token in a fragment is masked too), a name is judged after decoding its "%XX" escapes, and a
// value ends at the next separator. Everything else is copied unchanged; null gives "".
String maskQuerySecrets(const char* text);

}  // namespace util
