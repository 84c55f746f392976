// Masking of secrets in command lines and property values before they are logged or sent.
//
// A name is secret when, with "%XX" escapes decoded, blanks and control bytes (NUL too) taken
// off its ends and "_", "-" and "." taken out, it contains "password", "passwd", "pwd", "secret",
// "token", "apikey", "credential", "accesskey", "privatekey", "passphrase", "passcode",
// "signature", "jwt", "bearer", "authorization" or "sessionid" ("api_key", "X-Amz-Signature",
// "clientSecret"), or when its last part is "pass", "pw", "auth" or "otp": the last run of
// letters and digits, from its last camelCase step on ("user_pass", "X-Auth", ":pw",
// "login[pass]", "userPass", "HTTPAuth"; "author", "passage", "compass" and "OAuth" stay plain);
// always in any case. A command-line option "-Dname" is judged by name.
// A secret option's value is replaced by "***":
// - name=value, also inside a list ("-agentpath:lib.so=name=x,password=y,server=z" or
//   "user=bob;password=x&timeout=5"): the value becomes "***". A value quoted with " or ' ends at
//   its closing quote; any other value ends at a ",", ";", "&" or blank that is followed by the
//   next "name=", else at the end of the parameter (a closing quote of a quoted parameter is
//   kept), so a secret holding such a character is masked whole;
// - an option parameter without "=" ("--password value", "-Dtoken value"): the next parameter
//   becomes "***" unless it is itself an option (starts with "-").
// Parameters are separated by blanks outside double quotes, as command lines are split by the
// environment detection. Everything else is copied unchanged, blanks included.
//
// All functions are pure, never throw other than std::bad_alloc, and may run on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "util/String.h"

namespace util {

// True when name is secret as described above; false for null.
bool isSecretName(const char* name);

// The command line with every secret value replaced by "***"; null gives "".
String maskSecrets(const char* commandLine);
String maskSecrets(const String& commandLine);

// The value to log or send for a property: "***" when key is a secret name, else the value with
// maskSecrets applied (a value may itself hold options). Null value gives "".
String maskPropertyValue(const char* key, const char* value);

// A captured URL, query, referer, form or POST body, beacon text, header value or argument with
// every secret replaced by "***":
// - the value of a parameter whose name (judged after decoding "%XX") holds a secret word;
//   parameters are "name=value" between the separators "?", "&", ";", "#" (a token in a
//   fragment is masked too) and control bytes, and the soft separators blank, "$", "|" and ",",
//   so the pairs of a connection text ("host=h password=p") and of beacon fields count as well;
// - inside a percent-encoded value ("jdbc%3A...%3Fuser%3Du%26password%3Dp") the escaped
//   separators and "=" count as well, so nested connection texts are masked;
// - the password of a user-info ("scheme://user:password@host", also escaped).
// A secret value ends at the next separator of its level ("&", "?", ";", "#"; escaped ones only
// inside an encoded value), or at soft separators followed by the next "name=" (a password may
// hold blanks, "$", "|" or ","). Everything else is copied unchanged; null gives "".
String maskQuerySecrets(const char* text);
// The same over length bytes that need not end in NUL (a request body).
String maskQuerySecrets(const char* text, size_t length);
// False when the length bytes of text can hold nothing that maskQuerySecrets masks: no "=", no
// "@" and no escape, as most captured values (words, numbers, paths); one pass over a short
// text, three scans of a longer one.
bool mayHoldQuerySecret(const char* text, size_t length);
// The same for text up to its first zero byte; text itself, shared, when nothing is masked.
String maskQuerySecrets(const String& text);
// Whether maskQuerySecrets would mask anything in these length bytes (no copy is made).
bool containsQuerySecrets(const char* text, size_t length);
// The same in place, keeping every byte's position: each masked value's bytes become '*' (an
// empty value stays empty). For texts inside binary records, whose control bytes end a value.
void maskQuerySecretsInPlace(char* bytes, size_t length);
// One captured name/value pair (parameter, header, argument): "***" when the name is secret,
// else the value masked as above. An Authorization or Proxy-Authorization value keeps its
// scheme ("Bearer ***"). Null value gives "".
String maskQuerySecrets(const char* name, const char* value);
// True for the Authorization and Proxy-Authorization headers, in any case.
bool isCredentialHeader(const char* name);
// A header as debug pages, traffic files and debug lines show it: "***" for Authorization,
// Proxy-Authorization, Cookie and Set-Cookie, else as maskQuerySecrets(name, value) gives it.
String maskDebugHeaderValue(const char* name, const char* value);

// A captured SQL text with its secrets masked and its shape kept: the literal after PASSWORD
// ("PASSWORD 'x'", "PASSWORD = 'x'", "PASSWORD('x')", "SET PASSWORD FOR account = 'x'"), after
// IDENTIFIED [WITH plugin] BY or AS (a bare word too, and the literal after a following REPLACE),
// and a literal compared (=, <>, !=, <, >, LIKE ...) with a column of a secret name on either
// side becomes '***' (its quotes and any prefix kept; a number or bare word becomes ***). In a
// statement that reads or changes rows (SELECT, INSERT, UPDATE, DELETE, REPLACE, WITH, MERGE)
// every value of a clause that names a secret column is masked: clauses are parted by WHERE,
// AND, OR, SET, ON, "," and the like at their own depth ("a BETWEEN x AND y" is one) and take in
// their parentheses, so "lower(password) IN (?, 'x')", "password = 'a' || 'x'",
// "password = (SELECT 'x')" and "SET (name, password) = ('n', 'x')" are masked whole. Every value
// after the column list of an INSERT or REPLACE that names a secret column is masked to the end
// of its statement, and so is every literal of one without a column list. Values are strings,
// numbers, placeholders and "..." texts that do not read as names (a secret name, "x"."y",
// "f"(...), after FROM, JOIN, INTO, UPDATE or TABLE). Inside every other '...' literal the
// secrets of captured texts are masked as maskQuerySecrets does.
// '...' and "..." may hold doubled quotes and backslash escapes; a literal that is not closed
// (a cut text) is masked to the end; comments are skipped. Null gives "".
// The placeholders of an SQL text that stand where maskSqlSecrets would mask a literal, so that the
// values bound to them can be masked too: positions counts "?" from 0 in their order and takes
// "$n" as n - 1; names holds ":name" and "@name" as written.
struct SqlSecretPlaceholders {
    std::vector<size_t> positions;
    std::vector<std::string> names;
};
// With places, also gives the text's secret placeholders from the same scan.
String maskSqlSecrets(const char* text, size_t length, SqlSecretPlaceholders* places = nullptr);
String maskSqlSecrets(const char* text);
SqlSecretPlaceholders findSqlSecretPlaceholders(const char* text, size_t length);

}  // namespace util
