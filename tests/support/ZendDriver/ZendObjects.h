// User classes, their objects and reflection in the tests' engine. Not a header of its own: a part
// of ZendEngine.cpp, included inside its unnamed namespace after the calls of user functions.
//
// Statements: "class <Name> [extends <Parent>]" declares a class; its methods are the functions
// named "<Name>::<method>" (a class with such functions exists without a declaration).
// "$<v> = new <Class> [<argument>...]" makes an object of a user class (its __construct, when it
// has one, called with the arguments), "$<v>-><property> = <value>" sets a property of it,
// "call $<v>-><method> [<argument>...]" calls a user method on it (found in the class or its
// parents) and "try $<v>-><method> ..." does so catching an exception as "try <function>" does.
// Arguments of every call may also be "$<variable>", "$this", "$this-><property>" and "[a,b,...]"
// (an array of values with the keys 0, 1, ...).
// The internal classes ReflectionClass (constructed with an object or a class name; getMethod(name)
// gives a ReflectionMethod, an error when the class has no such method) and ReflectionMethod
// (invokeArgs(object, array) calls the user method on the object with the array's values as its
// arguments, from a frame of its own as an internal function calls user code).

constexpr char ZEND_USER_CLASS = 2;

struct UserClass {
    std::string name;
    std::string parent;
    zend::zend_class_entry entry{};
};

// An object of a user class: its properties in a value table.
struct UserObject {
    explicit UserObject(UserClass& c) : ofClass(&c), properties(*layout, &table) {}
    UserClass* ofClass;
    zend::HashTable table{};
    testsupport::zend::EngineHashTable properties;
    std::map<std::string, zend::zval*> byName;
    std::deque<std::string> texts;
    std::deque<zend::zval> values;
};

// What a reflection object reflects: a class, or a method of it.
struct Reflected {
    std::string className;
    std::string methodName;
};

// An array argument: its table (integer keys) and the texts of its values.
struct ArrayValue {
    zend::HashTable table{};
    std::vector<std::string> texts;
    std::deque<zend::zval> values;
    std::deque<std::unique_ptr<char[]>> buckets;
};

// The request's classes, objects and arrays; destructed at its end.
struct UserObjects {
    std::map<std::string, UserClass> classes;
    std::map<unsigned int, UserObject> objects;
    std::map<unsigned int, Reflected> reflections;
    std::deque<zend::zval> thisStack;
    std::deque<ArrayValue> arrays;
};
thread_local UserObjects* userObjects = nullptr;

bool hasMethods(const std::string& className) {
    if (userFunctions == nullptr) return false;
    const std::string prefix = className + "::";
    const auto at = userFunctions->lower_bound(prefix);
    return at != userFunctions->end() && at->first.compare(0, prefix.size(), prefix) == 0;
}

// The user class of that name, made on first use; null when it is neither declared nor has methods.
UserClass* userClass(const std::string& name, bool declare = false) {
    if (userObjects == nullptr || name.empty()) return nullptr;
    auto found = userObjects->classes.find(name);
    if (found == userObjects->classes.end()) {
        if (!declare && !hasMethods(name)) return nullptr;
        UserClass& made = userObjects->classes[name];
        made.name = name;
        made.entry.type = ZEND_USER_CLASS;
        made.entry.name = made.name.c_str();
        made.entry.nameLength = static_cast<unsigned int>(made.name.size());
        found = userObjects->classes.find(name);
    }
    return &found->second;
}

// The method's op array in the class or its parents, and the class that defines it.
zend::zend_op_array* findUserMethod(UserClass* ofClass, const std::string& method) {
    for (int depth = 0; ofClass != nullptr && depth < 64; ++depth) {
        const auto it = userFunctions->find(ofClass->name + "::" + method);
        if (it != userFunctions->end()) return it->second.get();
        ofClass = ofClass->parent.empty() ? nullptr : userClass(ofClass->parent);
    }
    return nullptr;
}

void bindMethodScope(const zend::zend_op_array& opArray, zend::zend_function& function) {
    function.scope = nullptr;
    const size_t separator = opArray.name.find("::");
    if (separator == std::string::npos) return;
    function.functionName = opArray.name.c_str() + separator + 2;
    if (UserClass* ofClass = userClass(opArray.name.substr(0, separator))) function.scope = &ofClass->entry;
}

UserObject* userObjectOf(const zend::zval* value);

