#include "platform/credential_store_libsecret.h"

#include <libsecret/secret.h>

namespace vestral::platform {
namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchema = {"app.vestral.Credential",
                                         SECRET_SCHEMA_NONE,
                                         {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                         0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &kSchema;
}

std::string take_error(GError* error) {
    std::string text = error && error->message ? error->message : "unknown credential store error";
    if (error) g_error_free(error);
    return text;
}

}  // namespace

LibsecretCredentialStore::LibsecretCredentialStore() : closing_(g_cancellable_new()) {}

LibsecretCredentialStore::~LibsecretCredentialStore() { g_object_unref(closing_); }

LibsecretCredentialStore::HeldCancellable LibsecretCredentialStore::closing() {
    std::lock_guard lock(mutex_);
    return HeldCancellable(G_CANCELLABLE(g_object_ref(closing_)), g_object_unref);
}

void LibsecretCredentialStore::close() { g_cancellable_cancel(closing().get()); }

void LibsecretCredentialStore::reopen() {
    std::lock_guard lock(mutex_);
    // A call that was cancelled may still hold the old one, which must stay cancelled.
    if (!g_cancellable_is_cancelled(closing_)) return;
    g_object_unref(closing_);
    closing_ = g_cancellable_new();
}

std::expected<std::optional<std::string>, std::string> LibsecretCredentialStore::read(const std::string& service,
                                                                                      const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), closing().get(), &error, "service", service.c_str(), "account",
                                                account.c_str(), nullptr);
    if (error) return std::unexpected(take_error(error));
    if (!secret) return std::optional<std::string>{};
    std::string value(secret);
    secret_password_free(secret);
    return std::optional<std::string>{std::move(value)};
}

std::expected<void, std::string> LibsecretCredentialStore::write(const std::string& service, const std::string& account,
                                                                 const std::string& secret) {
    GError* error = nullptr;
    std::string label = "Vestral " + service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), closing().get(),
                                             &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error) return std::unexpected(take_error(error));
    return {};
}

std::expected<void, std::string> LibsecretCredentialStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), closing().get(), &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
}

}  // namespace vestral::platform
