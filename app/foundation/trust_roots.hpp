#pragma once
// The two public root certificates the app carries as PEM text.

namespace brenlow::foundation {

extern const char* const kIsrgRootX1Pem;    // ISRG Root X1
extern const char* const kUserTrustRsaPem;  // USERTrust RSA Certification Authority

}  // namespace brenlow::foundation
