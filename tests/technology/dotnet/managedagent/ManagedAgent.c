/*
 * Records what arrives through seven kinds of callback and drives message writes, so that a caller
 * can compare the two. qvma_register hands one set of callbacks to registerCallbacks; when one
 * fires, its values are packed into a QvmaRecord and appended to the list of that set, which
 * qvma_count and qvma_record read back. In the other direction, qvma_send builds a message from a
 * list of writes and commits it or rolls it back. qvma_run_threads combines both directions on
 * several threads at once. One mutex guards the lists, while the skip position used for fixups is
 * kept per thread.
 */
#include "ManagedAgent.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>

typedef struct RecordList {
    QvmaRecord* records;
    size_t count;
    size_t capacity;
} RecordList;

static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
/* Static storage starts each list with a null pointer and zero capacity, which keep relies on for
   its first allocation. Records are appended and never removed, so an index below a count once
   seen stays valid. */
static RecordList lists[QVMA_SETS];

static void keep(int set, const QvmaRecord* record) {
    pthread_mutex_lock(&lock);
    RecordList* list = &lists[set];
    if (list->count == list->capacity) {
        /* Capacity goes 0, 64, 128, 256 and so on. The first growth passes a null pointer to
           realloc, which then acts like malloc. */
        size_t capacity = list->capacity == 0 ? 64 : list->capacity * 2;
        QvmaRecord* grown = realloc(list->records, capacity * sizeof(QvmaRecord));
        if (grown == NULL) {
            pthread_mutex_unlock(&lock);
            /* A callback has no way to report a lost record, so running out of memory ends the
               process instead of leaving a gap in the list. */
            abort();
        }
        list->records = grown;
        list->capacity = capacity;
    }
    list->records[list->count++] = *record;
    pthread_mutex_unlock(&lock);
}

/* Copies a text the agent handed over, then frees it: the callee owns it. */
static void takeText(char* target, char* text) {
    /* A null text is stored as the literal "(null)", which keeps it distinct from an empty string. */
    if (text == NULL) {
        strcpy(target, "(null)");
        return;
    }
    strncpy(target, text, 63);
    /* strncpy adds no terminator when the text has 63 or more characters, so the last byte is set
       here. Longer texts are cut to 63 characters. */
    target[63] = 0;
    free(text);
}

/* Zeroes the whole record first, so fields that a given callback doesn't fill read as 0 or empty
   text rather than stack garbage. */
static QvmaRecord blank(int32_t callback, int32_t id, int64_t index) {
    QvmaRecord record;
    memset(&record, 0, sizeof record);
    record.callback = callback;
    record.id = id;
    record.index = index;
    return record;
}

static void onString(int set, int32_t id, int64_t index, char* text, char* second) {
    QvmaRecord record = blank(QVMA_ON_STRING, id, index);
    takeText(record.text, text);
    takeText(record.second, second);
    keep(set, &record);
}

static void onSensor(int set, int32_t id, int64_t index, int32_t kind, char* t1, int32_t v1, char* t2, int32_t v2,
                     char* t3, int32_t v3) {
    QvmaRecord record = blank(QVMA_ON_SENSOR, id, index);
    record.value = kind;
    record.values[0] = v1;
    record.values[1] = v2;
    record.values[2] = v3;
    takeText(record.text, t1);
    takeText(record.second, t2);
    takeText(record.third, t3);
    keep(set, &record);
}

static void onValue(int set, int32_t callback, int32_t id, int64_t index, int64_t value) {
    QvmaRecord record = blank(callback, id, index);
    record.value = value;
    keep(set, &record);
}

static void onIntArray(int set, int32_t id, int32_t count, int32_t* values) {
    /* The array length goes into the index field, so a reader can tell how many values arrived
       even though at most four are kept. */
    QvmaRecord record = blank(QVMA_ON_INT_ARRAY, id, count);
    for (int32_t i = 0; i < count && i < 4; ++i) record.values[i] = values[i];
    keep(set, &record);
}

/* Reads the block as a bitmap, lowest bit of each byte first. The bytes 0x05 0x80 with size 2 give
   the positions 0, 2 and 15 in values and a total of 3 in value; index holds the size in bytes. */
