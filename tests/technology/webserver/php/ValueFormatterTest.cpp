// The captured forms and texts of engine values: the golden table of every type with the length
// limit, recursion and depth; object properties by visibility in both key layouts; the handling
// of the engine's temporary tables and class-name copies; cutText, errorTypeName and
// executedUnitName.
#include "technology/webserver/php/ValueFormatter.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "support/ZendDriver/EngineTables.h"

namespace {

namespace zend = platform::host::zend;
using technology::php::ValueFormat;

// The object and exception tests run over both layouts. Table::insert reads bucketKeyInline from
// the layout to decide how a bucket holds its key.
const zend::EngineLayout& LAYOUT_53 = zend::engineLayout(zend::EngineVersion::PHP53);
const zend::EngineLayout& LAYOUT_56 = zend::engineLayout(zend::EngineVersion::PHP56);

// Starts from a zeroed value and stores the number in lval, which also serves booleans and
// resource ids. Types without a value keep 0.
zend::zval typed(unsigned char type, long number = 0) {
    zend::zval value{};
    value.type = type;
    value.value.lval = number;
    return value;
}
zend::zval doubleValue(double number) {
    zend::zval value = typed(zend::IS_DOUBLE);
    value.value.dval = number;
    return value;
}
// text must outlive the value.
zend::zval stringValue(const std::string& text) {
    zend::zval value = typed(zend::IS_STRING);
    value.value.str.val = const_cast<char*>(text.data());
    // The length comes from size(), so bytes after an embedded zero are counted: "abc\0def" is
    // passed with length 7, and cutting it at the zero is left to the formatter.
    value.value.str.len = static_cast<int>(text.size());
    return value;
}

// A hash table laid out as the engine lays it, elements in insertion order.
class Table {
public:
    explicit Table(const zend::EngineLayout& layout = LAYOUT_56) : layout_(layout) {}
    // Only this form advances next_. Adding a value, then one under "a", gives the keys 0 and "a";
    // an explicit integer key does not move the counter either.
    Table& add(const zend::zval& value) { return add(next_++, value); }
    Table& add(long key, const zend::zval& value) { return insert(static_cast<unsigned long>(key), nullptr, value); }
    Table& add(const std::string& key, const zend::zval& value) {
        // The table keeps its own copy of the key, because in the pointer layout the bucket stores
        // the key's address. The deque keeps that address valid while more keys are added.
        keys_.push_back(key);
        return insert(0, &keys_.back(), value);
    }
    // The value points at the live table and is no copy, so a table can be added to itself and
    // elements added later show up too. The Table must outlive the value and stay where it is.
    zend::zval array() {
        zend::zval value = typed(zend::IS_ARRAY);
        value.value.ht = &table_;
        return value;
    }
    zend::HashTable table_{};

private:
    Table& insert(unsigned long h, const std::string* key, const zend::zval& value) {
        // The element is copied into a deque first, as the bucket keeps its address and later
        // additions must not move it.
        values_.push_back(value);
        // Room for the bucket, the key with its zero, and a pointer, which is enough for either
        // key layout. The trailing () zeroes the block, so an integer key is left with key length
        // 0 and the newest bucket with a null listNext.
        storage_.emplace_back(
            new char[sizeof(zend::Bucket) + (key == nullptr ? 0 : key->size() + 1) + sizeof(void*)]());
        auto* bucket = reinterpret_cast<zend::Bucket*>(storage_.back().get());
        bucket->h = h;
        // Two steps lead to the value: data points at the bucket's own dataPointer, and that holds
        // the address of the element.
        bucket->dataPointer = &values_.back();
        bucket->data = &bucket->dataPointer;
        if (key != nullptr) {
            // The length counts the terminating zero, as the engine does: "a" has 2. That keeps an
            // empty string key, with 1, apart from an integer key, with 0.
            bucket->keyLength = static_cast<unsigned int>(key->size() + 1);
            char* at = storage_.back().get() + zend::BUCKET_KEY_OFFSET;
            if (layout_.bucketKeyInline) {
                std::memcpy(at, key->c_str(), key->size() + 1);
            } else {
                const char* pointer = key->c_str();
                // Writes the pointer itself, not the characters, at the place where the inline
                // layout has the key's first byte.
                std::memcpy(at, &pointer, sizeof pointer);
            }
        }
        // Appends at the tail, so walking from listHead gives insertion order. The first bucket
        // becomes the head, and its listLast is null because the tail is still null then.
        if (table_.listTail != nullptr) {
            table_.listTail->listNext = bucket;
        } else {
            table_.listHead = bucket;
        }
        bucket->listLast = table_.listTail;
        table_.listTail = bucket;
        ++table_.elementCount;
        return *this;
    }

