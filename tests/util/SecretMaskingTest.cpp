#include "util/SecretMasking.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct MaskCase {
    const char* name;
    const char* input;
    const char* expected;
};

const MaskCase kCommandLines[] = {
    {"no secrets", "java -Xmx1g -jar app.jar --port 8080", "java -Xmx1g -jar app.jar --port 8080"},
    {"system property", "java -Dpassword=hunter2 -jar a.jar", "java -Dpassword=*** -jar a.jar"},
    {"any case and underscore", "-DAPI_KEY=abc -DMy.ApiKey=def", "-DAPI_KEY=*** -DMy.ApiKey=***"},
    {"every word", "passwd=1 pwd=2 secret=3 token=4", "passwd=*** pwd=*** secret=*** token=***"},
    {"value with equals signs", "--password=a=b=c next", "--password=*** next"},
    {"value in next parameter", "--token abc next", "--token *** next"},
    {"next parameter is an option", "--password -v file", "--password -v file"},
    {"secret option last", "run --password", "run --password"},
    {"quoted next parameter", "--secret \"a b c\" tail", "--secret *** tail"},
    {"quoted value", "--pwd=\"a b\" tail", "--pwd=*** tail"},
    {"quoted parameter keeps closing quote", "\"--secret=a b\" tail", "\"--secret=***\" tail"},
    {"option list", "-agentpath:/lib.so=name=x,password=y,server=z", "-agentpath:/lib.so=name=x,password=***,server=z"},
    {"comma list", "user=bob,password=x,timeout=5", "user=bob,password=***,timeout=5"},
    {"semicolon list", "user=bob;password=x;timeout=5", "user=bob;password=***;timeout=5"},
    {"ampersand list", "user=bob&password=x&timeout=5", "user=bob&password=***&timeout=5"},
    {"blank list in quotes", "\"user=bob password=x timeout=5\"", "\"user=bob password=*** timeout=5\""},
    {"blanks after separators", "\"user=bob, password=x, timeout=5\"", "\"user=bob, password=***, timeout=5\""},
    {"secret key at end", "user=bob,password=x", "user=bob,password=***"},
    {"empty value in a list", "password=,timeout=5", "password=***,timeout=5"},
    {"empty value at end", "user=bob,password=", "user=bob,password=***"},
    {"two secrets", "token=a,user=b,secret=c", "token=***,user=b,secret=***"},
    {"separator inside the secret", "password=a,b;c,timeout=5", "password=***,timeout=5"},
    {"double-quoted value in a list", "password=\"a,b=c\",timeout=5", "password=***,timeout=5"},
    {"single-quoted value in a list", "password='a;b=c';timeout=5", "password=***;timeout=5"},
    {"unclosed quoted value", "password='a,timeout=5", "password=***"},
    {"nested list", "-Dopts=pwd=x,port=1", "-Dopts=pwd=***,port=1"},
    {"query string", "--url=jdbc:db?user=a&passwd=b", "--url=jdbc:db?user=a&passwd=***"},
    {"colon form", "-password:abc -v", "-password:*** -v"},
    {"secret word only in a path", "-agentpath:/opt/token/lib.so -jar x", "-agentpath:/opt/token/lib.so -jar x"},
    {"secret word only in a value", "--user=tokenizer --mode=secretive", "--user=tokenizer --mode=secretive"},
    {"blanks kept", "a  b\tc ", "a  b\tc "},
    {"empty", "", ""},
};

TEST(SecretMaskingTest, MasksSecretValuesInCommandLines) {
    for (const MaskCase& c : kCommandLines) {
        EXPECT_STREQ(c.expected, util::maskSecrets(c.input).c_str()) << c.name;
        EXPECT_STREQ(c.expected, util::maskSecrets(util::String(c.input)).c_str()) << c.name;
    }
    EXPECT_STREQ("", util::maskSecrets(static_cast<const char*>(nullptr)).c_str());
}

const MaskCase kQueries[] = {
    {"no secrets", "item=42&color=red", "item=42&color=red"},
    {"query alone", "item=42&password=hunter2&color=red", "item=42&password=***&color=red"},
    {"url", "/login?user=a&Api_Key=k1#top", "/login?user=a&Api_Key=***#top"},
    {"token in a fragment", "https://shop/cb#access_token=t1&state=s", "https://shop/cb#access_token=***&state=s"},
    {"semicolons", "a=1;secret=2;b=3", "a=1;secret=***;b=3"},
    {"escaped name", "pass%77ord=x&PWD%3D=y", "pass%77ord=***&PWD%3D=***"},
    {"value with equals signs", "token=a=b&next=1", "token=***&next=1"},
    {"empty value", "pwd=&x=1", "pwd=***&x=1"},
    {"secret word only in a value", "mode=secretive&path=/token/", "mode=secretive&path=/token/"},
    {"name without value", "password&x=1", "password&x=1"},
    {"separators kept", "??&&;#", "??&&;#"},
    {"empty", "", ""},
};

TEST(SecretMaskingTest, MasksSecretParametersInUrlsAndQueries) {
    for (const MaskCase& c : kQueries) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.input).c_str()) << c.name;
    }
    EXPECT_STREQ("", util::maskQuerySecrets(nullptr).c_str());
}