zend::HashTable* userObjectProperties(zend::zval* object QV_ZEND_TS_PARAM_UNUSED) {
    UserObject* found = userObjectOf(object);
    return found != nullptr ? &found->table : nullptr;
}
zend::zend_class_entry* userObjectClass(const zend::zval* object QV_ZEND_TS_PARAM_UNUSED) {
    UserObject* found = userObjectOf(object);
    return found != nullptr ? &found->ofClass->entry : nullptr;
}
int userObjectClassName(const zend::zval* object, const char** name, unsigned int* length,
                        int QV_ZEND_TS_PARAM_UNUSED) {
    UserObject* found = userObjectOf(object);
    if (found == nullptr) return zend::FAILURE;
    *name = strdup(found->ofClass->name.c_str());
    *length = static_cast<unsigned int>(found->ofClass->name.size());
    return zend::SUCCESS;
}
const zend::zend_object_handlers USER_OBJECT_HANDLERS = [] {
    zend::zend_object_handlers handlers{};
    handlers.getProperties = &userObjectProperties;
    handlers.getClassEntry = &userObjectClass;
    handlers.getClassName = &userObjectClassName;
    return handlers;
}();

UserObject* userObjectOf(const zend::zval* value) {
    if (value == nullptr || userObjects == nullptr || value->type != zend::IS_OBJECT ||
        value->value.obj.handlers != &USER_OBJECT_HANDLERS) {
        return nullptr;
    }
    const auto it = userObjects->objects.find(value->value.obj.handle);
    return it != userObjects->objects.end() ? &it->second : nullptr;
}

// A reflection object's class name; its properties are none.
zend::HashTable noProperties{};
zend::HashTable* reflectionProperties(zend::zval* QV_ZEND_TS_PARAM_UNUSED) { return &noProperties; }
int reflectionClassName(const zend::zval* object, const char** name, unsigned int* length,
                        int QV_ZEND_TS_PARAM_UNUSED) {
    if (userObjects == nullptr) return zend::FAILURE;
    const auto it = userObjects->reflections.find(object->value.obj.handle);
    if (it == userObjects->reflections.end()) return zend::FAILURE;
    const char* text = it->second.methodName.empty() ? "ReflectionClass" : "ReflectionMethod";
    *name = strdup(text);
    *length = static_cast<unsigned int>(std::strlen(text));
    return zend::SUCCESS;
}
const zend::zend_object_handlers REFLECTION_HANDLERS = [] {
    zend::zend_object_handlers handlers{};
    handlers.getProperties = &reflectionProperties;
    handlers.getClassName = &reflectionClassName;
    return handlers;
}();

const zend::zval* propertyOf(const zend::zval& object, const std::string& name) {
    UserObject* found = userObjectOf(&object);
    if (found == nullptr) return nullptr;
    const auto it = found->byName.find(name);
    return it != found->byName.end() ? it->second : nullptr;
}

void setProperty(UserObject& object, const std::string& name, const std::string& text) {
    std::string& kept = object.texts.emplace_back(text);
    const zend::zval value = argumentValue(kept);
    const auto it = object.byName.find(name);
    if (it != object.byName.end()) {
        *it->second = value;
        return;
    }
    zend::zval& made = object.values.emplace_back(value);
    object.byName[name] = &made;
    object.properties.addValue(name, &made);
}

