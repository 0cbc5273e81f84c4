// Signing keys and signed publications.

#include "tools/ombrel-server/release_signing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "api/signed_release.h"
#include "platform/crypto.h"
#include "tests/tools/ombrel-server/server_test_support.h"
#include "tools/ombrel-server/release_store.h"

namespace ombrel::server {
namespace {

using ombrel::testing::CollectingMessages;
using ombrel::testing::TempFolder;

TEST(ReleaseSigningTest, KeygenWritesAPrivateAndAPublicKeyAndNeverOverwrites) {
    TempFolder tmp;
    std::string publicKey, error;
    ASSERT_TRUE(GenerateSigningKey(tmp / "k", publicKey, error)) << error;
    struct stat st;
    ASSERT_EQ(stat((tmp / "k").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(tmp.Read("k").rfind("-----BEGIN PRIVATE KEY-----", 0), 0u);
    EXPECT_EQ(tmp.Read("k.pub"), publicKey + "\n");

    std::string signature, signer;
    ASSERT_TRUE(SignWithKeyFile(tmp / "k", "text", signature, signer, error)) << error;
    EXPECT_EQ(signer, publicKey);
    std::string key, sig;
    ASSERT_TRUE(Base64Decode(publicKey, key));
    ASSERT_TRUE(Base64Decode(signature, sig));
    EXPECT_EQ(sig.size(), 64u);
    EXPECT_TRUE(VerifyEcdsaP256(key, "text", sig, error)) << error;
    EXPECT_FALSE(VerifyEcdsaP256(key, "texT", sig, error));

    const std::string before = tmp.Read("k");
    std::string other;
    EXPECT_FALSE(GenerateSigningKey(tmp / "k", other, error));
    EXPECT_EQ(tmp.Read("k"), before);
    EXPECT_FALSE(SignWithKeyFile(tmp / "k.pub", "text", signature, signer, error));
    EXPECT_FALSE(SignWithKeyFile(tmp / "missing", "text", signature, signer, error));
}

// publish --sign: the release keeps the signed text and signature, every version document of
// it carries them; a publication with an unusable key changes nothing.
TEST(ReleaseSigningTest, SignedPublicationsAndTheirDocuments) {
    TempFolder tmp;
    std::string publicKey, error;
    ASSERT_TRUE(GenerateSigningKey(tmp / "k", publicKey, error)) << error;
    tmp.Write("tool", "tool 1\n");
    TPublishRequest request;
    request.Store = tmp / "store";
    request.Project = "demo";
    request.Version = "1.0";
    request.Packages = {testing::FilePackage("tool", tmp / "tool", "bin/tool")};
    request.SignKeyFile = tmp / "k";
    CollectingMessages sink;
    ASSERT_TRUE(Publish(request, sink)) << sink.Dump();

    TStoreIndex index;
    ASSERT_TRUE(LoadIndex(request.Store, index, error)) << error;
    const TRelease& release = index.Releases.at(0);
    EXPECT_EQ(release.SignedText, "ombrel-release 1\nproject demo\nchannel stable\nversion 1.0\n"
                                  "package 1 tool 1.0 7 " + Sha256Hex("tool 1\n") + "\n");
    TSignedRelease read;
    EXPECT_TRUE(VerifyReleaseText(release.SignedText, release.Signature, publicKey, read, error))
        << error;

    testing::TRunningServer server(request.Store);
    auto res = server.Client()->Get("/api/update/install/demo");
    ASSERT_TRUE(res);
    auto doc = nlohmann::json::parse(res->body);
    EXPECT_EQ(doc["signed_release"], release.SignedText);
    EXPECT_EQ(doc["signature"], release.Signature);

    tmp.Write("tool", "tool 2\n");
    request.Version = "1.1";
    request.SignKeyFile = tmp / "k.pub";
    const std::string before = tmp.Read("store/index.json");
    EXPECT_FALSE(Publish(request, sink));
    EXPECT_EQ(tmp.Read("store/index.json"), before);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(tmp / "store/files"), {}), 1);
}

}  // namespace
}  // namespace ombrel::server
