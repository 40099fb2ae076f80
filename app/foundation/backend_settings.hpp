#pragma once
// The built-in values that point at the service: default API bases, subscription bases, the
// direct API host, the web order page base, the subscription port, the subscription key material
// and the scrambler key. Production values are compiled in (the bases in their scrambled form);
// each can be overridden from the environment at start-up so tests point the app at a local
// backend.

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace brenlow::foundation {

struct BackendSettings {
    QStringList defaultApiBases;  // three, in ranking order
    QString firstSubscribeBase;
    QString secondSubscribeBase;
    QString directApiHost;
    QString orderPageBase;            // the web page the order screens open
    int subscribePort = 8443;         // the port subscription bases serve on
    QByteArray subscribeKeyMaterial;  // 32 bytes, or empty when the setting is malformed
    QByteArray scramblerKey;          // UTF-8 bytes of the 16-character key
};

// Built once from the compiled-in values and the environment, then kept for the process.
const BackendSettings& backendSettings();

// Rebuilds the settings from the environment (tests change it between cases).
void reloadBackendSettings();

// A compiled-in value of another component, restored from its scrambled hex form with the
// built-in key; the empty text when it does not restore.
QString restoreBuiltInValue(const char* hex);

// 64 hex digits to 32 bytes; anything else gives an empty array, so a bad setting never keys.
QByteArray subscribeKeyMaterialFromHex(const QString& hex);

}  // namespace brenlow::foundation