// The String form gives the same text; one with nothing to mask comes back as itself, shared, and
// one with a zero byte inside is taken up to it, as the text form takes it.
TEST(SecretMaskingTest, TheStringFormMasksAlikeAndSharesAnUnmaskedText) {
    for (const MaskCase& c : kQueries) {
        const util::String text(c.input);
        const util::String masked = util::maskQuerySecrets(text);
        EXPECT_STREQ(c.expected, masked.c_str()) << c.name;
        if (std::string(c.expected) == c.input && !text.isEmpty()) {
            EXPECT_EQ(text.c_str(), masked.c_str()) << c.name;
        }
    }
    const util::String embedded("a=1\0password=x", 14);
    EXPECT_EQ(3, util::maskQuerySecrets(embedded).length());
    EXPECT_STREQ("a=1", util::maskQuerySecrets(embedded).c_str());
}

// The check says whether masking would change anything, within the bytes it is given; an
// empty secret value counts, since masking puts the mask there.
TEST(SecretMaskingTest, ContainsQuerySecretsAgreesWithMasking) {
    for (const MaskCase& c : kQueries) {
        EXPECT_EQ(std::string(c.expected) != c.input, util::containsQuerySecrets(c.input, std::strlen(c.input)))
            << c.name;
        // The quick check never passes a text that masking changes.
        if (std::string(c.expected) != c.input) {
            EXPECT_TRUE(util::mayHoldQuerySecret(c.input, std::strlen(c.input))) << c.name;
        }
    }
    EXPECT_FALSE(util::mayHoldQuerySecret("/cart/items 42", 14));
    EXPECT_TRUE(util::containsQuerySecrets("password=", 9));
    EXPECT_FALSE(util::containsQuerySecrets("a=1&password=x", 3));
    EXPECT_FALSE(util::containsQuerySecrets(nullptr, 0));
}

// The quick check sees a marker at either end of short and long texts (it reads them in two
// ways), and nothing past the bytes it is given.
TEST(SecretMaskingTest, QuickCheckSeesEachMarkerWithinItsLength) {
    for (const size_t length : {1, 2, 15, 16, 17, 40}) {
        for (const char marker : {'=', '@', '%'}) {
            for (const size_t at : {size_t{0}, length - 1}) {
                std::string text(length, 'a');
                text[at] = marker;
                EXPECT_TRUE(util::mayHoldQuerySecret(text.data(), length)) << length << " " << marker << " at " << at;
            }
            const std::string beyond = std::string(length, 'a') + marker;
            EXPECT_FALSE(util::mayHoldQuerySecret(beyond.data(), length)) << length << " " << marker;
        }
    }
}

// Captured texts: every secret "***", every other byte as it came.
TEST(SecretMaskingTest, MasksSecretsInCapturedTexts) {
    const MaskCase cases[] = {
        {"every word in any case", "PassWord=1&PASSWD=2&db_Pwd=3&x-secret=4&Token=5&APIKEY=6&my_api_key=7&user=u",
         "PassWord=***&PASSWD=***&db_Pwd=***&x-secret=***&Token=***&APIKEY=***&my_api_key=***&user=u"},
        {"values with equals and ampersand encoded", "password=a=b%26c&next=1", "password=***&next=1"},
        {"escaped name and equals", "pass%77ord%3Dx&pwd%3d=y", "pass%77ord%3D***&pwd%3d=***"},
        {"only escaped equals", "password%3Dx", "password%3D***"},
        {"user-info without equals", "ftp://ann:pw1@files/x", "ftp://ann:***@files/x"},
        {"escaped user-info", "ftp://ann:pw1%40files/x", "ftp://ann:***%40files/x"},
        {"plain word", "hello world", "hello world"},
        {"jdbc text with an escaped separator", "user=bob&jdbc=jdbc:mysql://h/db?user=u%26password=QS4&after=1",
         "user=bob&jdbc=jdbc:mysql://h/db?user=u%26password=***&after=1"},
        {"jdbc text encoded whole", "url=jdbc%3Amysql%3A%2F%2Fh%2Fdb%3Fuser%3Du%26password%3DQS%26x%3D1&b=2",
         "url=jdbc%3Amysql%3A%2F%2Fh%2Fdb%3Fuser%3Du%26password%3D***%26x%3D1&b=2"},
        {"jdbc text with semicolons", "jdbc:sqlserver://h;user=u;password=p;db=d",
         "jdbc:sqlserver://h;user=u;password=***;db=d"},
        {"connection text", "host=h port=5432 password=p dbname=d", "host=h port=5432 password=*** dbname=d"},
        {"connection text with a quoted value", "host=h password='a b' dbname=d", "host=h password=*** dbname=d"},
        {"connection text form-encoded", "dsn=host%3Dh+password%3Dp+dbname%3Dd",
         "dsn=host%3Dh+password%3D***+dbname%3Dd"},
        {"user-info", "https://bob:pw1@h.example/p?q=1", "https://bob:***@h.example/p?q=1"},
        {"user-info in a value", "next=http://a:b@h/&x=1", "next=http://a:***@h/&x=1"},
        {"user-info encoded", "r=http%3A%2F%2Fa%3Apw%40h%2Fp", "r=http%3A%2F%2Fa%3A***%40h%2Fp"},
        {"connection url user-info", "postgresql://u:pw@db:5432/x", "postgresql://u:***@db:5432/x"},
        {"user without password", "ftp://anon@h/f", "ftp://anon@h/f"},
        {"no user-info", "http://h:8080/p@x", "http://h:8080/p@x"},
        {"fragment", "/cb?state=s#id_token=t&x=1", "/cb?state=s#id_token=***&x=1"},
        {"cookie-like header", "a=1; sessiontoken=xyz; b=2", "a=1; sessiontoken=***; b=2"},
        {"blanks inside a value kept masked", "q=a b&apikey= k l", "q=a b&apikey=***"},
        {"plus in an ordinary value", "q=a+b&c=d", "q=a+b&c=d"},
        {"truncated escape", "pwd=x%2&a=%", "pwd=***&a=%"},
        {"beacon fields", "a=1$password=p$c=2|token=t|x=y", "a=1$password=***$c=2|token=***|x=y"},
        {"soft separators inside a password", "password=a$b|c,d e&x=1", "password=***&x=1"},
        {"list", "a=1,secret=s,b=2", "a=1,secret=***,b=2"},
    };
    for (const MaskCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.input).c_str()) << c.name;
    }
    struct PairCase {
        const char* name;
        const char* value;
        const char* expected;
    } pairs[] = {
        {"X-Api-Token", "abc", "***"},
        {"db%5Fpassword", "p", "***"},
        {"dsn", "host=h password=p", "host=h password=***"},
        {"X-Forwarded-For", "10.0.0.1", "10.0.0.1"},
        {nullptr, "pwd=1", "pwd=***"},
        {"password", nullptr, ""},
    };
    for (const PairCase& c : pairs) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.name, c.value).c_str()) << (c.name ? c.name : "null");
    }
    // Texts inside binary records: the bytes keep their places, control bytes end a value.
    std::string record("\x00\x01\x00\x0cpassword=abc\x00\x00\x00\x07q=1&token=zz#pwd=\x7f", 38);
    util::maskQuerySecretsInPlace(&record[0], record.size());
    EXPECT_EQ(std::string("\x00\x01\x00\x0cpassword=***\x00\x00\x00\x07q=1&token=**#pwd=*", 38), record);
    // A body with a NUL in it is masked on both sides.
    const std::string body("a=1\0secret=s&b=2", 16);
    const util::String masked = util::maskQuerySecrets(body.data(), body.size());
    EXPECT_EQ(std::string("a=1\0secret=***&b=2", 18),
              std::string(masked.c_str(), static_cast<size_t>(masked.length())));
}

