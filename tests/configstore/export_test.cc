/*
 * Tests the store's JSON export text and its import. Texts are put together from the kHead, kScope
 * and kObj pieces and the Provider builder. Each import goes through ExportTest::Import, which
 * resets errors_ first. The tests check the exact shape of an export, that equal contents give
 * equal texts whatever the write order, and that an import replaces only the keys it covers. They
 * also check that every refused text gives exactly one error and leaves the export unchanged.
 */
#include "tests/configstore/store_fixture.h"

namespace {

using namespace ZyrdTest;

// kHead runs up to the comma after "version", and kObj leaves its object open, so callers append
// further fields and the closing brace.
const std::string kHead = R"({"format":"orna-configstore-export","version":1,)";
const std::string kScope = R"("scope":[{"key":"providers","group":"kms","component":"orna"}],)";
const std::string kObj = R"({"key":"providers","group":"kms","component":"orna","instance":"p9")";

// The export text of one provider "p9" that follows the rules unless the
// values of the provider, its server "s" or its key_server, or the other
// sub-objects of its kmip_server, are given otherwise.
constexpr const char* kValues = R"("master_key_id":"k")";
constexpr const char* kServer = R"("name":"s","hostname":"s.example","port":5696)";
constexpr const char* kKeyServer = R"("type":"KMIP")";
// The text has no "scope", so it covers only the providers key through its single object p9. Any
// kmip sub-objects go before the "servers" entry, followed by a comma.
std::string Provider(const std::string& values = kValues, const std::string& server = kServer,
                     const std::string& keyServer = kKeyServer, const std::string& kmip = "") {
  return kHead + R"("objects":[)" + kObj + R"(,"values":{"provider":"p9",)" + values +
         R"(},"subObjects":[{"name":"key_server","instance":"","values":{)" + keyServer +
         R"(},"subObjects":[{"name":"kmip_server","instance":"","values":{},"subObjects":[)" +
         (kmip.empty() ? "" : kmip + ",") + R"({"name":"servers","instance":"s","values":{)" +
         server + "}}]}]}]}]}";
}

class ExportTest : public StoreTest {
 protected:
  bool Import(const std::string& text) {
    errors_.clear();
    // errors_ is cleared on each call, so its size counts only this import's errors.
    return Store().Import(text, errors_);
  }
  std::vector<ErrorInfo> errors_;
};

TEST_F(ExportTest, TextHasTheDocumentedShape) {
  auto p = std::make_shared<ConfigStoreObject>(ProviderId("p1"));
  p->SetValue("master_key_id", std::string("k1"));
  auto ks = p->CreateSubObject(SubObjectId("key_server"));
  ks->SetValue("type", std::string("KMIP"));
  ks->SetValue("connection_timeout", -1L);
  ks->SetValue("server_cert", std::vector<std::string>{"c\"1\n", "c2"});
  ks->CreateSubObject(SubObjectId("kmip_server"))->SetValue("username", std::string("u"));
  Store().WriteObject(p, 0);

  // Value names come out sorted (connection_timeout, server_cert, type) whatever the order they
  // were set in, and quotes and newlines are escaped. The "provider":"p1" value appears even
  // though the test never set it.
  EXPECT_EQ(ExportProviders(),
            kHead + kScope +
                R"("objects":[{"key":"providers","group":"kms","component":"orna","instance":"p1",)"
                R"("values":{"master_key_id":"k1","provider":"p1"},)"
                R"("subObjects":[{"name":"key_server","instance":"",)"
                R"("values":{"connection_timeout":-1,"server_cert":["c\"1\n","c2"],"type":"KMIP"},)"
                R"("subObjects":[{"name":"kmip_server","instance":"","values":{"username":"u"},)"
                R"("subObjects":[]}]}]}]})");
}

