// ctest-labels: threads
#include "technology/webserver/CookieDomainResolver.h"

#include <gtest/gtest.h>

#include <apr_pools.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "technology/webserver/foundation/LayoutVersion.h"
#include "util/AprPool.h"

namespace {

using technology::ws::CookieDomainResolver;
using technology::ws::LayoutVersion;

// Gives each test its own resolver with its own memory pool.
class CookieDomainResolverTest : public ::testing::Test {
protected:
    // Must stay declared before resolver_. Members are built in this order and destroyed in
    // reverse, so the pool exists before the resolver that uses it and outlives it.
    util::AprPool memory_{static_cast<apr_pool_t*>(nullptr), "CookieDomainResolverTest"};
    CookieDomainResolver resolver_{memory_.getPool()};

    // Returns a std::string, so the text stays valid after the resolver's result is gone. An empty
    // text means that the host has no cookie domain.
    std::string domainOf(const char* host) { return resolver_.getCookieDomain(util::String(host)).c_str(); }
};

// Host names of every kind of rule; their registrable domains must be those of Debian's psl.
const char* const pslHosts[] = {
    "www.bbc.co.uk",
    "bbc.co.uk",
    "co.uk",
    "a.b.c.example.co.uk",
    "example.com",
    "www.example.com",
    "com",
    "foo.bar.kawasaki.jp",
    "bar.kawasaki.jp",
    "kawasaki.jp",
    "city.kawasaki.jp",
    "www.city.kawasaki.jp",
    "a.b.ck",
    "b.ck",
    "www.ck",
    "x.y.www.ck",
    "host.internal",
    "a.b.host.internal",
    "foo.github.io",
    "github.io",
    "a.b.foo.github.io",
    "a.xn--55qx5d.cn",
    "xn--55qx5d.cn",
    "deep.sub.example.org",
    "shop.example.com.au",
    "com.au",
    "a.b.c.d.e.s3.amazonaws.com",
};

// psl --print-reg-domain of host ("(null)" read as empty).
std::vector<std::string> pslDomains(const std::vector<std::string>& hosts) {
    // One process answers for all hosts, one line each and in the order given. With -b the line
    // holds only the domain, without the host in front, and the reader below takes the whole line
    // as the answer.
    std::string command = "psl --print-reg-domain -b";
    // The names go unquoted through a shell, so the list may hold only letters, digits, dots and
    // hyphens.
    for (const std::string& host : hosts) command += " " + host;
    std::vector<std::string> domains;
    FILE* pipe = popen(command.c_str(), "r");
    // If psl is not installed, popen can still succeed, because the shell itself starts; the
    // output then has no lines. Both cases end in a list of the wrong size, which the caller
    // checks.
    if (pipe == nullptr) return domains;
    char line[1024];
    while (std::fgets(line, sizeof(line), pipe) != nullptr) {
        // fgets keeps the line end, which has to go before the comparison with "(null)".
        std::string domain(line);
        while (!domain.empty() && (domain.back() == '\n' || domain.back() == '\r')) domain.pop_back();
        domains.push_back(domain == "(null)" ? std::string() : domain);
    }
    pclose(pipe);
    return domains;
}

TEST_F(CookieDomainResolverTest, AgreesWithDebiansPsl) {
    std::vector<std::string> hosts(std::begin(pslHosts), std::end(pslHosts));
    const std::vector<std::string> expected = pslDomains(hosts);
    // An assertion that ends the test, because the loop below reads expected by the index of
    // hosts.
    ASSERT_EQ(hosts.size(), expected.size()) << "psl (Debian package psl, see scripts/setup) gave no answer";
    for (size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_EQ(expected[i], domainOf(hosts[i].c_str())) << hosts[i];
        // psl takes lower case only; the resolver lower-cases itself.
        std::string upper = hosts[i];
        // The cast to unsigned char is needed because toupper is undefined for negative values
        // other than EOF, and char may be signed.
        for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        EXPECT_EQ(expected[i], domainOf(upper.c_str())) << upper;
    }
}

struct HostCase {
    // Becomes part of the test's name, so it must be unique and consist of letters, digits and
    // underscores.
    const char* name;
    const char* host;
    const char* domain;
};

// The registrable domain is the public suffix plus one label. The wildcard *.kawasaki.jp makes
// bar.kawasaki.jp a suffix, so foo.bar.kawasaki.jp is the shortest domain below it. The exception
// for city.kawasaki.jp makes that name a domain itself. A top level without a rule counts as a
// suffix, hence corp.intranet. Addresses, and hosts with a port, an empty label or a character not
// allowed in a name, give an empty result rather than a repaired one.
const HostCase hostCases[] = {
    {"NormalRuleUnderThreeLabels", "www.bbc.co.uk", "bbc.co.uk"},
    {"HostIsAPublicSuffix", "co.uk", ""},
    {"WildcardWithOneLabelInFront", "bar.kawasaki.jp", ""},
    {"WildcardWithTwoLabelsInFront", "foo.bar.kawasaki.jp", "foo.bar.kawasaki.jp"},
    {"WildcardWithThreeLabelsInFront", "a.foo.bar.kawasaki.jp", "foo.bar.kawasaki.jp"},
    {"ExceptionItself", "city.kawasaki.jp", "city.kawasaki.jp"},
    {"UnderAnException", "a.b.city.kawasaki.jp", "city.kawasaki.jp"},
    {"UnknownTopLevelDomain", "a.b.corp.intranet", "corp.intranet"},
    {"SingleLabel", "intranet", ""},
    {"UpperCase", "WWW.BBC.CO.UK", "bbc.co.uk"},
    {"Localhost", "localhost", ""},
    {"LocalhostUpperCase", "LocalHost", ""},
    {"Ipv4", "192.168.1.20", ""},
    {"BracketedIpv6", "[::1]", ""},
    {"PlainIpv6", "fe80::1", ""},
    {"Empty", "", ""},
    {"VerticalBar", "www.bbc|co.uk", ""},
    {"Apostrophe", "www.bbc'.co.uk", ""},
    {"Semicolon", "evil.com;domain=bbc.co.uk", ""},
    {"AngleBracket", "a<b>.example.com", ""},
    {"Quote", "a\".example.com", ""},
    {"Blank", "www.bbc.co.uk ", ""},
    {"Port", "www.bbc.co.uk:8080", ""},
    {"NonAscii", "www.b\xc3\xa4r.example.com", ""},
    {"LeadingDot", ".com", ""},
    {"EmptyLabel", "a..com", ""},
    {"EmptyLabelUnderASuffix", "www..bbc.co.uk", ""},
};

// Adds a parameter to the fixture, so the table test can use domainOf while the tests of the base
// class run only once.
class CookieDomainOfHost : public CookieDomainResolverTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(CookieDomainOfHost, Resolves) {
    EXPECT_EQ(std::string(GetParam().domain), domainOf(GetParam().host)) << GetParam().host;
}

INSTANTIATE_TEST_SUITE_P(Hosts, CookieDomainOfHost, ::testing::ValuesIn(hostCases),
                         [](const ::testing::TestParamInfo<HostCase>& info) { return info.param.name; });

TEST_F(CookieDomainResolverTest, SplitsIntoLowerCaseSuffixesLongestFirst) {
    util::ArrayList<util::String> suffixes;
    // An entry from before the call: the size of 3 checked below proves that splitSuffixes empties
    // the list first.
    suffixes.add(util::String("left over"));
    CookieDomainResolver::splitSuffixes(util::String("A.b.C"), suffixes);
    ASSERT_EQ(3u, suffixes.size());
    EXPECT_STREQ("a.b.c", suffixes.get(0).c_str());
    EXPECT_STREQ("b.c", suffixes.get(1).c_str());
    EXPECT_STREQ("c", suffixes.get(2).c_str());
}

TEST_F(CookieDomainResolverTest, AddressLiterals) {
    const struct {
        const char* text;
        bool address;
    } cases[] = {{"10.0.0.1", true},    {"[::1]", true},    {"::1", true},          {"[::1", false},
                 {"10.0.0.0/8", false}, {".10.0.0", false}, {"example.com", false}, {"1.2.3", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(c.address, CookieDomainResolver::isIpAddress(util::String(c.text))) << c.text;
    }
}

// Eight threads share one resolver without a lock of their own, so getCookieDomain has to allow
// concurrent calls.
TEST_F(CookieDomainResolverTest, RequestThreadsResolveAtOnce) {
    std::vector<std::thread> threads;
    // One counter per thread: each thread writes only its own element, and the counts are read
    // after all threads have been joined, so no lock is needed. The size must match the number of
    // threads.
    std::vector<int> wrong(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([this, t, &wrong] {
            for (int i = 0; i < 2000; ++i) {
                if (resolver_.getCookieDomain(util::String("www.bbc.co.uk")) != "bbc.co.uk") ++wrong[t];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int count : wrong) EXPECT_EQ(0, count);
}

TEST(LayoutVersionTest, IsSevenZeroZeroThreeSixtyEight) {
    const LayoutVersion version;
    EXPECT_TRUE(version.equals(LayoutVersion()));
    EXPECT_STREQ("7.0.0.368", version.toString().c_str());
    LayoutVersion next;
    // Only the build number differs, which shows that equals and toString both take it into
    // account.
    next.build = 369;
    EXPECT_FALSE(version.equals(next));
    EXPECT_STREQ("7.0.0.369", next.toString().c_str());
}

}  // namespace