TEST(SecretMaskingTest, MasksPropertyValuesBySecretKeyOrContent) {
    struct PropertyCase {
        const char* name;
        const char* key;
        const char* value;
        const char* expected;
    } cases[] = {
        {"secret key", "db.Password", "plain", "***"},
        {"command line value", "agent.environment.commandLine", "x -Dtoken=t y", "x -Dtoken=*** y"},
        {"ordinary", "agent.name", "web-1", "web-1"},
        {"null key", nullptr, "a", "a"},
        {"null value", "password", nullptr, ""},
    };
    for (const PropertyCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskPropertyValue(c.key, c.value).c_str()) << c.name;
    }
    EXPECT_TRUE(util::isSecretName("X_API_KEY"));
    EXPECT_FALSE(util::isSecretName("agent.name"));
    EXPECT_FALSE(util::isSecretName(nullptr));
}

TEST(SecretMaskingTest, MasksSecretParametersOfAQueryOrForm) {
    const MaskCase cases[] = {
        {"ordinary", "a=1&b=2", "a=1&b=2"},
        {"secret names in any case", "user=u&Password=p&x_token=t&z=3", "user=u&Password=***&x_token=***&z=3"},
        {"value with equals signs", "secret=a=b&c=d", "secret=***&c=d"},
        {"secret word only in a value", "mode=secretive&q=token", "mode=secretive&q=token"},
        {"name without value", "password&pwd=&a", "password&pwd=***&a"},
        {"empty parameters kept", "&a=1&&pwd=x&", "&a=1&&pwd=***&"},
        {"blanks kept", "q=a b&apikey= k ", "q=a b&apikey=***"},
        {"empty", "", ""},
    };
    for (const MaskCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.input).c_str()) << c.name;
    }
}

// Every secret name, in each place a captured name stands, in any case and behind the separators
// that join names; the names that only look alike stay plain, in the same places.
const char* const kSecretNames[] = {"password",   "passwd",      "pwd",        "secret",     "token",
                                    "apikey",     "api_key",     "credential", "access_key", "accesskey",
                                    "private_key", "privatekey", "client_secret", "pass",    "pw",
                                    "auth",       "passphrase",  "passcode",   "signature",  "jwt",
                                    "otp",        "bearer",      "authorization", "sessionid", "apiKey",
                                    "clientSecret", "accessToken", "sessionId"};
const char* const kPlainNames[] = {"author", "passage", "compass", "bypass", "authority", "pwa",     "oauth",
                                   "user",   "OAuth",   "authorName", "footprint", "hotpot", "isPassage"};

std::string upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string replaced(std::string text, char from, char to) {
    for (char& c : text) c = c == from ? to : c;
    return text;
}

// The spellings of a name as the captured texts write it.
std::vector<std::string> spellings(const std::string& name) {
    std::string capitalized = name;
    capitalized[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capitalized[0])));
    return {name,           upper(name),          capitalized,          "db_" + name,
            "X-" + capitalized, "app." + name,    replaced(name, '_', '-'), replaced(upper(name), '_', '.'),
            "user[" + name + "]"};
}