TEST_F(ExportTest, EqualContentsGiveEqualTextsAndImportGivesTheTextBack) {
  Store().WriteObject(SampleProvider("p2", 7), 0);
  Store().WriteObject(SampleProvider("p1"), 0);
  const std::string text = ExportProviders();
  // Sub-objects keep their stored order (zeta before alpha) instead of being sorted.
  EXPECT_LT(text.find(R"("instance":"zeta")"), text.find(R"("instance":"alpha")"));  // stored order

  TempDir otherDir;
  auto other = SqliteConfigStore::Open(otherDir / "c.db");
  other->WriteObject(SampleProvider("p1"), 0);  // written in another order
  other->WriteObject(SampleProvider("p2", 7), 0);
  // The other store wrote p1 first and this one wrote p2 first; equal texts show that write order
  // does not change the export.
  EXPECT_EQ(other->Export({ProvidersFilter()}), text);
  other->DeleteObject(ProviderId("p1"));
  std::vector<ErrorInfo> errors;
  // Importing brings back the deleted p1, and a trailing newline after the JSON is accepted.
  ASSERT_TRUE(other->Import(text + "\n", errors));
  EXPECT_EQ(other->Export({ProvidersFilter()}), text);
}

TEST_F(ExportTest, ImportReplacesTheCoveredKeysOnly) {
  Store().WriteObject(SampleProvider("old"), 0);
  auto cert = std::make_shared<ConfigStoreObject>(
      ConfigStoreObjectId("certificate", "attestation", "orna"));
  Store().WriteObject(cert, 0);

  // A scope that names providers but lists no objects deletes every provider and leaves the
  // certificate key alone.
  ASSERT_TRUE(Import(kHead + kScope + R"("objects":[]})"));  // an empty scope empties
  EXPECT_TRUE(Store().GetObjectsByFilter(ProvidersFilter()).empty());
  EXPECT_NE(Store().GetObject(cert->GetConfigStoreObjectId()), nullptr);

  // Without "scope" a text covers the keys of its objects.
  Store().WriteObject(SampleProvider("old"), 0);
  // The text covers the providers key through its object, so "old" is replaced by p9. The smallest
  // 64-bit integer comes back as LONG_MIN.
  ASSERT_TRUE(Import(Provider(R"("master_key_id":"k","n":-9223372036854775808)")));
  auto all = Store().GetObjectsByFilter(ProvidersFilter());
  ASSERT_EQ(all.size(), 1u);
  long n = 0;
  EXPECT_TRUE(all[0]->GetValue("n", &n));
  EXPECT_EQ(n, LONG_MIN);
  // With neither a scope nor objects, the text covers no key, so the provider stays.
  ASSERT_TRUE(Import(kHead + R"("objects":[]})"));
  EXPECT_EQ(Store().GetObjectsByFilter(ProvidersFilter()).size(), 1u);
  EXPECT_NE(Store().GetObject(cert->GetConfigStoreObjectId()), nullptr);
}

TEST_F(ExportTest, RefusedTextsChangeNothingAndSayWhy) {
  Store().WriteObject(SampleProvider("p1"), 0);
  const std::string before = ExportProviders();
  auto withValues = [](const std::string& values) {
    return kHead + R"("objects":[)" + kObj + R"(,"values":)" + values + "}]}";
  };
  auto withSubs = [](const std::string& subs) {
    return kHead + R"("objects":[)" + kObj + R"(,"subObjects":)" + subs + "}]}";
  };
  // Refused texts: not JSON, truncated, trailing text, another format, a version given as a
  // string, an unknown top-level field, an incomplete scope entry, a fraction, a null, an integer
  // above the 64-bit range, a mixed list, an empty value name, a "provider" value other than p9, a
  // repeated object, a repeated sub-object, an empty sub-object name, a missing instance, and 40
  // levels of nesting.
  for (const std::string& text :
       {std::string("not json"), before.substr(0, before.size() - 1), before + "x",
        std::string(R"({"format":"other","version":1,"objects":[]})"),
        std::string(R"({"format":"orna-configstore-export","version":"1","objects":[]})"),
        kHead + R"("objects":[],"extra":0})", kHead + R"("scope":[{"key":"k"}],"objects":[]})",
        withValues(R"({"port":1.5})"), withValues(R"({"port":null})"),
        withValues(R"({"port":18446744073709551615})"), withValues(R"({"l":["a",1]})"),
        withValues(R"({"":"x"})"), withValues(R"({"provider":"p1"})"),
        kHead + R"("objects":[)" + kObj + "}," + kObj + "}]}",
        withSubs(R"([{"name":"a","instance":""},{"name":"a","instance":""}])"),
        withSubs(R"([{"name":"","instance":""}])"), withSubs(R"([{"name":"a"}])"),
        withSubs(std::string(40, '[') + std::string(40, ']'))}) {
    EXPECT_FALSE(Import(text)) << text;
    ASSERT_EQ(errors_.size(), 1u) << text;
    EXPECT_EQ(ExportProviders(), before) << text;
  }
  Import(R"({"format":"orna-configstore-export","version":2,"objects":[]})");
  EXPECT_EQ(errors_[0].message, "version: unsupported version 2");
  // Booleans are refused, and the message gives the path down to the value.
  Import(withValues(R"({"port":true})"));
  EXPECT_EQ(errors_[0].message,
            "objects[0].values.port: a value is a string, an integer or a list of strings");
}