static void onBlock(int set, int32_t id, int32_t size, uint8_t* bytes) {
    QvmaRecord record = blank(QVMA_ON_BLOCK, id, size);
    int found = 0;
    for (int32_t bit = 0; bit < size * 8; ++bit) {
        if ((bytes[bit / 8] & (1 << (bit % 8))) == 0) continue;
        if (found < 4) record.values[found] = bit;
        /* Counts past four as well, so the total stays exact when further positions are dropped. */
        ++found;
    }
    record.value = found;
    keep(set, &record);
}

/* The callback signatures have no parameter for the set, so each set needs its own functions with
   the number n built in. They only forward to the shared handlers above; the int and bool variants
   widen their value to 64 bits on the way. */
#define DEFINE_SET(n)                                                                                             \
    static void string##n(int32_t id, int64_t index, char* text, char* second) {                                  \
        onString(n, id, index, text, second);                                                                     \
    }                                                                                                             \
    static void sensor##n(int32_t id, int64_t index, int32_t kind, char* t1, int32_t v1, char* t2, int32_t v2,    \
                          char* t3, int32_t v3) {                                                                 \
        onSensor(n, id, index, kind, t1, v1, t2, v2, t3, v3);                                                     \
    }                                                                                                             \
    static void int##n(int32_t id, int64_t index, int32_t value) { onValue(n, QVMA_ON_INT, id, index, value); }   \
    static void long##n(int32_t id, int64_t index, int64_t value) { onValue(n, QVMA_ON_LONG, id, index, value); } \
    static void bool##n(int32_t id, int64_t index, uint8_t value) { onValue(n, QVMA_ON_BOOL, id, index, value); } \
    static void array##n(int32_t id, int32_t count, int32_t* values) { onIntArray(n, id, count, values); }        \
    static void block##n(int32_t id, int32_t size, uint8_t* bytes) { onBlock(n, id, size, bytes); }

DEFINE_SET(0)
DEFINE_SET(1)
DEFINE_SET(2)
DEFINE_SET(3)
DEFINE_SET(4)
DEFINE_SET(5)
DEFINE_SET(6)
DEFINE_SET(7)

