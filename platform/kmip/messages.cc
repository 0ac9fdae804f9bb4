/*
 * Builds KMIP request messages as TTLV bytes and checks and unpacks the response messages.
 * EncodeRequest writes one header and one batch item for a Request. DecodeResponse validates the
 * response header and its single batch item, then copies the status, reason, message and payload
 * into a Response. DescribeFailure turns a failed Response into text. BuildTree maps a successful
 * payload into named path nodes, with a separate builder for each operation; no state is shared
 * between calls.
 */
#include "platform/kmip/messages.h"

#include <cstdio>

namespace Qlc {
namespace {

namespace T = Ttlv::Tag;
using Ttlv::Item;
using Ttlv::Type;

// Enumeration values written into requests: the credential type and the key format asked for by
// Get.
constexpr uint32_t kCredentialUsernamePassword = 1;
constexpr uint32_t kKeyFormatRaw = 1;

// Any other status prints "unknown" here, but DescribeFailure still shows its number.
const char* StatusName(uint32_t status) {
  switch (status) {
    case 0:
      return "Success";
    case 1:
      return "Operation Failed";
    case 2:
      return "Operation Pending";
    case 3:
      return "Operation Undone";
    default:
      return "unknown";
  }
}

const char* ReasonName(int64_t reason) {
  switch (reason) {
    case 0x01:
      return "Item Not Found";
    case 0x02:
      return "Response Too Large";
    case 0x03:
      return "Authentication Not Successful";
    case 0x04:
      return "Invalid Message";
    case 0x05:
      return "Operation Not Supported";
    case 0x06:
      return "Missing Data";
    case 0x07:
      return "Invalid Field";
    case 0x08:
      return "Feature Not Supported";
    case 0x09:
      return "Operation Canceled By Requester";
    case 0x0A:
      return "Cryptographic Failure";
    case 0x0B:
      return "Illegal Operation";
    case 0x0C:
      return "Permission Denied";
    case 0x0D:
      return "Object Archived";
    case 0x0E:
      return "Index Out Of Bounds";
    case 0x0F:
      return "Application Namespace Not Supported";
    case 0x10:
      return "Key Format Type Not Supported";
    case 0x11:
      return "Key Compression Type Not Supported";
    case 0x100:
      return "General Failure";
    default:
      return "unknown";
  }
}

// The member `tag` of `parent` when it has type `type`; null when absent. A
// member of another type is an error.
bool Member(const Item& parent, uint32_t tag, Type type, const Item** out, std::string* error) {
  *out = parent.Find(tag);
  // A present item of the wrong type is an error rather than being treated as absent. The message
  // gives the tag in hex and the numbers of both types.
  if (*out != nullptr && (*out)->type != type) {
    char buf[96];
    std::snprintf(buf, sizeof buf, "invalid KMIP response: item %06X has type %u, expected %u", tag,
                  static_cast<unsigned>((*out)->type), static_cast<unsigned>(type));
    *error = buf;
    return false;
  }
  return true;
}

// Member plus a presence check; `what` names the missing item in the error text.
bool Required(const Item& parent, uint32_t tag, Type type, const Item** out, std::string* error,
              const char* what) {
  if (!Member(parent, tag, type, out, error)) return false;
  if (*out == nullptr) {
    *error = std::string("invalid KMIP response: missing ") + what;
    return false;
  }
  return true;
}

// Declared ahead because AddStructure and AddValue call each other to walk nested structures to
// any depth.
void AddValue(Node* parent, std::string name, const Item& value);

void AddStructure(Node* node, const Item& item) {
  for (const Item& c : item.children) {
    char name[16];
    // Children are named after their tags, so tag 0x42000A becomes "Tag_42000A". Sixteen bytes
    // hold the widest hex a uint32 can print.
    std::snprintf(name, sizeof name, "Tag_%06X", c.tag);
    AddValue(node, name, c);
  }
}

void AddValue(Node* parent, std::string name, const Item& value) {
  // Big integers are kept as raw bytes, like byte strings. Any type that is not integral, text,
  // byte string or big integer becomes a structure node, and AddStructure adds its children.
  if (value.IsIntegral()) {
    parent->Add(std::move(name), Node::Kind::kInteger).integer = value.integer;
  } else if (value.type == Type::kTextString) {
    parent->Add(std::move(name), Node::Kind::kText).bytes = value.bytes;
  } else if (value.type == Type::kByteString || value.type == Type::kBigInteger) {
    parent->Add(std::move(name), Node::Kind::kBytes).bytes = value.bytes;
  } else {
    AddStructure(&parent->Add(std::move(name), Node::Kind::kStructure), value);
  }
}

// An item that is missing or of another type is skipped silently, so the caller finds the path
// absent instead of getting an error.
void AddIfType(Node* parent, const char* name, const Item* item, Type type) {
  if (item != nullptr && item->type == type) AddValue(parent, name, *item);
}

void BuildGet(const Item& payload, Node* root) {
  AddIfType(root, "Object_Type", payload.Find(T::kObjectType), Type::kEnumeration);
  AddIfType(root, "Unique_Identifier", payload.Find(T::kUniqueIdentifier), Type::kTextString);
  const Item* key = payload.Find(T::kSymmetricKey);
  // Each early return keeps whatever was already added: a key with no key block still yields an
  // empty "Symmetric_Key" node.
  if (key == nullptr || key->type != Type::kStructure) return;
  Node& sym = root->Add("Symmetric_Key", Node::Kind::kStructure);
  const Item* block = key->Find(T::kKeyBlock);
  if (block == nullptr || block->type != Type::kStructure) return;
  AddIfType(&sym, "Format", block->Find(T::kKeyFormatType), Type::kEnumeration);
  AddIfType(&sym, "Algorithm", block->Find(T::kCryptographicAlgorithm), Type::kEnumeration);
  AddIfType(&sym, "Length", block->Find(T::kCryptographicLength), Type::kInteger);
  // Wrapped key material is not the key itself; only plain material is offered.
  if (block->Find(T::kKeyWrappingData) != nullptr) return;
  const Item* value = block->Find(T::kKeyValue);
  if (value == nullptr || value->type != Type::kStructure) return;
  const Item* material = value->Find(T::kKeyMaterial);
  // Raw key material is the key's bytes; a transparent symmetric key holds
  // them in a structure.
  if (material != nullptr && material->type == Type::kStructure) material = material->Find(T::kKey);
  // After a transparent key is unwrapped, material points at its Key member. If that member is
  // absent or is not a byte string, no "Key" path is added.
  AddIfType(&sym, "Key", material, Type::kByteString);
}

void BuildAttributes(const Item& payload, Node* root) {
  AddIfType(root, "Unique_Identifier", payload.Find(T::kUniqueIdentifier), Type::kTextString);
  // The Attributes node is added even when no attribute qualifies, so it is present but empty.
  Node& attrs = root->Add("Attributes", Node::Kind::kStructure);
  for (const Item& a : payload.children) {
    if (a.tag != T::kAttribute || a.type != Type::kStructure) continue;
    const Item* name = a.Find(T::kAttributeName);
    const Item* value = a.Find(T::kAttributeValue);
    // Entries without a text name, or with no value, are dropped. The value may be of any type,
    // and AddValue maps it.
    if (name == nullptr || name->type != Type::kTextString || value == nullptr) continue;
    std::string n(name->Text());
    // For example, "Cryptographic Length" is offered as "Attributes/Cryptographic_Length".
    for (char& c : n) c = c == ' ' ? '_' : c;
    AddValue(&attrs, n, *value);
  }
}

void BuildVersions(const Item& payload, Node* root) {
  Node* versions = nullptr;
  for (const Item& v : payload.children) {
    if (v.tag != T::kProtocolVersion || v.type != Type::kStructure) continue;
    const Item* major = v.Find(T::kProtocolVersionMajor);
    const Item* minor = v.Find(T::kProtocolVersionMinor);
    if (major == nullptr || minor == nullptr || major->type != Type::kInteger ||
        minor->type != Type::kInteger) {
      continue;
    }
    // The Versions node is created only once a well-formed version is seen, so an empty list
    // leaves no "Versions" path at all.
    if (versions == nullptr) versions = &root->Add("Versions", Node::Kind::kStructure);
    // Major 1 and minor 4 give the text "1.4". Versions keep the order in which the server sent
    // them.
    std::string text = std::to_string(major->integer) + "." + std::to_string(minor->integer);
    versions->Add("Version", Node::Kind::kText).bytes.assign(text.begin(), text.end());
  }
}

}  // namespace

Groundwork::SecureBytes EncodeRequest(const Request& r) {
  Ttlv::Writer w;
  // Each Begin is closed by a matching End in reverse order. The three Ends at the bottom close
  // the payload, the batch item and the message.
  w.Begin(T::kRequestMessage);
  w.Begin(T::kRequestHeader);
  w.Begin(T::kProtocolVersion);
  w.Integer(T::kProtocolVersionMajor, r.versionMajor);
  w.Integer(T::kProtocolVersionMinor, r.versionMinor);
  w.End();
  // The credential sits inside the request header, between the protocol version and the batch
  // count.
  if (r.withCredential) {
    w.Begin(T::kAuthentication);
    w.Begin(T::kCredential);
    w.Enumeration(T::kCredentialType, kCredentialUsernamePassword);
    w.Begin(T::kCredentialValue);
    w.Text(T::kUsername, r.username.view());
    w.Text(T::kPassword, r.password.view());
    w.End();
    w.End();
    w.End();
  }
  // The count is always 1. This matches the single batch item written below, and DecodeResponse
  // demands the same of the answer.
  w.Integer(T::kBatchCount, 1);
  w.End();
  w.Begin(T::kBatchItem);
  w.Enumeration(T::kOperation, static_cast<uint32_t>(r.operation));
  w.Begin(T::kRequestPayload);
  switch (r.operation) {
    case Operation::kGet:
      w.Text(T::kUniqueIdentifier, r.uniqueIdentifier);
      // Get always asks for the raw key format, which BuildGet reads as plain key bytes.
      w.Enumeration(T::kKeyFormatType, kKeyFormatRaw);
      break;
    case Operation::kGetAttributes:
      w.Text(T::kUniqueIdentifier, r.uniqueIdentifier);
      // When no names are written, the request asks for every attribute.
      for (const std::string& name : r.attributeNames) w.Text(T::kAttributeName, name);
      break;
    case Operation::kDiscoverVersions:
      break;
  }
  w.End();
  w.End();
  w.End();
  return w.Take();
}

bool DecodeResponse(std::span<const uint8_t> message, Operation expected, Response* out,
                    std::string* error) {
  Item root;
  // Ttlv::Decode sets `error` itself when the bytes are malformed.
  if (!Ttlv::Decode(message, &root, error)) return false;
  if (root.tag != T::kResponseMessage || root.type != Type::kStructure) {
    *error = "invalid KMIP response: not a response message";
    return false;
  }
  const Item *header, *version, *major, *minor, *count;
  // The checks short-circuit, so each lookup dereferences only an item that the previous check
  // found. The message from the first failure is the one the caller sees.
  if (!Required(root, T::kResponseHeader, Type::kStructure, &header, error, "response header") ||
      !Required(*header, T::kProtocolVersion, Type::kStructure, &version, error,
                "protocol version") ||
      !Required(*version, T::kProtocolVersionMajor, Type::kInteger, &major, error,
                "protocol version major") ||
      !Required(*version, T::kProtocolVersionMinor, Type::kInteger, &minor, error,
                "protocol version minor") ||
      !Required(*header, T::kBatchCount, Type::kInteger, &count, error, "batch count")) {
    return false;
  }
  // Both the header's count and the actual number of batch items must be 1; a header claiming 1
  // over two items fails.
  if (count->integer != 1 || root.Count(T::kBatchItem) != 1) {
    *error = "invalid KMIP response: expected exactly one batch item";
    return false;
  }
  const Item *item, *operation, *status, *reason, *text, *payload;
  // Only the batch item and its result status are required. The operation, reason, message and
  // payload may be absent.
  if (!Required(root, T::kBatchItem, Type::kStructure, &item, error, "batch item") ||
      !Member(*item, T::kOperation, Type::kEnumeration, &operation, error) ||
      !Required(*item, T::kResultStatus, Type::kEnumeration, &status, error, "result status") ||
      !Member(*item, T::kResultReason, Type::kEnumeration, &reason, error) ||
      !Member(*item, T::kResultMessage, Type::kTextString, &text, error) ||
      !Member(*item, T::kResponsePayload, Type::kStructure, &payload, error)) {
    return false;
  }
  // An absent operation is accepted, but a present one must be the operation requested. A Get
  // answer (10) to a Get Attributes request (11) fails here.
  if (operation != nullptr && operation->integer != static_cast<int64_t>(expected)) {
    *error = "invalid KMIP response: it answers operation " + std::to_string(operation->integer) +
             " instead of " + std::to_string(static_cast<uint32_t>(expected));
    return false;
  }
  *out = Response();
  out->resultStatus = static_cast<uint32_t>(status->integer);
  // -1 means the server gave no reason, and DescribeFailure then leaves the reason clause out.
  out->resultReason = reason != nullptr ? reason->integer : -1;
  if (text != nullptr) out->resultMessage.assign(text->Text());
  if (payload != nullptr) out->payload = *payload;
  return true;
}

std::string DescribeFailure(const Response& r) {
  std::string text = "operation failed: status " + std::to_string(r.resultStatus) + " (" +
                     StatusName(r.resultStatus) + ")";
  if (r.resultReason >= 0) {
    text += ", reason " + std::to_string(r.resultReason) + " (" + ReasonName(r.resultReason) + ")";
  }
  if (!r.resultMessage.empty()) {
    // At most 200 characters are shown. A 250-character message shows its first 200 followed by
    // "...".
    constexpr size_t kMaxShown = 200;
    std::string shown;
    for (char c : r.resultMessage) {
      if (shown.size() == kMaxShown) break;
      // c is a plain char, so bytes from 0x80 up become '?' whether char is signed or unsigned, as
      // do control characters.
      shown.push_back(c >= 0x20 && c < 0x7f ? c : '?');
    }
    text += ", message '" + shown + (r.resultMessage.size() > kMaxShown ? "...'" : "'");
  }
  return text;
}

// Paths the payload lacks are simply absent from the tree; no error is reported here.
std::unique_ptr<Tree> BuildTree(Operation operation, const Ttlv::Item& payload) {
  auto tree = std::make_unique<Tree>();
  switch (operation) {
    case Operation::kGet:
      BuildGet(payload, &tree->root);
      break;
    case Operation::kGetAttributes:
      BuildAttributes(payload, &tree->root);
      break;
    case Operation::kDiscoverVersions:
      BuildVersions(payload, &tree->root);
      break;
  }
  // Runs only after every node has been added.
  tree->Link();
  return tree;
}

}  // namespace Qlc