// One place a name stands: the captured text with the name and a value, and how it must come out
// with the value masked ("***") or kept.
struct Form {
    const char* place;
    std::string (*capture)(const std::string& name, const std::string& value);
};

std::string inQuery(const std::string& n, const std::string& v) { return util::maskQuerySecrets(("/p?a=1&" + n + "=" + v + "&b=2").c_str()).c_str(); }
std::string inForm(const std::string& n, const std::string& v) {
    const std::string body = "a=1&" + n + "=" + v + "&b=2";
    return util::maskQuerySecrets(body.data(), body.size()).c_str();
}
std::string inHeader(const std::string& n, const std::string& v) { return util::maskQuerySecrets(n.c_str(), v.c_str()).c_str(); }
std::string inReferer(const std::string& n, const std::string& v) {
    return util::maskQuerySecrets(("http://h/login?user=u&" + n + "=" + v + "#top").c_str()).c_str();
}
std::string inBeacon(const std::string& n, const std::string& v) {
    return util::maskQuerySecrets(("a=1$" + n + "=" + v + "|c=2").c_str()).c_str();
}
std::string inArgument(const std::string& n, const std::string& v) {
    return util::maskQuerySecrets(("host=h " + n + "=" + v + " dbname=d").c_str()).c_str();
}
std::string inPathParameter(const std::string& n, const std::string& v) {
    return util::maskQuerySecrets(("/shop;" + n + "=" + v + "?a=1").c_str()).c_str();
}
std::string inCommandLine(const std::string& n, const std::string& v) {
    return util::maskSecrets(("java -D" + n + "=" + v + " --" + n + " " + v + " -jar a.jar").c_str()).c_str();
}

const Form kForms[] = {
    {"query", inQuery},     {"form", inForm},         {"header", inHeader},          {"referer", inReferer},
    {"beacon", inBeacon},   {"argument", inArgument}, {"path parameter", inPathParameter},
    {"command line", inCommandLine},
};

TEST(SecretMaskingTest, EverySecretNameIsMaskedInEveryPlaceAndLookalikesStayPlain) {
    for (const char* name : kSecretNames) {
        for (const std::string& spelling : spellings(name)) {
            for (const Form& form : kForms) {
                const std::string masked = form.capture(spelling, "***");
                EXPECT_EQ(masked, form.capture(spelling, "S3CR3T")) << form.place << ": " << spelling;
            }
        }
    }
    for (const char* name : kPlainNames) {
        for (const std::string& spelling : spellings(name)) {
            for (const Form& form : kForms) {
                // A plain value comes back as it went in (a header value as itself).
                const std::string kept = form.capture(spelling, "K3PT");
                EXPECT_NE(std::string::npos, kept.find("K3PT")) << form.place << ": " << spelling << " -> " << kept;
            }
        }
    }
}

TEST(SecretMaskingTest, BoundValuesAreMaskedByTheirParameterName) {
    struct BindCase {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {":password", "BIND1", "***"}, {":pw", "BIND2", "***"},       {"@user_pass", "BIND3", "***"},
        {"$auth", "BIND4", "***"},     {":api-key", "BIND5", "***"},  {":amount", "7", "7"},
        {":author", "ann", "ann"},     {"1", "widget", "widget"},     {nullptr, "x=1&pass=BIND6", "x=1&pass=***"},
    };
    for (const BindCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.name, c.value).c_str()) << (c.name ? c.name : "unnamed");
    }
}

