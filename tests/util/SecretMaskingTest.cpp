#include "util/SecretMasking.h"

#include <gtest/gtest.h>

#include <string>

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
    {"option list", "-agentpath:/lib.so=name=x,password=y,server=z", "-agentpath:/lib.so=name=x,password=***"},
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

}  // namespace
