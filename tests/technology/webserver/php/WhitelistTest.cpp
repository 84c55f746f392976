// The Whitelist: which entry a (file, class, function) triple finds at each of the three levels
// (exact, starts-with in byte order, ends-with from the back, catch-all), how the levels fall
// through, and how entries for the same name merge and clear.
#include "technology/webserver/php/Whitelist.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using technology::php::EnterFunctor;
using technology::php::FunctionSignature;
using technology::php::MATCH_ANY;
using technology::php::MATCH_ENDS_WITH;
using technology::php::MATCH_EXACT;
using technology::php::MATCH_STARTS_WITH;
using technology::php::Sensor;
using technology::php::SensorBinding;
using technology::php::Whitelist;

// Distinct addresses standing for functors and sensors; never dereferenced.
alignas(16) char marks[32][16];
// Functors use marks 0 to 15 and sensors 16 to 31, so the two kinds cannot share an address. Both
// helpers take numbers from 0 to 15.
EnterFunctor* enter(int n) { return reinterpret_cast<EnterFunctor*>(marks[n]); }
Sensor* sensor(int n) { return reinterpret_cast<Sensor*>(marks[16 + n]); }

FunctionSignature function(const std::string& name, uint32_t kind = MATCH_EXACT) {
    FunctionSignature signature(name);
    signature.functionMatch = kind;
    return signature;
}
FunctionSignature method(const std::string& className, uint32_t classKind, const std::string& name,
                         uint32_t kind = MATCH_EXACT) {
    // The constructor takes the function name first and the class second, the reverse of this
    // helper's order.
    FunctionSignature signature(name, className);
    signature.classMatch = classKind;
    signature.functionMatch = kind;
    return signature;
}
FunctionSignature userCode(const std::string& file, uint32_t fileKind, const std::string& className, uint32_t classKind,
                           const std::string& name) {
    return FunctionSignature(name, className, classKind, file, fileKind);
}

// The enter functor (by mark) of the binding found, -1 for none.
int markOf(const SensorBinding* binding) {
    // -1 means that nothing was found. -2 means a binding whose functor is none of the marks; no
    // case expects it, so it fails the comparison.
    if (binding == nullptr) return -1;
    EXPECT_EQ(binding->enterFunctors.size(), 1u);
    for (int n = 0; n < 16; ++n) {
        if (binding->enterFunctors.back() == enter(n)) return n;
    }
    return -2;
}

TEST(WhitelistTest, LookupsAtEveryLevel) {
    Whitelist whitelist;
    // Each entry has its own mark, so a lookup shows which entry answered and not only that one
    // did. Some overlap on purpose: "mysqli_stmt_" lies within "mysqli_", and "_close" ends in
    // "close". The non-ASCII prefix has bytes above 0x7f, which are negative where char is signed
    // and would upset an order by plain char.
    const std::vector<std::pair<FunctionSignature, int>> entries = {
        {function("curl_exec"), 1},
        {function("mysqli_", MATCH_STARTS_WITH), 2},
        {function("mysqli_stmt_", MATCH_STARTS_WITH), 3},
        {function("mysqli_connect"), 4},
        {function("close", MATCH_ENDS_WITH), 5},
        {function("_close", MATCH_ENDS_WITH), 6},
        {function("\xc3\xa9t\xc3\xa9", MATCH_STARTS_WITH), 7},
        {function("", MATCH_EXACT), 15},  // no function: ignored
        {method("PDO", MATCH_EXACT, "query"), 8},
        {method("PD", MATCH_STARTS_WITH, "exec"), 9},
        {method("Logger", MATCH_ENDS_WITH, "log"), 10},
        {method("", MATCH_ANY, "info"), 11},
        {userCode("/lib.php", MATCH_ENDS_WITH, "", MATCH_EXACT, "helper"), 12},
        {userCode("/srv/", MATCH_STARTS_WITH, "Zend_Log", MATCH_EXACT, "log"), 13},
        {userCode("", MATCH_ANY, "", MATCH_ANY, "runTest"), 14},
    };
    for (const auto& entry : entries)
        whitelist.add(entry.first, sensor(0), enter(entry.second), nullptr, nullptr, "", 0);

    struct Case {
        std::vector<std::string> names;  // function; class, function; file, "", function; file, class, function
        int mark;
    };
    // An exact name goes before a prefix: mysqli_connect gives 4, mysqli_connect_errno falls back
    // to 2. Among prefixes or endings the longer one wins: mysqli_stmt_execute gives 3, pg_close
    // gives 6 and fclose 5. The file /srv/app/lib.php also starts with /srv/, but that entry has
    // no function helper, so the search goes on to the ending /lib.php and finds 12.
    const std::vector<Case> cases = {
        {{"curl_exec"}, 1},
        {{"curl_exec2"}, -1},
        {{"curl_exe"}, -1},
        {{"mysqli_query"}, 2},
        {{"mysqli_stmt_execute"}, 3},
        {{"mysqli_connect"}, 4},
        {{"mysqli_connect_errno"}, 2},
        {{"mysql"}, -1},
        {{"pg_close"}, 6},
        {{"fclose"}, 5},
        {{"closed"}, -1},
        {{"\xc3\xa9t\xc3\xa9_ok"}, 7},
        {{"\xc3\xa9"}, -1},
        {{""}, -1},
        {{"PDO", "query"}, 8},
        {{"PDO", "exec"}, 9},  // the exact class has no exec: the starts-with class gives it
        {{"PDOStatement", "exec"}, 9},
        {{"Zend_Logger", "log"}, 10},
        {{"Zend_Logger", "info"}, -1},  // the ends-with class decides, the catch-all is not asked
        {{"Anything", "info"}, 11},
        {{"PDO", "info"}, 11},
        {{"curl_exec", "query"}, -1},
        {{"/srv/app/lib.php", "", "helper"}, 12},
        {{"/srv/app/lib.php", "", "helper2"}, -1},
        {{"/srv/app/Log.php", "Zend_Log", "log"}, 13},
        {{"/opt/Log.php", "Zend_Log", "log"}, -1},
        {{"/tests/ATest.php", "ATest", "runTest"}, 14},
        {{"/tests/ATest.php", "ATest", "run"}, -1},
    };
    for (const Case& c : cases) {
        const SensorBinding* binding = nullptr;
        const std::vector<std::string>& n = c.names;
        // The number of names selects the lookup: one for a function, two for a method, three for
        // user code. With three, an empty class in the middle means a function outside any class.
        if (n.size() == 1) binding = whitelist.findFunction(n[0]);
        if (n.size() == 2) binding = whitelist.findMethod(n[0], n[1]);
        if (n.size() == 3 && n[1].empty()) binding = whitelist.findUserFunction(n[0], n[2]);
        if (n.size() == 3 && !n[1].empty()) binding = whitelist.findUserMethod(n[0], n[1], n[2]);
        EXPECT_EQ(markOf(binding), c.mark) << n.front() << " " << n.back();
    }
    EXPECT_EQ(whitelist.findMethod("", "curl_exec"), nullptr) << "functions are not methods";
    EXPECT_EQ(whitelist.findUserFunction("/srv/x.php", "curl_exec"), nullptr);
}