// "[a,b,...]": an array of the values with the keys 0, 1, ...
zend::zval arrayOf(const std::string& text) {
    ArrayValue& array = userObjects->arrays.emplace_back();
    std::string inner = text.substr(1, text.size() - 2);
    for (size_t at = 0; !inner.empty() && at <= inner.size();) {
        const size_t comma = inner.find(',', at);
        array.texts.push_back(inner.substr(at, comma == std::string::npos ? std::string::npos : comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
    }
    for (std::string& element : array.texts) {
        zend::zval& value = array.values.emplace_back(valueOf(element));
        array.buckets.emplace_back(new char[sizeof(zend::Bucket) + sizeof(void*)]());
        auto* bucket = reinterpret_cast<zend::Bucket*>(array.buckets.back().get());
        bucket->h = array.table.elementCount;
        bucket->dataPointer = &value;
        bucket->data = &bucket->dataPointer;
        bucket->listLast = array.table.listTail;
        if (array.table.listTail != nullptr) {
            array.table.listTail->listNext = bucket;
        } else {
            array.table.listHead = bucket;
        }
        array.table.listTail = bucket;
        ++array.table.elementCount;
    }
    array.table.nextFreeElement = array.table.elementCount;
    zend::zval value{};
    value.type = zend::IS_ARRAY;
    value.value.ht = &array.table;
    return value;
}

const ArrayValue* arrayValueOf(const zend::zval* value) {
    if (value == nullptr || value->type != zend::IS_ARRAY || userObjects == nullptr) return nullptr;
    for (const ArrayValue& array : userObjects->arrays) {
        if (&array.table == value->value.ht) return &array;
    }
    return nullptr;
}

// A call's argument: a variable, $this or its property, an array, else the value of the text.
zend::zval argumentValue(std::string& text) {
    if (userObjects != nullptr && text.size() >= 2 && text.front() == '[' && text.back() == ']') return arrayOf(text);
    if (userObjects == nullptr || text.size() < 2 || text[0] != '$') return valueOf(text);
    const size_t arrow = text.find("->");
    const std::string name = text.substr(1, arrow == std::string::npos ? std::string::npos : arrow - 1);
    zend::zval found{};
    if (name == "this") {
        if (!userObjects->thisStack.empty()) found = userObjects->thisStack.back();
    } else if (variables != nullptr) {
        const auto it = variables->values.find(name);
        if (it != variables->values.end()) found = it->second;
    }
    if (arrow == std::string::npos) return found;
    const zend::zval* property = propertyOf(found, text.substr(arrow + 2));
    return property != nullptr ? *property : zend::zval{};
}

// Calls the method on the object from the current frame: $this is the object, and the calling
// frame names it while the method runs.
void callUserMethod(const zend::zval& object, zend::zend_op_array& method, const std::vector<std::string>& words,
                    size_t firstArgument) {
    zend::zval& self = userObjects->thisStack.emplace_back(object);
    zend::zval* outerObject = nullptr;
    if (currentFrame != nullptr) {
        outerObject = zend::readField<zend::zval*>(currentFrame->bytes, executor->executeDataObjectOffset);
        zend::writeField(currentFrame->bytes, executor->executeDataObjectOffset, &self);
    }
    callUser(method, words, firstArgument);
    if (currentFrame != nullptr) zend::writeField(currentFrame->bytes, executor->executeDataObjectOffset, outerObject);
    userObjects->thisStack.pop_back();
}

// The statements above; false when the line is none of them.
bool runUserObjectStatement(const std::string& line, const char* file, unsigned int number) {
    if (userObjects == nullptr || variables == nullptr || statementWords == nullptr) return false;
    if (line.rfind("class ", 0) == 0) {
        const std::vector<std::string> w = words(line);
        UserClass* declared = w.size() >= 2 ? userClass(w[1], true) : nullptr;
        if (declared != nullptr && w.size() >= 4 && w[2] == "extends") {
            declared->parent = w[3];
            declared->entry.parent = &userClass(w[3], true)->entry;
        }
        return declared != nullptr;
    }
    if (line.find('$') == std::string::npos) return false;
    std::vector<std::string>& w = statementWords->emplace_back(quotedWords(line));
    if (w.empty() || w[0].empty()) return false;
    if (w.size() >= 3 && w[0].size() > 1 && w[0][0] == '$' && w[1] == "=" && w[2] == "new" && w.size() >= 4 &&
        classes.count(w[3]) == 0) {
        UserClass* ofClass = userClass(w[3]);
        if (ofClass == nullptr) return false;
        const unsigned int handle = variables->nextHandle++;
        userObjects->objects.emplace(std::piecewise_construct, std::forward_as_tuple(handle),
                                     std::forward_as_tuple(*ofClass));
        zend::zval& into = variables->values[w[0].substr(1)];
        into = zend::zval{};
        into.type = zend::IS_OBJECT;
        into.value.obj.handle = handle;
        into.value.obj.handlers = &USER_OBJECT_HANDLERS;
        if (zend::zend_op_array* constructor = findUserMethod(ofClass, "__construct")) {
            callUserMethod(into, *constructor, w, 4);
        }
        return true;
    }
    const size_t arrow = w[0].find("->");
    if (w.size() == 3 && w[0][0] == '$' && arrow != std::string::npos && w[1] == "=") {
        const auto object = variables->values.find(w[0].substr(1, arrow - 1));
        UserObject* found = object != variables->values.end() ? userObjectOf(&object->second) : nullptr;
        if (found == nullptr) return false;
        setProperty(*found, w[0].substr(arrow + 2), w[2]);
        return true;
    }
    if (w.size() < 2 || (w[0] != "call" && w[0] != "try") || w[1].size() < 2 || w[1][0] != '$') return false;
    const size_t methodArrow = w[1].find("->");
    if (methodArrow == std::string::npos) return false;
    const auto object = variables->values.find(w[1].substr(1, methodArrow - 1));
    UserObject* found = object != variables->values.end() ? userObjectOf(&object->second) : nullptr;
    if (found == nullptr) return false;
    const std::string name = w[1].substr(methodArrow + 2);
    zend::zend_op_array* method = findUserMethod(found->ofClass, name);
    if (method == nullptr) {
        callError(file, number, "Call to undefined method %s::%s()", found->ofClass->name.c_str(), name.c_str());
        return true;
    }
    callUserMethod(object->second, *method, w, 2);
    if (w[0] == "try") {
        if (const ExceptionObject* caught = exceptionOf(pendingException())) {
            emit("caught " + caught->message + "\n");
            setPendingException(nullptr);
        }
    }
    return true;
}

// The argument at position of the running internal call (null past its count).
zend::zval* internalArgument(int position) {
    const auto* frame =
        zend::readField<const zend::zend_execute_data*>(executorGlobals(), layout->executorExecuteDataOffset);
    void** top = frame != nullptr ? zend::readField<void**>(frame, executor->executeDataArgumentsOffset) : nullptr;
    if (top == nullptr) return nullptr;
    const auto count = static_cast<int>(reinterpret_cast<uintptr_t>(*top));
    return position < count ? static_cast<zend::zval*>(top[position - count]) : nullptr;
}

const Reflected* reflectedBy(const zend::zval* object) {
    if (object == nullptr || userObjects == nullptr) return nullptr;
    const auto it = userObjects->reflections.find(object->value.obj.handle);
    return it != userObjects->reflections.end() ? &it->second : nullptr;
}

// ReflectionClass::__construct(object or class name)
void reflectionClassConstruct(int, zend::zval*, zend::zval**, zend::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
    const zend::zval* argument = internalArgument(0);
    if (self == nullptr || argument == nullptr || userObjects == nullptr) return;
    std::string name;
    if (const UserObject* object = userObjectOf(argument)) {
        name = object->ofClass->name;
    } else if (argument->type == zend::IS_STRING) {
        name.assign(argument->value.str.val, static_cast<size_t>(argument->value.str.len));
    }
    self->value.obj.handlers = &REFLECTION_HANDLERS;
    userObjects->reflections[self->value.obj.handle] = {name, ""};
}

// ReflectionClass::getMethod(name): a ReflectionMethod.
void reflectionClassGetMethod(int, zend::zval* returnValue, zend::zval**, zend::zval* self,
                              int QV_ZEND_TS_PARAM_UNUSED) {
    const Reflected* reflected = reflectedBy(self);
    const zend::zval* argument = internalArgument(0);
    if (reflected == nullptr || argument == nullptr || argument->type != zend::IS_STRING || variables == nullptr)
        return;
    const std::string className = reflected->className;
    const std::string method(argument->value.str.val, static_cast<size_t>(argument->value.str.len));
    if (findUserMethod(userClass(className), method) == nullptr) {
        zend_error(E_WARNING, "Method %s::%s() does not exist", className.c_str(), method.c_str());
        return;
    }
    returnValue->type = zend::IS_OBJECT;
    returnValue->value.obj.handle = variables->nextHandle++;
    returnValue->value.obj.handlers = &REFLECTION_HANDLERS;
    userObjects->reflections[returnValue->value.obj.handle] = {className, method};
}

// ReflectionMethod::invokeArgs(object, arguments)
void reflectionMethodInvokeArgs(int, zend::zval*, zend::zval**, zend::zval* self, int QV_ZEND_TS_PARAM_UNUSED) {
    const Reflected* reflected = reflectedBy(self);
    const zend::zval* object = internalArgument(0);
    const ArrayValue* array = arrayValueOf(internalArgument(1));
    if (reflected == nullptr || reflected->methodName.empty() || userObjectOf(object) == nullptr) return;
    zend::zend_op_array* method = findUserMethod(userClass(reflected->className), reflected->methodName);
    if (method == nullptr) return;
    const std::vector<std::string> arguments = array != nullptr ? array->texts : std::vector<std::string>();
    zend::zend_execute_data internal;
    enterFrame(internal, nullptr);
    callUserMethod(*object, *method, arguments, 0);
    leaveFrame(internal);
}

void addReflectionClasses() {
    const std::pair<const char*, std::vector<std::pair<const char*, zend::InternalHandler>>> made[] = {
        {"ReflectionClass", {{"__construct", &reflectionClassConstruct}, {"getMethod", &reflectionClassGetMethod}}},
        {"ReflectionMethod", {{"invokeArgs", &reflectionMethodInvokeArgs}}},
    };
    for (const auto& [name, methods] : made) {
        ClassInfo& info = classes[name];
        info.name = name;
        info.engineClass = std::make_unique<testsupport::zend::EngineClass>(*layout, name);
        for (const auto& [method, handler] : methods) info.engineClass->addMethod(method, handler);
        classTable().add(lowerCase(name), &info.engineClass->classPointer);
    }
}
