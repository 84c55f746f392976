// Hash functions with the portable runtime's hash-function signature, for util::HashMap.
// Each reads only the bytes its key type has; a null key hashes to 0.
#pragma once

#include <apr.h>

namespace util {

// The value of a 32-bit integer key itself. A key length below 4 bytes hashes to 0.
unsigned int intHashFunc(const char* key, apr_ssize_t* klen);

// A 64-bit integer key: its high 32 bits XOR its low 32 bits. A key length below 8 bytes
// hashes to 0.
unsigned int longHashFunc(const char* key, apr_ssize_t* klen);

// Word-wise text hash: the bytes taken 8 at a time as little-endian 64-bit words,
// acc = (acc + word) * 31 (64-bit wrap-around); the 1 to 7 remaining bytes, as a little-endian
// number, are added shifted to the top of acc; the result is acc's high half XOR its low half.
// *klen of APR_HASH_KEY_STRING (or a null klen) hashes up to the terminating zero and stores the
// length found in *klen. Other components rely on the exact value.
unsigned int stringHash(const char* key, apr_ssize_t* klen);

}  // namespace util
