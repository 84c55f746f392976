/* A managed agent played in C through the agent core's public header alone: callback sets that
   record what the agent publishes, message framing, and threads that do both at once.
   Any thread; the records are kept under one mutex. */
#ifndef QV_TEST_MANAGEDAGENT_H
#define QV_TEST_MANAGEDAGENT_H

#include <qvdotnetagent.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Callback sets: each has seven functions of its own. */
#define QVMA_SETS 8

enum QvmaCallback {
    QVMA_ON_STRING,
    QVMA_ON_SENSOR,
    QVMA_ON_INT,
    QVMA_ON_LONG,
    QVMA_ON_BOOL,
    QVMA_ON_INT_ARRAY,
    QVMA_ON_BLOCK
};

/* One call a set received. index is the count of an int array and the size of a block. value is
   the value of an int, long or bool, the kind of a sensor entry, the number of set bits of a
   block. values are the first entries of an int array, the first set bits of a block, or a
   sensor entry's three values. Texts are cut to the fields' size; "(null)" for a null text. */
typedef struct QvmaRecord {
    int32_t callback;
    int32_t id;
    int64_t index;
    int64_t value;
    int32_t values[4];
    char text[64];
    char second[64];
    char third[64];
} QvmaRecord;

/* registerCallbacks with set's seven functions. */
int64_t qvma_register(int set);
size_t qvma_count(int set);
/* Record i of set; 0 when there is none. */
int qvma_record(int set, size_t i, QvmaRecord* out);

/* Writers of the framing exports. */
enum QvmaWriter {
    QVMA_BYTE,
    QVMA_BYTE2,
    QVMA_BYTE3,
    QVMA_BYTE4,
    QVMA_SHORT,
    QVMA_INT,
    QVMA_INT2,
    QVMA_INT3,
    QVMA_VARINT,
    QVMA_VARINT2,
    QVMA_VARINT3,
    QVMA_VARUINT,
    QVMA_LONG,
    QVMA_LONG2,
    /* skipInt, and fixupInt of the last skipped word with values[0] */
    QVMA_SKIP,
    QVMA_FIXUP
};
typedef struct QvmaWrite {
    int32_t writer;
    int64_t values[4];
} QvmaWrite;

/* One write through its export: the export's result. */
int32_t qvma_write(QvMessage* message, const QvmaWrite* write);
/* Opens a message of type, writes type as its first int, then the writes; commits it when commit
   is set and every write succeeded, else rolls it back. 1 committed, 0 rolled back, -1 no
   message. */
int32_t qvma_send(int32_t type, const QvmaWrite* writes, size_t count, int commit);

/* threads threads, thread i using set firstSet + i: each, rounds times, registers its set, sends
   one message of type holding the round and unregisters the set. The number of registrations
   and sends that failed. */
int qvma_run_threads(int threads, int firstSet, int rounds, int32_t type);

#ifdef __cplusplus
}
#endif

#endif