TEST_F(ExportTest, ProvidersThatBreakTheRulesAreRefusedWhole) {
  Store().WriteObject(SampleProvider("p1"), 0);
  const std::string before = ExportProviders();
  // 65537 bytes, one more than the 65536 limit named in the errors.
  const std::string pem(64 * 1024 + 1, 'C');
  // Ten certificates; the case below adds one more, making eleven.
  const std::string certs = R"("c","c","c","c","c","c","c","c","c","c")";
  struct Case {
    std::string text;
    std::string error;  // after "providers/kms/orna/p9" or "provider p9: "
  };
  const std::string kServerPrefix = R"("name":"s","port":5696,"hostname":)";
  const Case cases[] = {
      {Provider(R"("master_key_id":7)"), "\"master_key_id\" must be a string"},
      {Provider(kValues, R"("name":"s","hostname":"s.example","port":"5696")"),
       "\"port\" must be an integer"},
      {Provider(R"("master_key_id":"")"), "master_key_id is empty"},
      {Provider(R"("description":"no key id")"), "\"master_key_id\" is missing"},
      {kHead + R"("objects":[)" + kObj + R"(,"values":{"master_key_id":"k"}}]})",
       "\"key_server\" is missing"},
      {Provider(kValues, kServer, R"("type":"XYZ")"), "the key server type is not KMIP"},
      {Provider(kValues, kServer, R"("type":"KMIP","connection_timeout":86401)"),
       "connection_timeout is out of range"},
      {Provider(kValues, R"("name":"s","port":5696)"), "\"hostname\" is missing"},
      {Provider(kValues, R"("name":"s","hostname":"s.example","port":0)"),
       "a server port is out of range"},
      {Provider(kValues, kServerPrefix + R"("s\n.example")"), "a server hostname is not a host"},
      {Provider(kValues, kServerPrefix + R"("0.0.0.0/0")"), "a server hostname is not a host"},
      {Provider(kValues, kServerPrefix + R"("--flush")"), "a server hostname is not a host"},
      {Provider(kValues, R"("name":"t","hostname":"s.example","port":5696)"),
       "a server name is empty, repeated or not its instance"},
      {Provider(kValues, kServer, R"("type":"KMIP","server_cert":[)" + certs + R"(,"c"])"),
       "more than 10 trusted server certificates"},
      {Provider(kValues, kServer, R"("type":"KMIP","server_cert":[")" + pem + R"("])"),
       "a trusted server certificate is longer than 65536 bytes"},
      {Provider(kValues, kServer, kKeyServer,
                R"({"name":"client_certificate","instance":"","values":)"
                R"({"certificate":"c"},"subObjects":[]})"),
       "\"private_key\" is missing"},
      {Provider(kValues, kServer, kKeyServer,
                R"({"name":"client_CSR","instance":"","values":{"private_key":")" + pem +
                    R"("},"subObjects":[]})"),
       "\"private_key\" is longer than 65536 bytes"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(Import(c.text)) << c.text.substr(0, 400);
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].message.find(c.error), std::string::npos) << errors_[0].message;
    EXPECT_EQ(ExportProviders(), before);
  }
  // What the rules do not name is not checked, and exactly ten certificates pass.
  EXPECT_TRUE(Import(Provider(R"("master_key_id":"k","note":["x"])",
                              std::string(kServer) + R"(,"weight":"high")",
                              R"("type":"KMIP","server_cert":[)" + certs + "]")));
}

}  // namespace
