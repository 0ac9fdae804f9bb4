/*
 * Builds TTLV-encoded KMIP response messages for the fake key server and reads back the request
 * messages it receives. Message lays out every response as a header followed by one batch item.
 * Success, Failure, Versions, Key and State differ only in the status and the payload callback
 * they hand to Message. ReadRequest decodes a request with the library's TTLV decoder and extracts
 * the operation, the object id, the requested attribute names and any username and password
 * credential. KeyServer joins the two: its handler reads each request and picks its reply from the
 * operation and the id.
 */
#include "tests/support/kmip_messages.h"

namespace ZyrdTest::Kmip {
namespace {

namespace T = Qlc::Ttlv::Tag;
using Qlc::Ttlv::Item;
using Qlc::Ttlv::Writer;

// The header always reports protocol version 1.1 and a batch count of 1, whatever operation or
// versions the payload carries, because exactly one batch item follows.
std::vector<uint8_t> Message(Operation op, uint32_t status, const PayloadWriter& payload,
                             uint32_t reason = 0, const std::string& text = "") {
  Writer w;
  w.Begin(T::kResponseMessage);
  w.Begin(T::kResponseHeader);
  w.Begin(T::kProtocolVersion);
  w.Integer(T::kProtocolVersionMajor, 1);
  w.Integer(T::kProtocolVersionMinor, 1);
  w.End();
  w.DateTime(T::kTimeStamp, 1700000000);
  w.Integer(T::kBatchCount, 1);
  w.End();
  w.Begin(T::kBatchItem);
  w.Enumeration(T::kOperation, static_cast<uint32_t>(op));
  w.Enumeration(T::kResultStatus, status);
  // A nonzero status takes this branch and never calls `payload`, which is why Failure can pass
  // nullptr; status 0 wraps whatever the callback writes in a Response Payload structure, and the
  // two End calls after it close the batch item and then the message.
  if (status != 0) {
    w.Enumeration(T::kResultReason, reason);
    w.Text(T::kResultMessage, text);
  } else {
    w.Begin(T::kResponsePayload);
    payload(w);
    w.End();
  }
  w.End();
  w.End();
  // bytes() refers into the local writer, so its contents are copied into a new vector before `w`
  // goes out of scope.
  const auto& bytes = w.bytes();
  return {bytes.begin(), bytes.end()};
}

// Leaves both Symmetric Key and Key Block open: callers write the key value and algorithm fields,
// then must call End twice, closing Key Block first and Symmetric Key second.
void KeyBlockStart(Writer& w, const std::string& id, uint32_t objectType = 2,
                   uint32_t format = 1) {
  w.Enumeration(T::kObjectType, objectType);
  w.Text(T::kUniqueIdentifier, id);
  w.Begin(T::kSymmetricKey);
  w.Begin(T::kKeyBlock);
  w.Enumeration(T::kKeyFormatType, format);
}

}  // namespace

std::vector<uint8_t> Success(Operation op, const PayloadWriter& payload) {
  return Message(op, 0, payload);
}

std::vector<uint8_t> Failure(Operation op, uint32_t reason, const std::string& message) {
  return Message(op, 1, nullptr, reason, message);
}

// Each pair becomes one Protocol Version structure, in the given order; an empty list gives a
// success payload with no versions at all.
std::vector<uint8_t> Versions(const std::vector<std::pair<int, int>>& versions) {
  return Success(Operation::kDiscoverVersions, [&](Writer& w) {
    for (auto [major, minor] : versions) {
      w.Begin(T::kProtocolVersion);
      w.Integer(T::kProtocolVersionMajor, major);
      w.Integer(T::kProtocolVersionMinor, minor);
      w.End();
    }
  });
}

std::vector<uint8_t> Key(const std::string& id, const std::vector<uint8_t>& key,
                         bool withMaterial) {
  return Success(Operation::kGet, [&](Writer& w) {
    KeyBlockStart(w, id);
    // Without material both the Key Value structure and the Cryptographic Length are left out, so
    // the key block holds only the format and the algorithm.
    if (withMaterial) {
      w.Begin(T::kKeyValue);
      w.Bytes(T::kKeyMaterial, key);
      w.End();
    }
    w.Enumeration(T::kCryptographicAlgorithm, 3);  // AES
    // The length is announced in bits, so a 32-byte key gives 256.
    if (withMaterial) w.Integer(T::kCryptographicLength, static_cast<int32_t>(key.size() * 8));
    w.End();
    w.End();
  });
}

std::vector<uint8_t> Key(const KeyAnswer& a) {
  return Success(Operation::kGet, [&](Writer& w) {
    KeyBlockStart(w, a.id, a.objectType, a.format);
    w.Begin(T::kKeyValue);
    // Format 7 nests the bytes as a Key field inside a Key Material structure, and any other
    // format writes them directly as Key Material, so an answer can pair either layout with
    // whatever format it announces.
    if (a.format == 7) {
      w.Begin(T::kKeyMaterial);
      w.Bytes(T::kKey, a.key);
      w.End();
    } else {
      w.Bytes(T::kKeyMaterial, a.key);
    }
    w.End();
    w.Enumeration(T::kCryptographicAlgorithm, a.algorithm);
    // A negative length falls back to the key's own size in bits (16 bytes announce 128); zero or
    // positive values are sent as given even when they disagree with the key.
    w.Integer(T::kCryptographicLength,
              a.length >= 0 ? a.length : static_cast<int32_t>(a.key.size() * 8));
    w.End();
    w.End();
  });
}

std::vector<uint8_t> State(const std::string& id, int state) {
  return Success(Operation::kGetAttributes, [&](Writer& w) {
    w.Text(T::kUniqueIdentifier, id);
    w.Begin(T::kAttribute);
    w.Text(T::kAttributeName, "State");
    w.Enumeration(T::kAttributeValue, static_cast<uint32_t>(state));
    w.End();
  });
}

// Returns with `valid` false when the bytes do not decode, the root is not a Request Message, the
// header, batch item or operation is missing, or an Authentication lacks a username or password.
// Credentials are checked before the operation is read, so a malformed credential rejects the
// whole request.
SeenRequest ReadRequest(const std::vector<uint8_t>& request) {
  SeenRequest seen;
  Item root;
  std::string error;
  if (!Qlc::Ttlv::Decode(request, &root, &error) || root.tag != T::kRequestMessage) return seen;
  const Item* header = root.Find(T::kRequestHeader);
  const Item* batch = root.Find(T::kBatchItem);
  if (!header || !batch || !batch->Find(T::kOperation)) return seen;
  if (const Item* auth = header->Find(T::kAuthentication)) {
    const Item* cred = auth->Find(T::kCredential);
    const Item* value = cred ? cred->Find(T::kCredentialValue) : nullptr;
    if (!value || !value->Find(T::kUsername) || !value->Find(T::kPassword)) return seen;
    seen.hasCredential = true;
    seen.username = std::string(value->Find(T::kUsername)->Text());
    seen.password = std::string(value->Find(T::kPassword)->Text());
  }
  seen.operation = static_cast<Operation>(batch->Find(T::kOperation)->integer);
  if (const Item* payload = batch->Find(T::kRequestPayload)) {
    if (const Item* id = payload->Find(T::kUniqueIdentifier)) seen.id = std::string(id->Text());
    // Only direct children of the payload are scanned; every Attribute Name among them is kept, in
    // order.
    for (const Item& c : payload->children) {
      if (c.tag == T::kAttributeName) seen.attributeNames.emplace_back(c.Text());
    }
  }
  seen.valid = true;
  return seen;
}

// Captures id, key and state by value so the handler outlives the caller's arguments. The checks
// run in order: an unreadable request closes the connection, Discover Versions is answered before
// any id is compared, and an unknown id fails whatever the operation. A matching Get returns the
// raw key, and every other operation gets the State attribute.
FakeKmipServer::Handler KeyServer(std::string id, std::vector<uint8_t> key, int state) {
  return [id, key, state](const std::vector<uint8_t>& request) {
    SeenRequest seen = ReadRequest(request);
    FakeReply reply;
    if (!seen.valid) {
      reply.close = true;
    } else if (seen.operation == Operation::kDiscoverVersions) {
      reply.bytes = Versions({{1, 2}, {1, 1}});
    } else if (seen.id != id) {
      reply.bytes = Failure(seen.operation, 1, "Could not locate object: " + seen.id);
    } else if (seen.operation == Operation::kGet) {
      reply.bytes = Key(id, key);
    } else {
      reply.bytes = State(id, state);
    }
    return reply;
  };
}

}  // namespace ZyrdTest::Kmip
