#pragma once
// Points the backend settings at a mock backend for one test and restores them afterwards.

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>
#include <utility>

#include "foundation/backend_settings.hpp"
#include "foundation/clock.hpp"
#include "foundation/preference_store.hpp"
#include "foundation/http_client.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::testing {

class ScopedBackendEnv {
  public:
    explicit ScopedBackendEnv(QList<std::pair<QByteArray, QByteArray>> vars) : vars_(std::move(vars)) {
        for (const auto& [k, v] : vars_)
            qputenv(k.constData(), v);
        foundation::reloadBackendSettings();
        // Production limits: a loaded machine may take seconds for a handshake; a test that
        // needs a shorter limit sets it and gets it back here.
        saved_ = foundation::httpLimits();
    }
    ~ScopedBackendEnv() {
        for (const auto& [k, v] : vars_)
            qunsetenv(k.constData());
        foundation::reloadBackendSettings();
        foundation::httpLimits() = saved_;
    }

  private:
    QList<std::pair<QByteArray, QByteArray>> vars_;
    foundation::HttpLimits saved_;
};

// What every backend operation is built over: an in-memory preference store, a secret store
// in a temporary folder and a clock the test moves.
struct BackendState {
    QTemporaryDir dir;
    foundation::PreferenceStore prefs;
    std::unique_ptr<platform::SecretStore> secrets =
        platform::open_secret_store(dir.filePath("secrets").toStdString());
    foundation::ManualClock clock;
};

}  // namespace brenlow::testing
