// What the message-broker agent sees of a message broker: the user-exit registration with its
// function table, the broker information record, the broker log, the exception data of the last
// failed call, text conversion between UTF-16 and 8-bit texts, nodes, connections and their
// terminals, and message trees with element names, types and values.
//
// Every function reports its status in the int the first argument points at, 0 meaning success.
// The broker's functions are looked up by name in the process; QV_BROKER_FUNCTIONS lists each
// name with the type it must have. Texts of the broker are UTF-16
// (char16_t), zero-terminated where a length is not given.
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform::host::broker {

using BrokerChar = char16_t;

// Opaque objects of the broker.
struct Message;
struct Element;
struct Node;
struct Connection;

// Status codes the agent tells apart.
constexpr int32_t RC_SUCCESS = 0;
constexpr int32_t RC_BUFFER_TOO_SMALL = 22;
constexpr int32_t RC_USER_EXIT_REGISTERED = 44;
constexpr int32_t RC_EXCEPTION = 64;
// cciGetLastExceptionDataW: no exception data to give.
constexpr int32_t RC_NO_EXCEPTION_DATA = 19;
constexpr int32_t RC_EXCEPTION_DATA_UNAVAILABLE = 25;

// Code page of the 8-bit texts the agent converts from and to.
constexpr int32_t CODE_PAGE_UTF8 = 1209;

// Log entry types of cciLog.
constexpr int32_t LOG_ERROR = 1;
constexpr int32_t LOG_WARNING = 2;

// Compare mode of cniSearchFirstChild and cniSearchLastChild: by name only.
constexpr int32_t SEARCH_BY_NAME = 4;

// Transaction event type of a normal end.
constexpr int32_t TRANSACTION_COMMIT = 2;

// Element types are kept in the top byte.
constexpr int32_t ELEMENT_TYPE_SHIFT = 24;

enum ValueType : int32_t {
    VALUE_UNKNOWN = 0,
    VALUE_BOOLEAN = 1,
    VALUE_INTEGER = 2,
    VALUE_REAL = 3,
    VALUE_DECIMAL = 4,
    VALUE_CHARACTER = 5,
    VALUE_TIME = 6,
    VALUE_GMT_TIME = 7,
    VALUE_DATE = 8,
    VALUE_TIMESTAMP = 9,
    VALUE_GMT_TIMESTAMP = 10,
    VALUE_INTERVAL = 11,
    VALUE_BYTE_ARRAY = 12,
    VALUE_BIT_ARRAY = 13,
};

enum ValueState : int32_t {
    VALUE_STATE_UNDEFINED = 0,
    VALUE_STATE_VALID = 1,
    VALUE_STATE_INVALID = 2,
};

// A text buffer the caller provides: the broker writes at most bufferLength characters
// (terminator included) and reports the characters of the whole text in dataLength.
struct BrokerString {
    BrokerChar* buffer;
    int32_t bufferLength;
    int32_t dataLength;
    int64_t reserved;
};
static_assert(sizeof(BrokerString) == 24, "the broker's string form");

// The broker information record (cciGetBrokerInfo; cniGetBrokerInfo for a node fills the same
// record, the third name being the node's message flow).
constexpr int32_t BROKER_INFO_VERSION = 0x10001;
struct BrokerInfo {
    int32_t version;
    int32_t padding;
    BrokerString names[3];  // broker, execution group, queue manager (message flow for a node)
    BrokerString reserved;
    int32_t nodeWords[2];
};
static_assert(offsetof(BrokerInfo, names) == 8, "first name at 8");
static_assert(offsetof(BrokerInfo, names) + sizeof(BrokerString) == 32, "second name at 32");
static_assert(offsetof(BrokerInfo, names) + 2 * sizeof(BrokerString) == 56, "third name at 56");
static_assert(offsetof(BrokerInfo, nodeWords) == 104, "node words at 104 and 108");

// The user-exit callbacks, with the user context registered beside them first.
using InputMessageCallback = void (*)(void* context, Message* message, Message* localEnvironment,
                                      Message* exceptionList, Message* environment, void* unused, Node* node);
using TransactionEventCallback = void (*)(void* context, int32_t eventType, Message* environment, Node* node);
using PropagatedMessageCallback = void (*)(void* context, Message* message, Message* localEnvironment,
                                           Message* exceptionList, Message* environment, Connection* connection);
using NodeCompletionCallback = void (*)(void* context, Message* message, Message* localEnvironment,
                                        Message* exceptionList, Message* environment, Connection* connection,
                                        int32_t completionStatus);
using OutputMessageCallback = void (*)(void* context, Message* message, Message* localEnvironment,
                                       Message* exceptionList, Message* environment, Node* node);

// The user-exit function table handed to cciRegisterUserExit.
constexpr char USER_EXIT_TABLE_ID[4] = {'X', 'V', 'F', 'T'};
constexpr int32_t USER_EXIT_TABLE_VERSION = 2;
struct UserExitFunctions {
    int32_t reserved;
    char structureId[4];
    int32_t version;
    int32_t padding;
    InputMessageCallback inputMessage;
    TransactionEventCallback transactionEvent;
    PropagatedMessageCallback propagatedMessage;
    NodeCompletionCallback nodeCompletion;
    OutputMessageCallback outputMessage;
};
static_assert(sizeof(UserExitFunctions) == 56, "the user-exit table is 56 bytes");
static_assert(offsetof(UserExitFunctions, inputMessage) == 16, "callbacks from offset 16");
static_assert(offsetof(UserExitFunctions, outputMessage) == 48, "output callback at 48");

// The exception data of the calling thread's last failed call. The caller provides the text
// buffers and insertCapacity insert buffers; the broker fills type, file, line, function, the
// texts and insertCount.
constexpr int32_t EXCEPTION_TEXTS = 3;
struct ExceptionDataW {
    int32_t type;  // low four bits: the exception kind
    int32_t line;
    const char* file;
    const char* function;
    BrokerString texts[EXCEPTION_TEXTS];
    int32_t insertCapacity;
    int32_t insertCount;
    BrokerString* inserts;
};

struct BrokerTime {
    int32_t hour;
    int32_t minute;
    double seconds;
};
struct BrokerDate {
    int32_t year;
    int32_t month;
    int32_t day;
};
struct BrokerTimestamp {
    BrokerDate date;
    BrokerTime time;
};
// A byte array (or bit array) buffer the caller provides: the broker copies at most size bytes
// and reports the bytes (the bits of a bit array) of the whole value in dataLength.
struct BrokerBytes {
    uint8_t* buffer;
    int32_t size;
    int32_t dataLength;
};

// The broker's functions, by name and type.
using RegisterUserExitFunction = void (*)(int32_t* rc, const BrokerChar* name, void* context,
                                          const UserExitFunctions* functions);
using GetBrokerInfoFunction = void (*)(int32_t* rc, BrokerInfo* info);
// The inserts are zero-terminated texts; a null pointer ends the list.
using LogFunction = void (*)(int32_t* rc, int32_t type, const char* file, int32_t line, const char* function,
                             const BrokerChar* messageSource, int32_t messageNumber, const char* traceText, ...);
using GetLastExceptionDataWFunction = void (*)(int32_t* rc, ExceptionDataW* data);
// Both answer the units written without the terminator.
using UcsToMbsFunction = int32_t (*)(int32_t* rc, const BrokerChar* text, char* buffer, int32_t bufferLength,
                                     int32_t codePage);
using MbsToUcsFunction = int32_t (*)(int32_t* rc, const char* text, BrokerChar* buffer, int32_t bufferLength,
                                     int32_t codePage);
// Texts of nodes and connections into the caller's buffer of bufferLength characters; the
// answer is the characters of the whole text.
using NodeTextFunction = int32_t (*)(int32_t* rc, Node* node, BrokerChar* buffer, int32_t bufferLength);
using NodeAttributeFunction = int32_t (*)(int32_t* rc, Node* node, const BrokerChar* name, BrokerChar* buffer,
                                          int32_t bufferLength);
using ConnectionNodeFunction = Node* (*)(int32_t* rc, Connection* connection);
using ConnectionTextFunction = int32_t (*)(int32_t* rc, Connection* connection, BrokerChar* buffer,
                                           int32_t bufferLength);
using NodeBrokerInfoFunction = void (*)(int32_t* rc, Node* node, BrokerInfo* info);
using RootElementFunction = Element* (*)(int32_t* rc, Message* message);
using ElementFunction = Element* (*)(int32_t* rc, Element* element);
using ElementIntFunction = int32_t (*)(int32_t* rc, Element* element);
using ElementTextFunction = int32_t (*)(int32_t* rc, Element* element, BrokerChar* buffer, int32_t bufferLength);
using ElementIntegerFunction = int64_t (*)(int32_t* rc, Element* element);
using ElementRealFunction = double (*)(int32_t* rc, Element* element);
using ElementTimeFunction = BrokerTime (*)(int32_t* rc, Element* element);
using ElementDateFunction = BrokerDate (*)(int32_t* rc, Element* element);
using ElementTimestampFunction = BrokerTimestamp (*)(int32_t* rc, Element* element);
using ElementBytesFunction = void (*)(int32_t* rc, Element* element, BrokerBytes* value);
// The first (last) child of element whose name matches under mode; nameSpace may be null (none).
// Null without such a child.
using SearchChildFunction = Element* (*)(int32_t* rc, Element* element, int32_t mode, const BrokerChar* nameSpace,
                                         const BrokerChar* name);
// A new element without name or value as element's first (last) child, or after element.
using CreateElementFunction = Element* (*)(int32_t* rc, Element* element);
// The same, owned by the parser of that class name.
using CreateElementUsingParserFunction = Element* (*)(int32_t* rc, Element* element, const BrokerChar* parserClass);
using SetElementNameFunction = void (*)(int32_t* rc, Element* element, const BrokerChar* name);
// Takes element (with its children) out of its tree; it stays valid but belongs to no parent.
using DetachFunction = void (*)(int32_t* rc, Element* element);
// A character value of length characters.
using SetElementCharacterValueFunction = void (*)(int32_t* rc, Element* element, const BrokerChar* value,
                                                  int32_t length);

// X(name, type): every function the agent binds.
#define QV_BROKER_FUNCTIONS(X)                                 \
    X(cciRegisterUserExit, RegisterUserExitFunction)           \
    X(cciGetBrokerInfo, GetBrokerInfoFunction)                 \
    X(cciLog, LogFunction)                                     \
    X(cciGetLastExceptionDataW, GetLastExceptionDataWFunction) \
    X(cciUcsToMbs, UcsToMbsFunction)                           \
    X(cciMbsToUcs, MbsToUcsFunction)                           \
    X(cciGetNodeType, NodeTextFunction)                        \
    X(cciGetNodeAttribute, NodeAttributeFunction)              \
    X(cciGetSourceNode, ConnectionNodeFunction)                \
    X(cciGetTargetNode, ConnectionNodeFunction)                \
    X(cciGetSourceTerminalName, ConnectionTextFunction)        \
    X(cciGetTargetTerminalName, ConnectionTextFunction)        \
    X(cniGetBrokerInfo, NodeBrokerInfoFunction)                \
    X(cniRootElement, RootElementFunction)                     \
    X(cniFirstChild, ElementFunction)                          \
    X(cniNextSibling, ElementFunction)                         \
    X(cniElementType, ElementIntFunction)                      \
    X(cniElementName, ElementTextFunction)                     \
    X(cniElementValueType, ElementIntFunction)                 \
    X(cniElementValueState, ElementIntFunction)                \
    X(cniElementBooleanValue, ElementIntFunction)              \
    X(cniElementIntegerValue, ElementIntegerFunction)          \
    X(cniElementRealValue, ElementRealFunction)                \
    X(cniElementDecimalValue, ElementTextFunction)             \
    X(cniElementCharacterValue, ElementTextFunction)           \
    X(cniElementTimeValue, ElementTimeFunction)                \
    X(cniElementGmtTimeValue, ElementTimeFunction)             \
    X(cniElementDateValue, ElementDateFunction)                \
    X(cniElementTimestampValue, ElementTimestampFunction)      \
    X(cniElementGmtTimestampValue, ElementTimestampFunction)   \
    X(cniElementByteArrayValue, ElementBytesFunction)          \
    X(cniElementBitArrayValue, ElementBytesFunction)                                   \
    X(cniSearchFirstChild, SearchChildFunction)                                        \
    X(cniSearchLastChild, SearchChildFunction)                                         \
    X(cniCreateElementAsFirstChild, CreateElementFunction)                             \
    X(cniCreateElementAsLastChild, CreateElementFunction)                              \
    X(cniCreateElementAsFirstChildUsingParser, CreateElementUsingParserFunction)       \
    X(cniCreateElementAsLastChildUsingParser, CreateElementUsingParserFunction)        \
    X(cniCreateElementAfterUsingParser, CreateElementUsingParserFunction)              \
    X(cniSetElementName, SetElementNameFunction)                                       \
    X(cniDetach, DetachFunction)                                                       \
    X(cniSetElementCharacterValue, SetElementCharacterValueFunction)

}  // namespace platform::host::broker