TEST(WhitelistTest, CatchAllIsReplacedAndTablesMerge) {
    Whitelist whitelist;
    whitelist.add(function("", MATCH_ANY), sensor(0), enter(1), nullptr, nullptr, "", 0);
    // Kind 99 is expected to act as a catch-all as well: its name "get" plays no part, as the
    // lookup of "whatever" shows. The new entry takes the place of the first one and does not
    // merge with it.
    whitelist.add(function("get", 99), sensor(1), enter(2), nullptr, nullptr, "", 0);
    const SensorBinding* any = whitelist.findFunction("whatever");
    ASSERT_NE(any, nullptr);
    EXPECT_EQ(any->enterFunctors, std::vector<EnterFunctor*>{enter(2)}) << "only the later catch-all remains";
    EXPECT_EQ(any->sensors, std::vector<Sensor*>{sensor(1)});

    FunctionSignature fromSensor("curl_exec");
    fromSensor.argumentIndices = {0};
    FunctionSignature fromConfiguration("curl_exec");
    fromConfiguration.captureReturnValue = true;
    fromConfiguration.maskedArgument = 2;
    fromConfiguration.createsCallNode = false;
    whitelist.add(fromSensor, sensor(2), enter(3), nullptr, nullptr, "", 0);
    // The same name again, now without functors. The null functor is not added, but the null
    // sensor is, which gives the list {sensor(2), nullptr}. The settings are replaced as a whole,
    // so the argument index 0 of the first entry is gone.
    whitelist.add(fromConfiguration, nullptr, nullptr, nullptr, nullptr, "curl api", 7);
    // Passes 9 as the entry value of a method, which the check below expects to read back as 0.
    whitelist.add(method("Soap", MATCH_EXACT, "__call"), nullptr, nullptr, nullptr, nullptr, "soap", 9);
    const SensorBinding* curl = whitelist.findFunction("curl_exec");
    ASSERT_NE(curl, nullptr);
    EXPECT_EQ(curl->enterFunctors, std::vector<EnterFunctor*>{enter(3)}) << "the sensor's functors stay";
    EXPECT_EQ(curl->sensors, (std::vector<Sensor*>{sensor(2), nullptr}));
    EXPECT_TRUE(curl->captureReturnValue);
    EXPECT_TRUE(curl->argumentIndices.empty()) << "the settings are the last entry's";
    EXPECT_EQ(curl->maskedArgument, 2);
    EXPECT_FALSE(curl->createsCallNode);
    EXPECT_STREQ(curl->apiText, "curl api");
    EXPECT_EQ(curl->entryValue, 7u);
    EXPECT_EQ(whitelist.findMethod("Soap", "__call")->entryValue, 0u) << "entry values are kept for functions only";

    // Two rounds stand for configuring twice. Were clear() to leave the functors behind, the
    // second add would merge with the first, and the count after the loop would show it.
    for (int round = 0; round < 2; ++round) {
        whitelist.clear();
        EXPECT_EQ(whitelist.findFunction("curl_exec"), nullptr);
        whitelist.add(fromSensor, sensor(2), enter(3), nullptr, nullptr, "", 0);
    }
    EXPECT_EQ(whitelist.findFunction("curl_exec")->enterFunctors.size(), 1u) << "configured twice, one functor";
    // The catch-all from the start of the test would have answered for this name, so a null result
    // shows that clear() removed it too.
    EXPECT_EQ(whitelist.findFunction("other"), nullptr);
}

}  // namespace
