// JSON trees that may hold secrets (request parameters such as credentials
// and private keys, results such as data keys, stored configuration) are
// allocated from a memory resource that overwrites every block before it
// returns it to the heap, so no copy of a secret survives in freed memory.
#pragma once

#include <boost/json/serializer.hpp>
#include <boost/json/storage_ptr.hpp>
#include <boost/json/value.hpp>
#include <string>

#include "platform/util/secure_buffer.h"

namespace Groundwork {

// The process-wide wiping resource (stateless, thread-safe). Pass it to
// boost::json::parse as the result's storage (a parser's constructor takes
// only its scratch storage).
boost::json::storage_ptr WipingJsonStorage();

// The same for the JSON of one call (a JSON-RPC request's tree, a result
// holding a data key): its blocks come from the secure pool
// (secure_memory.h), locked and left out of core dumps. Not for bulk trees
// such as a whole configuration: the pool keeps what it maps.
boost::json::storage_ptr SecureJsonStorage();

// Serializes `value` into a string. Whenever the output buffer has to grow,
// the old buffer is wiped before it is released, so the only copy of the text
// is the returned string.
std::string SerializeWiping(const boost::json::value& value);

// Appends the JSON text of `value` to `out`, whose allocator wipes every
// buffer it outgrows.
void AppendJson(const boost::json::value& value, SecureText& out);

}  // namespace Groundwork