TEST(SecretMaskingTest, SqlTextsKeepTheirShapeWithTheirPasswordsMasked) {
    const MaskCase cases[] = {
        {"role password", "ALTER ROLE shop WITH LOGIN PASSWORD 'SQL1' VALID UNTIL '2030-01-01'",
         "ALTER ROLE shop WITH LOGIN PASSWORD '***' VALID UNTIL '2030-01-01'"},
        {"lower case, encrypted", "create user u encrypted password 'SQL2'", "create user u encrypted password '***'"},
        {"set password function", "SET PASSWORD = PASSWORD('SQL3')", "SET PASSWORD = PASSWORD('***')"},
        {"set password for an account", "SET PASSWORD FOR 'bob'@'%' = 'SQL4'", "SET PASSWORD FOR 'bob'@'%' = '***'"},
        {"identified by", "CREATE USER 'bob'@'localhost' IDENTIFIED BY 'SQL5'",
         "CREATE USER 'bob'@'localhost' IDENTIFIED BY '***'"},
        {"identified with a plugin", "ALTER USER bob IDENTIFIED WITH caching_sha2_password BY 'SQL6' REPLACE 'SQL7'",
         "ALTER USER bob IDENTIFIED WITH caching_sha2_password BY '***' REPLACE '***'"},
        {"identified by a bare word", "ALTER USER scott IDENTIFIED BY SQL8 ACCOUNT UNLOCK",
         "ALTER USER scott IDENTIFIED BY *** ACCOUNT UNLOCK"},
        {"identified by password hash", "GRANT ALL ON db.* TO u IDENTIFIED BY PASSWORD '*SQL9'",
         "GRANT ALL ON db.* TO u IDENTIFIED BY PASSWORD '***'"},
        {"comparison", "SELECT id FROM users WHERE name = 'bob' OR password = 'SQL10'",
         "SELECT id FROM users WHERE name = 'bob' OR password = '***'"},
        {"double-quoted, not equal", "SELECT 1 FROM t WHERE pwd <> \"SQL11\" AND a = \"b\"",
         "SELECT 1 FROM t WHERE pwd <> \"***\" AND a = \"b\""},
        {"qualified column, no blanks, escapes", "UPDATE users u SET u.user_pass='SQL\\'12''x' WHERE u.id=4",
         "UPDATE users u SET u.user_pass='***' WHERE u.id=4"},
        {"quoted columns, numbers and like", "SELECT * FROM t WHERE `api_key` = 1234 AND \"Token\" NOT LIKE 'SQL13%'",
         "SELECT * FROM t WHERE `api_key` = *** AND \"Token\" NOT LIKE '***'"},
        {"literal first", "SELECT * FROM t WHERE 'SQL14' = secret", "SELECT * FROM t WHERE '***' = secret"},
        {"prefixed literal", "SELECT * FROM t WHERE password = N'SQL15'", "SELECT * FROM t WHERE password = N'***'"},
        {"empty literal", "UPDATE t SET pwd = ''", "UPDATE t SET pwd = '***'"},
        {"cut inside the literal", "UPDATE t SET password = 'SQL1", "UPDATE t SET password = '***"},
        {"connection text inside a literal", "UPDATE log SET line = 'GET /a?user=u&pass=SQL16&x=1' WHERE id = 2",
         "UPDATE log SET line = 'GET /a?user=u&pass=***&x=1' WHERE id = 2"},
        {"placeholders stay", "UPDATE users SET password = ? WHERE id = :id AND token = $1",
         "UPDATE users SET password = ? WHERE id = :id AND token = $1"},
        {"plain columns stay", "SELECT author, passage FROM books WHERE author = 'ann' AND compass = 'n'",
         "SELECT author, passage FROM books WHERE author = 'ann' AND compass = 'n'"},
        {"password as a column name only", "SELECT password, 'x' FROM users -- password = 'c'",
         "SELECT password, 'x' FROM users -- password = 'c'"},
        {"insert list", "INSERT INTO users (name, `password`, age) VALUES ('bob', 'SQL17', 30), ('ann', \"SQL18\", 31)",
         "INSERT INTO users (name, `password`, age) VALUES ('***', '***', ***), ('***', \"***\", ***)"},
        {"insert list with expressions", "INSERT INTO t (pwd, b) VALUES (MD5('x'), 'SQL19')",
         "INSERT INTO t (pwd, b) VALUES (MD5('***'), '***')"},
        {"empty", "", ""},
    };
    for (const MaskCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskSqlSecrets(c.input).c_str()) << c.name;
        EXPECT_STREQ(c.expected, util::maskSqlSecrets(c.input, std::strlen(c.input)).c_str()) << c.name;
    }
    EXPECT_STREQ("", util::maskSqlSecrets(nullptr).c_str());
}

// The placeholders a statement binds in secret places, by position ("?" in order, "$n") or name.
TEST(SecretMaskingTest, PlaceholdersInSecretPlacesAreFound) {
    struct PlaceholderCase {
        const char* statement;
        std::vector<size_t> positions;
        std::vector<std::string> names;
    } cases[] = {
        {"UPDATE users SET password = ? WHERE id = ? AND token <> ?", {0, 2}, {}},
        {"SELECT 1 FROM t WHERE a = '?' AND pwd = $2 AND b = $1", {1}, {}},
        {"INSERT INTO users (name, user_pass, api_key) VALUES (?, ?, :key)", {0, 1}, {":key"}},
        {"ALTER USER u IDENTIFIED BY :new_secret", {}, {":new_secret"}},
        {"SELECT a::text FROM t WHERE author = ? AND x = :pw", {}, {}},
    };
    for (const PlaceholderCase& c : cases) {
        const util::SqlSecretPlaceholders found = util::findSqlSecretPlaceholders(c.statement, std::strlen(c.statement));
        EXPECT_EQ(c.positions, found.positions) << c.statement;
        EXPECT_EQ(c.names, found.names) << c.statement;
    }
}

