#pragma once
// Points the backend settings at a mock backend for one test and restores them afterwards.

#include <QByteArray>
#include <QList>
#include <QTemporaryDir>
#include <utility>

#include "backend_settings.hpp"
#include "foundation/clock.hpp"
#include "foundation/preference_store.hpp"
#include "http_client.hpp"
#include "platform/secret_store.hpp"

namespace brenlow::foundation::testing {

class ScopedBackendEnv {
  public:
    explicit ScopedBackendEnv(QList<std::pair<QByteArray, QByteArray>> vars) : vars_(std::move(vars)) {
        for (const auto& [k, v] : vars_)
            qputenv(k.constData(), v);
        reloadBackendSettings();
        // Production limits: a loaded machine may take seconds for a handshake; a test that
        // needs a shorter limit sets it and gets it back here.
        saved_ = httpLimits();
    }
    ~ScopedBackendEnv() {
        for (const auto& [k, v] : vars_)
            qunsetenv(k.constData());
        reloadBackendSettings();
        httpLimits() = saved_;
    }

  private:
    QList<std::pair<QByteArray, QByteArray>> vars_;
    HttpLimits saved_;
};

// What every backend operation is built over: an in-memory preference store, a secret store
// in a temporary folder and a clock the test moves.
struct BackendState {
    QTemporaryDir dir;
    PreferenceStore prefs;
    std::unique_ptr<platform::SecretStore> secrets =
        platform::open_secret_store(dir.filePath("secrets").toStdString());
    ManualClock clock;
};

}  // namespace brenlow::foundation::testing
