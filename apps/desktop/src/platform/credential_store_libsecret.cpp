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

using HeldCancellable = std::unique_ptr<GCancellable, void (*)(void*)>;

HeldCancellable held(GCancellable* cancellable) { return HeldCancellable(G_CANCELLABLE(g_object_ref(cancellable)), g_object_unref); }

// A call that was cancelled may still hold the old one, which must stay cancelled.
void renew(GCancellable*& cancellable) {
    if (!g_cancellable_is_cancelled(cancellable)) return;
    g_object_unref(cancellable);
    cancellable = g_cancellable_new();
}

}  // namespace

class LibsecretCredentialStore::Call {
public:
    Call(LibsecretCredentialStore& store, bool change) : store_(store) {
        std::lock_guard lock(store.mutex_);
        counted_ = change && !store.closed_;
        if (counted_) ++store.changing_;
        cancellable_ = G_CANCELLABLE(g_object_ref(counted_ ? store.changes_ : store.calls_));
    }
    ~Call() {
        g_object_unref(cancellable_);
        if (!counted_) return;
        {
            std::lock_guard lock(store_.mutex_);
            --store_.changing_;
        }
        store_.changes_ended_.notify_all();
    }
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;

    GCancellable* get() const { return cancellable_; }

private:
    LibsecretCredentialStore& store_;
    bool counted_ = false;
    GCancellable* cancellable_ = nullptr;
};

LibsecretCredentialStore::LibsecretCredentialStore() : calls_(g_cancellable_new()), changes_(g_cancellable_new()) {}

LibsecretCredentialStore::~LibsecretCredentialStore() {
    g_object_unref(calls_);
    g_object_unref(changes_);
}

void LibsecretCredentialStore::close(std::chrono::milliseconds grace) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    HeldCancellable calls = held(calls_);
    lock.unlock();
    g_cancellable_cancel(calls.get());
    lock.lock();
    changes_ended_.wait_for(lock, grace, [this] { return changing_ == 0; });
    HeldCancellable changes = held(changes_);
    lock.unlock();
    g_cancellable_cancel(changes.get());
}

void LibsecretCredentialStore::reopen() {
    std::lock_guard lock(mutex_);
    closed_ = false;
    renew(calls_);
    renew(changes_);
}

std::expected<std::optional<std::string>, std::string> LibsecretCredentialStore::read(const std::string& service,
                                                                                      const std::string& account) {
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), Call(*this, false).get(), &error, "service", service.c_str(), "account",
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
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(),
                                             Call(*this, true).get(), &error, "service", service.c_str(), "account",
                                             account.c_str(), nullptr);
    if (!ok || error) return std::unexpected(take_error(error));
    return {};
}

std::expected<void, std::string> LibsecretCredentialStore::remove(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), Call(*this, true).get(), &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return std::unexpected(take_error(error));
    return {};
}

}  // namespace vestral::platform