// Names are judged as they read once decoded, without the blanks and control bytes at their
// ends, and by their last camelCase part.
TEST(SecretMaskingTest, NamesAreJudgedDecodedTrimmedAndByTheirCamelCaseParts) {
    const MaskCase cases[] = {
        {"escaped blank before the equals", "a=1&password%20=S1&b=2", "a=1&password%20=***&b=2"},
        {"escaped NUL before the equals", "a=1&pass%00=S2&b=2", "a=1&pass%00=***&b=2"},
        {"form blank before the equals", "a=1&pwd+=S3&b=2", "a=1&pwd+=***&b=2"},
        {"escaped tab and blank", "a=1&token%09%20=S4&b=2", "a=1&token%09%20=***&b=2"},
        {"plain blank before the equals", "host=h password =S5 dbname=d", "host=h password =*** dbname=d"},
        {"escaped blank before the name", "a=1&%20secret=S6&b=2", "a=1&%20secret=***&b=2"},
        {"blank inside a plain text stays", "hello world=1&a=b", "hello world=1&a=b"},
        {"camelCase last part", "userPass=S7&myOtp=S8&xAuth=S9&HTTPAuth=S10&a=1",
         "userPass=***&myOtp=***&xAuth=***&HTTPAuth=***&a=1"},
        {"path parameter", "/shop;jsessionid=S11;password=S12/cart?q=1&passphrase=S13",
         "/shop;jsessionid=***;password=***?q=1&passphrase=***"},
        {"signed url", "/obj?X-Amz-Credential=S14&X-Amz-Signature=S15&X-Amz-Date=20260101",
         "/obj?X-Amz-Credential=***&X-Amz-Signature=***&X-Amz-Date=20260101"},
        {"plain lookalikes", "authorName=a&OAuth=1&footprint=f&isPassage=p", "authorName=a&OAuth=1&footprint=f&isPassage=p"},
    };
    for (const MaskCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.input).c_str()) << c.name;
    }
    for (const char* name : {"userPass", "myOTP", "x_otp", "HTTPAuth", "password\t", " pass\x01", "pass%00"}) {
        EXPECT_TRUE(util::isSecretName(name)) << name;
    }
    for (const char* name : {"OAuth", "Author", "compassPoint", "hotplug", "footprint", "passage "}) {
        EXPECT_FALSE(util::isSecretName(name)) << name;
    }
}

// A captured Authorization header keeps its scheme; other credentials are masked whole.
TEST(SecretMaskingTest, CapturedAuthorizationKeepsItsScheme) {
    struct HeaderCase {
        const char* name;
        const char* value;
        const char* expected;
    } cases[] = {
        {"Authorization", "Bearer eyJhbGciOi.S1", "Bearer ***"},
        {"authorization", "Basic dXNlcjpTMg==", "Basic ***"},
        {"Proxy-Authorization", "Digest username=\"u\", response=\"S3\"", "Digest ***"},
        {"Authorization", "S4", "***"},
        {"Authorization", "  Negotiate S5", "Negotiate ***"},
        {"Authorization", "", "***"},
        {"X-Authorization-Id", "S6", "***"},
        {"X-Request-Id", "S7", "S7"},
    };
    for (const HeaderCase& c : cases) {
        EXPECT_STREQ(c.expected, util::maskQuerySecrets(c.name, c.value).c_str()) << c.name << ": " << c.value;
    }
    EXPECT_TRUE(util::isCredentialHeader("PROXY-AUTHORIZATION"));
    EXPECT_FALSE(util::isCredentialHeader("Authorization-Info"));
    EXPECT_FALSE(util::isCredentialHeader(nullptr));
}

// What users' statements look like, with a secret column "{c}" in each of its spellings: every
// literal of a clause that names it is masked, the rest of the statement stays as written.
struct SqlCase {
    const char* name;
    const char* statement;
    const char* expected;
};

