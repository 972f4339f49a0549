// RSA host keys found by a race of searches: the search for a key's two primes takes a random
// time (for 4096 bits anywhere from a fraction of a second to several seconds), so start-up runs
// several independent searches at once and keeps the first key found.
#pragma once

#include <string_view>

#include "base/error.h"
#include "sshd/host_key.h"

namespace mfs {

// A new RSA key of `bitSize` bits (two primes, public exponent 65537, from the system's random
// source), searched for by `searches` threads at once; the others stop at their next candidate
// once one has found its key. Not validated here.
Result<RsaPrivateKey> SearchRsaKey(int bitSize, unsigned searches);

// One search for each core this process may run on, at most four: more would take cores from
// the rest of the machine for a gain that shrinks with every further search.
unsigned KeySearchesForThisProcess();

// The context, then ": " and the reason of the first entry in this thread's OpenSSL error queue
// when there is one; the queue is cleared.
Error OpenSslError(std::string_view context);

}  // namespace mfs