    const zend::EngineLayout& layout_;
    long next_ = 0;
    std::deque<zend::zval> values_;
    std::deque<std::string> keys_;
    // Owns the buckets, which are linked by raw pointers; they live exactly as long as the Table.
    std::vector<std::unique_ptr<char[]>> storage_;
};

// Objects by handle: class name (empty: no class-name handler) and property table.
struct TestObject {
    std::string className;
    // Borrowed: the Table must live as long as the object is formatted. It stays null only for an
    // object whose handlers do not ask for properties.
    Table* properties = nullptr;
    bool debugInfo = false;  // hands out a temporary copy through the debug-info handler
};
// The engine's handlers receive just the object value, so its handle is the key to everything the
// test knows about it. Entries outlive a test until objectValue registers the same handle again.
std::map<unsigned int, TestObject>& objects() {
    static std::map<unsigned int, TestObject> registry;
    return registry;
}
// Both counters run on across tests, so a test that checks them sets them to zero first.
int classNamesFreed = 0;
int tablesDestroyed = 0;
std::vector<std::unique_ptr<zend::HashTable>> temporaries;

int className(const zend::zval* object, const char** name, unsigned int* length, int) {
    const std::string& text = objects()[object->value.obj.handle].className;
    char* copy = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(copy, text.c_str(), text.size() + 1);
    *name = copy;
    *length = static_cast<unsigned int>(text.size());
    return zend::SUCCESS;
}
// Hands out the live table, so a recursion counter raised during formatting is the one the tests
// look at afterwards.
zend::HashTable* properties(zend::zval* object) { return &objects()[object->value.obj.handle].properties->table_; }
// Copies only the table's header; the buckets stay shared with the test's Table. Setting the flag
// to 1 tells the caller that it has to dispose of the table.
zend::HashTable* debugInfo(zend::zval* object, int* temporary) {
    temporaries.push_back(std::make_unique<zend::HashTable>(objects()[object->value.obj.handle].properties->table_));
    *temporary = 1;
    return temporaries.back().get();
}
// Counts and destroys nothing, because the buckets behind a temporary header still belong to a
// Table.
void destroyTable(zend::HashTable*) { ++tablesDestroyed; }
// Gets class-name copies and temporary table headers alike. The headers are recognised by address
// and left to their unique_ptr, as freeing them here would free them twice; only the names are
// counted.
void engineFree(void* memory) {
    for (const auto& table : temporaries) {
        if (table.get() == memory) return;  // kept by the test
    }
    ++classNamesFreed;
    std::free(memory);
}
// Only resource 5 has a type. The null for others leads to "Unknown" in the expected texts.
const char* resourceType(int resource) { return resource == 5 ? "stream" : nullptr; }

zend::zend_object_handlers withProperties() {
    zend::zend_object_handlers handlers{};
    handlers.getClassName = className;
    handlers.getProperties = properties;
    return handlers;
}
const zend::zend_object_handlers STANDARD = withProperties();
const zend::zend_object_handlers DEBUG_INFO = [] {
    zend::zend_object_handlers handlers = withProperties();
    handlers.getDebugInfo = debugInfo;
    return handlers;
}();
// All handlers are null, which is the case of an object that can give neither a class name nor
// properties.
const zend::zend_object_handlers NAMELESS{};

// Registers the object under its handle as well as building the value, so a second call with the
// same handle replaces the first. The layout loops depend on this to swap in the tables of the
// current pass.
zend::zval objectValue(unsigned int handle, TestObject object, const zend::zend_object_handlers* handlers = &STANDARD) {
    zend::zval value = typed(zend::IS_OBJECT);
    value.value.obj.handle = handle;
    value.value.obj.handlers = handlers;
    objects()[handle] = std::move(object);
    return value;
}

// Sets the layout and the engine callbacks and leaves the limits at their defaults; the expected
// texts below rest on a maximum length of 250. Only the layout's address is kept, so it must
// outlive the result.
ValueFormat format(const zend::EngineLayout& layout = LAYOUT_56) {
    ValueFormat result;
    result.layout = &layout;
    result.resourceTypeName = resourceType;
    result.hashDestroy = destroyTable;
    result.engineFree = engineFree;
    return result;
}

// The argument carries the text's address in an integer field, so the string behind it must still
// be alive here. Copying by length and not up to a zero keeps zero bytes inside property names.
std::string textOf(const agent::CapturedArgument& argument) {
    EXPECT_EQ(argument.type, agent::CapturedArgument::TYPE_TEXT);
    EXPECT_EQ(argument.tag, 1209);
    return std::string(reinterpret_cast<const char*>(static_cast<intptr_t>(argument.value)),
                       static_cast<size_t>(argument.length));
}

// The upper bound is excluded: listText(0, 3) gives "[0, 1, 2]".
std::string listText(int from, int to) {
    std::string text = "[";
    for (int i = from; i < to; ++i) text += std::to_string(i) + (i + 1 < to ? ", " : "");
    return text + "]";
}

TEST(ValueFormatterTest, GoldenTexts) {
    const std::string x300(300, 'x');
    // The explicit length keeps the zero byte and what follows it; without it the string would end
    // at "abc".
    const std::string withZero("abc\0def", 7);
    std::string s121(121, 's');
    // The full text is 190 digits, 99 separators of two bytes and two brackets, 390 bytes. It is
    // expected as its first 246 bytes and "...]", 250 together.
    Table hundred;
    for (int i = 0; i < 100; ++i) hundred.add(typed(zend::IS_LONG, i));
    // Two strings of 121 bytes: "[" + 121 + ", " + 121 + "]" is 246 bytes; of 122: 248.
    std::string s122(122, 's');
    // The pair lies on both sides of the cut. The text of 248 bytes would fit in 250 and is cut
    // all the same, because four bytes are held back for "...]".
    Table fits, over;
    fits.add(stringValue(s121)).add(stringValue(s121));
    over.add(stringValue(s122)).add(stringValue(s122));
    Table self;
    self.add(typed(zend::IS_LONG, 1));
    // The element refers to the table that holds it, so formatting meets the same table again and
    // must write the marker instead of going round for ever.
    self.add(self.array());
    Table inner, outer;
    inner.add(typed(zend::IS_LONG, 1)).add(typed(zend::IS_LONG, 2));
    // A nested array is written as "[...]" whatever its size: the two elements of inner do not
    // appear.
    outer.add(inner.array()).add(typed(zend::IS_LONG, 3));
    Table keyed, mixed;
    keyed.add(typed(zend::IS_LONG, 1)).add("a", typed(zend::IS_LONG, 2));
    zend::zval reference = typed(zend::IS_RESOURCE, 5);
    // Set before the value is added, because add() copies it. The flag is what puts the "&" in
    // front of the resource.
    reference.isRef = 1;
    mixed.add(doubleValue(0.1)).add(doubleValue(1e20)).add(typed(zend::IS_BOOL, 1)).add(typed(zend::IS_BOOL, 0));
    mixed.add(typed(zend::IS_NULL)).add(stringValue(withZero)).add(reference).add(typed(zend::IS_RESOURCE, 6));
    mixed.add(typed(zend::IS_CONSTANT)).add(typed(zend::IS_CONSTANT_ARRAY)).add(typed(12));

    struct Case {
        const char* what;
        zend::zval value;
        std::string text;
    };
    const std::string hundredText = listText(0, 100);
    // Integers, booleans and doubles appear here only inside an array, since on their own they are
    // not captured as text; ScalarsCaptureAsTheirTypes covers them.
    const std::vector<Case> cases = {
        {"null", typed(zend::IS_NULL), "NULL"},
        {"string cut to the limit, no marker", stringValue(x300), x300.substr(0, 250)},
        {"string up to its zero byte", stringValue(withZero), "abc"},
        {"100 integers", hundred.array(), hundredText.substr(0, 246) + "...]"},
        {"246 bytes stay whole", fits.array(), "[" + s121 + ", " + s121 + "]"},
        {"248 bytes are cut", over.array(), ("[" + s122 + ", " + s122).substr(0, 246) + "...]"},
        {"recursion", self.array(), "[1, *RECURSION*]"},
        {"depth", outer.array(), "[[...], 3]"},
        {"keys are not written", keyed.array(), "[1, 2]"},
        {"nested scalars", mixed.array(),
         "[0.1, 1e+20, true, false, NULL, abc, &resource(5) of type (stream), resource(6) of type (Unknown), "
         "<CONSTANT>, <CONSTANT_ARRAY>, <UNRECOGNIZED>]"},
        {"resource", typed(zend::IS_RESOURCE, 5), "resource(5) of type (stream)"},
        {"constant", typed(zend::IS_CONSTANT), "<CONSTANT>"},
        {"constant array", typed(zend::IS_CONSTANT_ARRAY), "<CONSTANT_ARRAY>"},
        {"unknown type", typed(10), "<UNRECOGNIZED>"},
    };
    for (const Case& c : cases) {
        // Holds the texts built for the case. The argument points into it, so it must live until
        // textOf has made its copy.
        std::deque<std::string> texts;
        const agent::CapturedArgument argument = technology::php::formatCapturedValue(c.value, format(), texts);
        EXPECT_EQ(textOf(argument), c.text) << c.what;
    }
    // A counter left raised would make the next formatting of the same table look like a
    // recursion. The list includes the table that holds itself and those whose text was cut.
    for (Table* table : {&hundred, &fits, &over, &self, &inner, &outer, &mixed}) {
        EXPECT_EQ(table->table_.applyCount, 0) << "every recursion counter is lowered again";
    }
}

TEST(ValueFormatterTest, ScalarsCaptureAsTheirTypes) {
    std::deque<std::string> texts;
    const ValueFormat f = format();
    const agent::CapturedArgument integer = technology::php::formatCapturedValue(typed(zend::IS_LONG, -7), f, texts);
    EXPECT_EQ(integer.type, agent::CapturedArgument::TYPE_INT64);
    EXPECT_EQ(integer.value, -7);
    // A boolean stored as 2 comes out as 1, so true has one form.
    const agent::CapturedArgument boolean = technology::php::formatCapturedValue(typed(zend::IS_BOOL, 2), f, texts);
    EXPECT_EQ(boolean.type, agent::CapturedArgument::TYPE_BOOLEAN);
    EXPECT_EQ(boolean.value, 1);
    const agent::CapturedArgument number = technology::php::formatCapturedValue(doubleValue(0.1), f, texts);
    EXPECT_EQ(number.type, agent::CapturedArgument::TYPE_DOUBLE);
    // The field is an integer that carries the double's bits, so they are copied back and not
    // converted. That is why an exact comparison with 0.1 holds.
    double back = 0;
    std::memcpy(&back, &number.value, sizeof back);
    EXPECT_EQ(back, 0.1);
    const std::string text = "abc";
    const agent::CapturedArgument string = technology::php::formatCapturedValue(stringValue(text), f, texts);
    EXPECT_EQ(reinterpret_cast<const char*>(static_cast<intptr_t>(string.value)), text.data())
        << "the value's own bytes";
    // None of the four values needed a built text: numbers travel in the argument itself, and the
    // short string is pointed to where it lies.
    EXPECT_TRUE(texts.empty());
}

TEST(ValueFormatterTest, ObjectsWithTheirProperties) {
    const std::string x = "x";
    for (const zend::EngineLayout* layout : {&LAYOUT_53, &LAYOUT_56}) {
        Table foo(*layout), c(*layout), visibility(*layout), nested(*layout), inArray(*layout), selfProps(*layout);
        foo.add("a", typed(zend::IS_LONG, 1)).add("b", stringValue(x));
        // The engine marks visibility in the key: a zero, "*" or the class name, another zero,
        // then the property name. The explicit lengths are needed to keep those zeros; here they
        // make 4 bytes.
        c.add(std::string("\0*\0p", 4), typed(zend::IS_LONG, 5));
        // Three kinds of key: 12 bytes for a private property of Base, an integer, and one that
        // starts with a zero but has no second one. The last cannot be split, so it is expected in
        // the text unchanged, with its zero byte.
        visibility.add(std::string("\0Base\0secret", 12), typed(zend::IS_BOOL, 1))
            .add(7, typed(zend::IS_NULL))
            .add(std::string("\0broken", 7), typed(zend::IS_LONG, 2));
        const zend::zval fooObject = objectValue(3, {"Foo", &foo});
        inArray.add(fooObject);
        nested.add("inner", fooObject);
        // Registered while its table is still empty. The registry keeps the table's address, so
        // the property added next, the object itself, is seen when it is formatted.
        const zend::zval selfObject = objectValue(9, {"Loop", &selfProps});
        selfProps.add("me", selfObject);
        zend::zval referenced = objectValue(4, {"C", &c});
        referenced.isRef = 1;
        struct Case {
            const char* what;
            zend::zval value;
            std::string text;
        };
        // The number in parentheses is the property count, and it is also written where the
        // properties are left out. The length 16 in the third text keeps the zero byte of the
        // broken key in the expected string.
        const std::vector<Case> cases = {
            {"public", fooObject, "object(Foo)#3 (2) {[\"a\"]=>1 [\"b\"]=>x }"},
            {"protected", objectValue(1, {"C", &c}), "object(C)#1 (1) {[\"p\":protected]=>5 }"},
            {"private, integer and unmanglable keys", objectValue(2, {"D", &visibility}),
             "object(D)#2 (3) {[\"secret\":\"Base\":private]=>true [7]NULL " + std::string("[\"\0broken\"]=>2 }", 16)},
            {"inside an array: header only", inArray.array(), "[object(Foo)#3 (2)]"},
            {"nested object: header only", objectValue(5, {"N", &nested}),
             "object(N)#5 (1) {[\"inner\"]=>object(Foo)#3 (2) }"},
            {"recursion", selfObject, "object(Loop)#9 (1) {[\"me\"]=>*RECURSION* }"},
            {"reference", referenced, "&object(C)#4 (1) {[\"p\":protected]=>5 }"},
            {"no handlers", objectValue(6, {}, &NAMELESS), "object(unknown class)#6 (0)"},
        };
        for (const Case& k : cases) {
            std::deque<std::string> texts;
            EXPECT_EQ(textOf(technology::php::formatCapturedValue(k.value, format(*layout), texts)), k.text)
                << k.what << " " << static_cast<int>(layout->version);
        }
        for (Table* table : {&foo, &c, &visibility, &nested, &inArray, &selfProps})
            EXPECT_EQ(table->table_.applyCount, 0);
    }
}

TEST(ValueFormatterTest, LongObjectsAreCutAndEngineCopiesGivenBack) {
    Table big;
    // The shortest property, ["property0"]=>0 with its space, takes 17 bytes, so 40 of them need
    // at least 680 and pass the limit of 250.
    for (int i = 0; i < 40; ++i) big.add("property" + std::to_string(i), typed(zend::IS_LONG, i));
    classNamesFreed = 0;
    tablesDestroyed = 0;
    // Each pass takes one class-name copy, which makes two. Only the debug-info pass gets a
    // temporary table, so one is destroyed.
    for (const zend::zend_object_handlers* handlers : {&STANDARD, &DEBUG_INFO}) {
        std::deque<std::string> texts;
        const std::string text =
            textOf(technology::php::formatCapturedValue(objectValue(8, {"Big", &big}, handlers), format(), texts));
        // Stops the test on a wrong size, as substr(246) would throw on a text that is too short.
        // The 250 bytes are 246 of content and "...}".
        ASSERT_EQ(text.size(), 250u);
        EXPECT_EQ(text.substr(0, 39), "object(Big)#8 (40) {[\"property0\"]=>0 [\"");
        EXPECT_EQ(text.substr(246), "...}");
    }
    EXPECT_EQ(classNamesFreed, 2) << "the class-name copies go back to the engine";
    EXPECT_EQ(tablesDestroyed, 1) << "only the temporary table is destroyed";
    EXPECT_EQ(big.table_.applyCount, 0);
    // Cleared only after formatting is over, since engineFree needs the addresses to tell the
    // headers from class names.
    temporaries.clear();
}

TEST(ValueFormatterTest, ArrayElementTextsSkipNestedArrays) {
    Table inner;
    inner.add(typed(zend::IS_LONG, 9));
    const std::string name = "bob";
    Table parameters;
    // Five elements, four texts expected: the nested array is left out without a placeholder,
    // while null gives "NULL".
    parameters.add(typed(zend::IS_LONG, 1)).add(inner.array()).add(stringValue(name)).add(typed(zend::IS_NULL));
    parameters.add(doubleValue(2.5));
    util::ArrayList<util::String> texts;
    technology::php::arrayElementTexts(parameters.array(), texts, format());
    std::vector<std::string> got;
    for (uint64_t i = 0; i < texts.size(); ++i) got.emplace_back(texts.get(i).c_str());
    EXPECT_EQ(got, (std::vector<std::string>{"1", "bob", "NULL", "2.5"}));
    EXPECT_EQ(parameters.table_.applyCount, 0);
}

// Classes by handle for the class-entry handler.
std::map<unsigned int, zend::zend_class_entry*>& classesByHandle() {
    static std::map<unsigned int, zend::zend_class_entry*> registry;
    return registry;
}
// A handle that was not registered gives a null class, since operator[] creates the entry.
zend::zend_class_entry* classEntry(const zend::zval* object) { return classesByHandle()[object->value.obj.handle]; }

TEST(ValueFormatterTest, ExceptionObjectsByTheirClassChain) {
    // The chain runs from outOfRange through runtime to exception, where the null parent ends it.
    // other has no parent and stays outside the chain.
    zend::zend_class_entry exception{}, runtime{}, outOfRange{}, other{};
    runtime.parent = &exception;
    outOfRange.parent = &runtime;
    zend::zend_object_handlers handlers{};
    handlers.getClassEntry = classEntry;
    for (const zend::EngineLayout* layout : {&LAYOUT_53, &LAYOUT_56}) {
        testsupport::zend::EngineHashTable classes(*layout);
        // The table is handed the address of a slot that holds the class pointer, one level more
        // than the class itself, so this array has to stay alive as long as the tables are used.
        zend::zend_class_entry* pointers[] = {&other, &exception};
        classes.add("other", &pointers[0]);
        // The key is in lower case, as the engine keeps class names in its class table.
        classes.add("exception", &pointers[1]);
        testsupport::zend::EngineHashTable withoutException(*layout);
        withoutException.add("other", &pointers[0]);
        struct Case {
            zend::zend_class_entry* ofClass;
            const zend::HashTable* table;
            bool expected;
        };
        // The last case has the right chain but a class table without "exception": with no base
        // class to compare with, the answer is expected to be false.
        const std::vector<Case> cases = {
            {&exception, classes.table(), true},       {&runtime, classes.table(), true},
            {&outOfRange, classes.table(), true},      {&other, classes.table(), false},
            {&outOfRange, withoutException.table(), false},
        };
        unsigned int handle = 100;
        for (const Case& c : cases) {
            SCOPED_TRACE(handle);
            zend::zval object = typed(zend::IS_OBJECT);
            object.value.obj.handle = ++handle;
            object.value.obj.handlers = &handlers;
            classesByHandle()[handle] = c.ofClass;
            EXPECT_EQ(technology::php::isExceptionObject(object, c.table, format(*layout)), c.expected);
        }
        // An integer has no handlers to ask for a class, so its type must be checked before the
        // value is read as an object.
        EXPECT_FALSE(technology::php::isExceptionObject(typed(zend::IS_LONG, 1), classes.table(), format(*layout)));
    }
}

TEST(ValueFormatterTest, CutText) {
    struct Case {
        std::string text;
        size_t limit;
        std::string expected;
    };
    // Four bytes of the limit go to "..." and the closing character. With limit 10, six bytes stay
    // whole and seven become six and the marker; with limit 9 only five are left. A text that is
    // not cut does not get the closing character.
    const std::vector<Case> cases = {
        {"abcdef", 10, "abcdef"},
        {"abcdefg", 10, "abcdef...]"},
        {"abcdef", 9, "abcde...]"},
        {"abcdefghijk", 10, "abcdef...]"},
        {"", 10, ""},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        technology::php::cutText(text, c.limit, ']');
        EXPECT_EQ(text, c.expected) << c.text << " " << c.limit;
    }
}

TEST(ValueFormatterTest, ErrorTypeNames) {
    // The types with a name are the single bits from 1 to 16384. Combinations such as 3, which is
    // 1 and 2 together, are not resolved to either part and give "Unknown error".
    const std::vector<std::pair<std::vector<int>, std::string>> cases = {
        {{1, 16, 64, 256}, "Fatal error"},
        {{2, 32, 128, 512}, "Warning"},
        {{4}, "Parse error"},
        {{8, 1024}, "Notice"},
        {{2048}, "Strict Standards"},
        {{4096}, "Catchable fatal error"},
        {{8192, 16384}, "Deprecated"},
        {{0, 3, 32767, -1}, "Unknown error"},
    };
    for (const auto& c : cases) {
        for (int type : c.first) EXPECT_EQ(technology::php::errorTypeName(type), c.second) << type;
    }
}

TEST(ValueFormatterTest, ExecutedUnitNames) {
    struct Case {
        bool frame;
        const char* function;
        const char* file;
        uint32_t extended;
        std::string name;
        int kind;
    };
    // The order of precedence shows in the rows: without a frame the function name is ignored;
    // with one, a function name wins over everything; after that the extended value decides, and
    // with 0 the file is the name. A path with backslashes is reduced to its last part, one with
    // slashes is kept whole.
    const std::vector<Case> cases = {
        {false, "f", "a.php", 0, "<unknown3>", 9},
        {true, "render", "a.php", 2, "render", 9},
        {true, nullptr, "a.php", 1, "eval", 0},
        {true, nullptr, "a.php", 2, "<unknown3>", 1},
        {true, nullptr, "a.php", 4, "<unknown3>", 2},
        {true, nullptr, "a.php", 8, "<unknown3>", 3},
        {true, nullptr, "a.php", 16, "<unknown3>", 4},
        {true, nullptr, "C:\\www\\site\\index.php", 0, "index.php", 0},
        {true, nullptr, "/var/www/index.php", 0, "/var/www/index.php", 0},
    };
    for (const Case& c : cases) {
        // None of the rows expects 9 to be written, so a 9 afterwards means that the kind was left
        // untouched.
        int kind = 9;
        EXPECT_EQ(technology::php::executedUnitName(c.frame, c.function, c.file, c.extended, kind), c.name) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
    }
}

}  // namespace
