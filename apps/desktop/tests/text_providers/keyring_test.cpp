// The provider key in the session's real credential store: a private bus with gnome-keyring,
// read back with secret-tool, and found in no file under the home folder.
#include <gtest/gtest.h>

#include <string>

#include "platform/credential_store_libsecret.h"
#include "private_keyring.h"
#include "text_providers/text_provider_commands.h"

namespace vestral::text_providers {
namespace {

using vestral::testing::PrivateKeyring;

TEST(SystemKeyring, ProviderKeyLivesOnlyInTheKeyring) {
    PrivateKeyring keyring;
    ASSERT_TRUE(PrivateKeyring::ready());
    platform::LibsecretCredentialStore store;
    TextProviderBroker broker(store, TextProviderSettings{});
    const std::string secret = "sk-keyring-secret-42";
    auto saved = text_provider_set_credential("main", broker,
                                              {TextProvider::OpenaiCompatible, "work", secret, "https://api.example.com/v1"});
    ASSERT_TRUE(saved) << saved.error().message;
    EXPECT_EQ(PrivateKeyring::lookup("dev.vestral.desktop.text-provider", "openai_compatible:work"),
              R"({"secret":"sk-keyring-secret-42","allowed_endpoint":"https://api.example.com/v1/chat/completions"})");
    EXPECT_EQ(read_provider_credential(store, saved->credential_ref, TextProvider::OpenaiCompatible).value().secret, secret);
    EXPECT_FALSE(keyring.home_holds(secret));
    EXPECT_EQ(text_provider_delete_credential("main", broker, {saved->credential_ref}).value(), true);
    EXPECT_EQ(text_provider_delete_credential("main", broker, {saved->credential_ref}).value(), false);
    EXPECT_EQ(PrivateKeyring::lookup("dev.vestral.desktop.text-provider", "openai_compatible:work"), "");
}

}  // namespace
}  // namespace vestral::text_providers