const SqlCase kSqlForms[] = {
    {"equals", "SELECT id FROM users WHERE {c} = 'S1'", "SELECT id FROM users WHERE {c} = '***'"},
    {"not equal", "SELECT id FROM users WHERE {c} <> 'S1' AND {c} != 'S2'",
     "SELECT id FROM users WHERE {c} <> '***' AND {c} != '***'"},
    {"is", "SELECT id FROM users WHERE {c} IS 'S1'", "SELECT id FROM users WHERE {c} IS '***'"},
    {"is not", "SELECT id FROM users WHERE {c} IS NOT 'S1'", "SELECT id FROM users WHERE {c} IS NOT '***'"},
    {"like", "SELECT id FROM users WHERE {c} LIKE 'S1%'", "SELECT id FROM users WHERE {c} LIKE '***'"},
    {"glob", "SELECT id FROM users WHERE {c} GLOB 'S1*'", "SELECT id FROM users WHERE {c} GLOB '***'"},
    {"regexp", "SELECT id FROM users WHERE {c} REGEXP '^S1'", "SELECT id FROM users WHERE {c} REGEXP '***'"},
    {"in list", "SELECT id FROM users WHERE {c} IN ('a', 'S1')", "SELECT id FROM users WHERE {c} IN ('***', '***')"},
    {"not in list", "SELECT id FROM users WHERE {c} NOT IN ('a', 'S1')",
     "SELECT id FROM users WHERE {c} NOT IN ('***', '***')"},
    {"between", "SELECT id FROM users WHERE {c} BETWEEN 'a' AND 'S1' AND id = 7",
     "SELECT id FROM users WHERE {c} BETWEEN '***' AND '***' AND id = 7"},
    {"is distinct from", "SELECT id FROM users WHERE {c} IS NOT DISTINCT FROM 'S1'",
     "SELECT id FROM users WHERE {c} IS NOT DISTINCT FROM '***'"},
    {"parenthesized column", "SELECT id FROM users WHERE ({c}) = 'S1'", "SELECT id FROM users WHERE ({c}) = '***'"},
    {"function of the column", "SELECT id FROM users WHERE lower({c}) = 'S1'",
     "SELECT id FROM users WHERE lower({c}) = '***'"},
    {"concatenated literal", "SELECT id FROM users WHERE {c} = 'a' || 'S1'",
     "SELECT id FROM users WHERE {c} = '***' || '***'"},
    {"cast literal", "SELECT id FROM users WHERE {c} = CAST('S1' AS TEXT)",
     "SELECT id FROM users WHERE {c} = CAST('***' AS TEXT)"},
    {"sub-selected literal", "SELECT id FROM users WHERE {c} = (SELECT 'S1')",
     "SELECT id FROM users WHERE {c} = (SELECT '***')"},
    {"function of the literal", "UPDATE users SET {c} = upper('S1') WHERE id = 3",
     "UPDATE users SET {c} = upper('***') WHERE id = 3"},
    {"literal first", "SELECT id FROM users WHERE 'S1' = {c}", "SELECT id FROM users WHERE '***' = {c}"},
    {"number, hex and prefixed literals", "SELECT id FROM users WHERE {c} IN (12345, X'5331', N'S1')",
     "SELECT id FROM users WHERE {c} IN (***, X'***', N'***')"},
    {"other clauses stay", "SELECT id FROM users WHERE name = 'bob' AND {c} = 'S1' OR id > 4",
     "SELECT id FROM users WHERE name = 'bob' AND {c} = '***' OR id > 4"},
    {"join condition", "SELECT u.id FROM users u JOIN logins l ON l.{c} = 'S1' AND l.uid = 9",
     "SELECT u.id FROM users u JOIN logins l ON l.{c} = '***' AND l.uid = 9"},
    {"having", "SELECT name FROM users GROUP BY name HAVING max({c}) = 'S1'",
     "SELECT name FROM users GROUP BY name HAVING max({c}) = '***'"},
    {"case", "SELECT CASE WHEN {c} = 'S1' THEN 'yes' ELSE 'no' END FROM users",
     "SELECT CASE WHEN {c} = '***' THEN 'yes' ELSE 'no' END FROM users"},
    {"nested sub-select", "SELECT id FROM t WHERE uid IN (SELECT id FROM users WHERE {c} = 'S1') AND a = 'k'",
     "SELECT id FROM t WHERE uid IN (SELECT id FROM users WHERE {c} = '***') AND a = 'k'"},
    {"delete", "DELETE FROM users WHERE {c} = 'S1'", "DELETE FROM users WHERE {c} = '***'"},
    {"update set list", "UPDATE users SET name = 'n', {c} = 'S1' WHERE id = 5",
     "UPDATE users SET name = 'n', {c} = '***' WHERE id = 5"},
    {"row values in set", "UPDATE users SET (name, {c}) = ('n', 'S1')", "UPDATE users SET (name, {c}) = ('***', '***')"},
    {"insert values", "INSERT INTO users (name, {c}) VALUES ('a', 'S1')",
     "INSERT INTO users (name, {c}) VALUES ('***', '***')"},
    {"insert rows", "INSERT INTO users (name, {c}) VALUES ('a', 'S1'), ('b', 'S2')",
     "INSERT INTO users (name, {c}) VALUES ('***', '***'), ('***', '***')"},
    {"insert select", "INSERT INTO users (name, {c}) SELECT 'a', 'S1'",
     "INSERT INTO users (name, {c}) SELECT '***', '***'"},
    {"insert or replace", "INSERT OR REPLACE INTO users (name, {c}) VALUES ('a', 'S1')",
     "INSERT OR REPLACE INTO users (name, {c}) VALUES ('***', '***')"},
    {"replace", "REPLACE INTO users (id, name, {c}) VALUES (5, 'a', 'S1')",
     "REPLACE INTO users (id, name, {c}) VALUES (***, '***', '***')"},
    {"insert set", "INSERT INTO users SET name = 'a', {c} = 'S1'", "INSERT INTO users SET name = 'a', {c} = '***'"},
    {"upsert", "INSERT INTO users (id) VALUES (1) ON DUPLICATE KEY UPDATE {c} = 'S1'",
     "INSERT INTO users (id) VALUES (1) ON DUPLICATE KEY UPDATE {c} = '***'"},
    {"selected as the column", "WITH c AS (SELECT 'S1' AS {c}) SELECT * FROM c",
     "WITH c AS (SELECT '***' AS {c}) SELECT * FROM c"},
    {"comment after", "SELECT id FROM users WHERE {c} = 'S1' -- login", "SELECT id FROM users WHERE {c} = '***' -- login"},
    {"placeholders stay", "SELECT id FROM users WHERE {c} IN (?, $2, :p3, @p4)",
     "SELECT id FROM users WHERE {c} IN (?, $2, :p3, @p4)"},
    {"column alone", "SELECT {c}, 'x' FROM users", "SELECT {c}, 'x' FROM users"},
    {"null test", "SELECT id FROM users WHERE {c} IS NULL AND name = 'x'",
     "SELECT id FROM users WHERE {c} IS NULL AND name = 'x'"},
    // Without a column list every value of the row is masked.
    {"insert without column list", "INSERT INTO users VALUES (NULL, 'a', 'S1', 3)",
     "INSERT INTO users VALUES (NULL, '***', '***', ***)"},
    {"replace without column list", "REPLACE INTO users VALUES (5, 'a', 'S1')", "REPLACE INTO users VALUES (***, '***', '***')"},
    {"insert select without column list", "INSERT INTO users SELECT 'a', 'S1'", "INSERT INTO users SELECT '***', '***'"},
    // Nothing secret: as written.
    {"plain insert", "INSERT INTO books (title, author) VALUES ('t', 'ann')",
     "INSERT INTO books (title, author) VALUES ('t', 'ann')"},
    {"plain columns", "SELECT author, passage FROM books WHERE author = 'ann' AND compass = 'n'",
     "SELECT author, passage FROM books WHERE author = 'ann' AND compass = 'n'"},
    {"replace function", "SELECT REPLACE(name, 'a', 'b') FROM t WHERE kind = 'password'",
     "SELECT REPLACE(name, 'a', 'b') FROM t WHERE kind = 'password'"},
    {"secret word as a table", "SELECT id FROM tokens WHERE kind = 'k' AND n = 4",
     "SELECT id FROM tokens WHERE kind = 'k' AND n = 4"},
    {"secret-named placeholder only", "SELECT id FROM users WHERE name = :pw AND a = 'k'",
     "SELECT id FROM users WHERE name = :pw AND a = 'k'"},
};