#define SET_ROW(n) \
    { string##n, sensor##n, int##n, long##n, bool##n, array##n, block##n }

static const struct {
    /* SET_ROW fills these members by position, so their order must match the order in that macro.
       A further set needs a DEFINE_SET line and a SET_ROW entry as well as a larger QVMA_SETS, or
       its row would hold null pointers. */
    QvStringCallback onString;
    QvSensorCallback onSensor;
    QvIntCallback onInt;
    QvLongCallback onLong;
    QvBoolCallback onBool;
    QvIntArrayCallback onIntArray;
    QvBlockCallback onBlock;
} sets[QVMA_SETS] = {SET_ROW(0), SET_ROW(1), SET_ROW(2), SET_ROW(3), SET_ROW(4), SET_ROW(5), SET_ROW(6), SET_ROW(7)};

int64_t qvma_register(int set) {
    return registerCallbacks(sets[set].onString, sets[set].onSensor, sets[set].onInt, sets[set].onLong,
                             sets[set].onBool, sets[set].onIntArray, sets[set].onBlock);
}

size_t qvma_count(int set) {
    pthread_mutex_lock(&lock);
    size_t count = lists[set].count;
    pthread_mutex_unlock(&lock);
    return count;
}

/* Copies the record out under the lock, because a concurrent keep may move the array with realloc
   and a pointer into it would dangle. Returns 0 and leaves out untouched when i is past the end. */
int qvma_record(int set, size_t i, QvmaRecord* out) {
    int found = 0;
    pthread_mutex_lock(&lock);
    if (i < lists[set].count) {
        *out = lists[set].records[i];
        found = 1;
    }
    pthread_mutex_unlock(&lock);
    return found;
}

int32_t qvma_write(QvMessage* message, const QvmaWrite* w) {
    /* Carries the position from a QVMA_SKIP to a later QVMA_FIXUP, so both must run on the same
       thread. A second skip replaces the first, and -1 marks a failed skip or none yet. */
    static __thread int64_t skipped = -1;
    const int64_t* v = w->values;
    switch (w->writer) {
        case QVMA_BYTE:
            return writeByteToNative(message, (int32_t)v[0]);
        case QVMA_BYTE2:
            return writeByte2ToNative(message, (int32_t)v[0], (int32_t)v[1]);
        case QVMA_BYTE3:
            return writeByte3ToNative(message, (int32_t)v[0], (int32_t)v[1], (int32_t)v[2]);
        case QVMA_BYTE4:
            return writeByte4ToNative(message, (int32_t)v[0], (int32_t)v[1], (int32_t)v[2], (int32_t)v[3]);
        case QVMA_SHORT:
            return writeShortToNative(message, (int32_t)v[0]);
        case QVMA_INT:
            return writeIntToNative(message, (int32_t)v[0]);
        case QVMA_INT2:
            return writeInt2ToNative(message, (int32_t)v[0], (int32_t)v[1]);
        case QVMA_INT3:
            return writeInt3ToNative(message, (int32_t)v[0], (int32_t)v[1], (int32_t)v[2]);
        case QVMA_VARINT:
            return writeVarIntToNative(message, (int32_t)v[0]);
        case QVMA_VARINT2:
            return writeVarInt2ToNative(message, (int32_t)v[0], (int32_t)v[1]);
        case QVMA_VARINT3:
            return writeVarInt3ToNative(message, (int32_t)v[0], (int32_t)v[1], (int32_t)v[2]);
        case QVMA_VARUINT:
            return writeVarUIntToNative(message, (uint32_t)v[0]);
        case QVMA_LONG:
            return writeLongToNative(message, v[0]);
        case QVMA_LONG2:
            return writeLong2ToNative(message, v[0], v[1]);
        case QVMA_SKIP:
            skipped = skipInt(message);
            return skipped != -1;
        case QVMA_FIXUP:
            /* Success means that fixupInt returned the value it was given, which turns its result
               into the same nonzero-for-success form that qvma_send tests. */
            return fixupInt(skipped, (int32_t)v[0]) == (int32_t)v[0];
        default:
            return 0;
    }
}

/* Returns 1 after a commit, 0 after a rollback and -1 when no message could be begun. The type is
   written as the first int, ahead of the caller's writes, and the first failing write stops the
   loop. With commit 0 the message is rolled back even if all writes succeeded. */
int32_t qvma_send(int32_t type, const QvmaWrite* writes, size_t count, int commit) {
    QvMessage* message = beginMessage(type);
    if (message == NULL) return -1;
    int written = writeIntToNative(message, type);
    for (size_t i = 0; written && i < count; ++i) written = qvma_write(message, &writes[i]);
    if (commit && written) {
        commitMessage(message, type);
        return 1;
    }
    rollbackMessage(message, type);
    return 0;
}

typedef struct Worker {
    pthread_t thread;
    int set;
    int rounds;
    int32_t type;
    /* Changed only by the worker's own thread and read after the join, so it needs no lock. */
    int failures;
} Worker;

/* Each round registers, sends one int holding the round number, and unregisters, so registrations
   change while other threads send. A failed registration still sends but skips the unregister; one
   round can add two failures. */
static void* work(void* argument) {
    Worker* worker = argument;
    for (int round = 0; round < worker->rounds; ++round) {
        int64_t id = qvma_register(worker->set);
        if (id < 0) ++worker->failures;
        QvmaWrite value = {QVMA_INT, {round, 0, 0, 0}};
        if (qvma_send(worker->type, &value, 1, 1) != 1) ++worker->failures;
        if (id >= 0) unregisterCallbacks((int32_t)id);
    }
    return NULL;
}

int qvma_run_threads(int threads, int firstSet, int rounds, int32_t type) {
    Worker workers[QVMA_SETS];
    int started = 0;
    int failures = 0;
    /* Worker i uses set firstSet + i, so no two share a set. The range is capped at QVMA_SETS: if
       that is 8, asking for 4 threads from set 6 starts only 2, without counting a failure. */
    for (int i = 0; i < threads && firstSet + i < QVMA_SETS; ++i) {
        workers[i].set = firstSet + i;
        workers[i].rounds = rounds;
        workers[i].type = type;
        workers[i].failures = 0;
        if (pthread_create(&workers[i].thread, NULL, work, &workers[i]) != 0) {
            ++failures;
            break;
        }
        ++started;
    }
    /* The workers live on this stack frame, so the started threads must be joined before
       returning, also after a failed pthread_create. */
    for (int i = 0; i < started; ++i) {
        pthread_join(workers[i].thread, NULL);
        failures += workers[i].failures;
    }
    return failures;
}