// The column as SQLite, MySQL, PostgreSQL, SQL Server and Oracle users write it.
const char* const kColumnSpellings[] = {"password", "`password`", "\"password\"", "[password]", "PASSWORD",
                                        "u.password", "\"u\".\"Password\"", "user_pass", "apiKey", "access_token"};

std::string withColumn(std::string text, const std::string& column) {
    for (size_t at = text.find("{c}"); at != std::string::npos; at = text.find("{c}", at + column.size())) {
        text.replace(at, 3, column);
    }
    return text;
}

TEST(SecretMaskingTest, EverySqlFormMasksTheValuesOfItsSecretClauses) {
    for (const SqlCase& c : kSqlForms) {
        for (const char* column : kColumnSpellings) {
            const std::string statement = withColumn(c.statement, column);
            EXPECT_EQ(withColumn(c.expected, column), util::maskSqlSecrets(statement.c_str()).c_str())
                << c.name << " with " << column;
            if (std::strstr(c.statement, "{c}") == nullptr) break;
        }
    }
    // MySQL's double-quoted strings are values; PostgreSQL's quoted names are not.
    EXPECT_STREQ("SELECT id FROM \"users\" WHERE \"password\" IN (\"***\", \"***\") AND \"name\" = \"n\"",
                 util::maskSqlSecrets("SELECT id FROM \"users\" WHERE \"password\" IN (\"a\", \"S1\") AND \"name\" = \"n\"")
                     .c_str());
}

// The values bound to a statement are masked where its clauses would mask a literal: each row
// gives the places, in order, of the placeholders that must be found.
TEST(SecretMaskingTest, BoundValuesOfSecretClausesAreFoundInEveryPlaceholderSpelling) {
    struct BoundCase {
        const char* statement;  // "?" for each placeholder
        std::vector<size_t> secret;
    } cases[] = {
        {"SELECT id FROM users WHERE password = ? AND id = ?", {0}},
        {"SELECT id FROM users WHERE id = ? AND password IN (?, ?)", {1, 2}},
        {"SELECT id FROM users WHERE lower(password) = ? OR name = ?", {0}},
        {"SELECT id FROM users WHERE password BETWEEN ? AND ? AND id = ?", {0, 1}},
        {"SELECT id FROM users WHERE password = CAST(? AS TEXT)", {0}},
        {"SELECT id FROM users WHERE password = (SELECT ?)", {0}},
        {"SELECT id FROM users WHERE password = ? || ?", {0, 1}},
        {"UPDATE users SET name = ?, user_pass = ? WHERE id = ?", {1}},
        {"UPDATE users SET (name, apiKey) = (?, ?) WHERE id = ?", {0, 1}},
        {"INSERT INTO users (name, password) VALUES (?, ?), (?, ?)", {0, 1, 2, 3}},
        {"INSERT INTO users (name, password) SELECT ?, ?", {0, 1}},
        {"REPLACE INTO users (id, name, password) VALUES (?, ?, ?)", {0, 1, 2}},
        // Without a column list only literals are masked; bound values go by their names.
        {"INSERT INTO users VALUES (?, ?, ?)", {}},
        {"INSERT INTO books (title, author) VALUES (?, ?)", {}},
        {"SELECT id FROM users WHERE author = ? AND passage = ?", {}},
    };
    struct Spelling {
        const char* name;
        std::string (*placeholder)(size_t index);
        bool named;
    } spellings[] = {
        {"?", [](size_t) { return std::string("?"); }, false},
        {"$n", [](size_t i) { return "$" + std::to_string(i + 1); }, false},
        {":name", [](size_t i) { return ":p" + std::to_string(i + 1); }, true},
        {"@name", [](size_t i) { return "@p" + std::to_string(i + 1); }, true},
    };
    for (const BoundCase& c : cases) {
        for (const Spelling& spelling : spellings) {
            std::string statement;
            size_t count = 0;
            for (const char* p = c.statement; *p != '\0'; ++p) {
                statement += *p == '?' ? spelling.placeholder(count++) : std::string(1, *p);
            }
            std::vector<size_t> positions;
            std::vector<std::string> names;
            for (size_t i : c.secret) {
                if (spelling.named) {
                    names.push_back(spelling.placeholder(i));
                } else {
                    positions.push_back(i);
                }
            }
            util::SqlSecretPlaceholders found;
            const util::String masked = util::maskSqlSecrets(statement.c_str(), statement.size(), &found);
            EXPECT_EQ(positions, found.positions) << statement;
            EXPECT_EQ(names, found.names) << statement;
            EXPECT_EQ(statement, masked.c_str()) << "placeholders are kept: " << statement;
        }
    }
}

}  // namespace
